// SPDX-License-Identifier: MIT
/*
 * tarvel-counters: how many hardware counters perf gets on each CPU now,
 * beside the NMI watchdog's settings.  Run once as things are, and once
 * with the watchdog off: the difference is what the watchdog holds.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/perf_event.h>
#include <sys/stat.h>

#include "counters/counts.h"
#include "counters/cpu_list.h"
#include "counters/pmu.h"
#include "procfs/procfs.h"

namespace {

constexpr char WATCHDOG_CPUMASK[] = "/proc/sys/kernel/watchdog_cpumask";
constexpr char PARANOID[] = "/proc/sys/kernel/perf_event_paranoid";
constexpr char ONLINE[] = "/sys/devices/system/cpu/online";

enum { EXIT_MEASURED = 0, EXIT_NOT_MEASURED = 1, EXIT_USAGE = 2 };

/*
 * The event that needs a general-purpose counter: on x86 a fixed counter
 * may take cycles, instructions and reference cycles, never branch
 * instructions.
 */
constexpr char GENERAL_NAME[] = "branch-instructions";

cpu_counts counts_of[MAX_CPUS];
counts_group groups[MAX_CPUS];
core_pmu pmus[MAX_PMUS];

void print_watchdog()
{
	int32_t value = 0;
	struct stat about = {};
	char text[4096];
	cpu_list watched = {};
	if (procfs_read_int(NMI_WATCHDOG_PATH, &value) != 0 ||
	    stat(NMI_WATCHDOG_PATH, &about) != 0)
		printf("nmi_watchdog: none\n");
	else
		printf("nmi_watchdog: %d (mode %04o)\n", value,
		       about.st_mode & 07777);
	int status = cpu_list_read(WATCHDOG_CPUMASK, &watched);
	if (status == 0 && cpu_list_empty(&watched))
		status = 1;
	if (status == 0 && cpu_list_format(&watched, text, sizeof(text)) != 0)
		status = 2;
	if (status == 0)
		printf("watchdog_cpumask: %s\n", text);
	else
		printf("watchdog_cpumask: %s\n",
		       status == 1 ? "none" : "unreadable");
}

/* Whether ERROR, of opening an event, says the kernel counts none here. */
bool not_counted_here(int error)
{
	return error == ENOENT || error == EOPNOTSUPP || error == ENODEV ||
	       error == ENOSYS;
}

/* Says why no CPU could be measured, from the first refusal's errno. */
void print_refusal(int error)
{
	int32_t paranoid = 0;
	bool refused = error == EACCES || error == EPERM;
	bool known = refused && procfs_read_int(PARANOID, &paranoid) == 0;
	if (known && paranoid > 2) {
		(void)fprintf(
			stderr,
			"tarvel-counters: not permitted: "
			"kernel.perf_event_paranoid is %d; counting takes 2 "
			"or less, or root\n",
			paranoid);
	} else if (known) {
		/* Refused for another reason: a filter, a container. */
		(void)fprintf(stderr,
			      "tarvel-counters: not permitted: %s "
			      "(kernel.perf_event_paranoid is %d)\n",
			      strerror(error), paranoid);
	} else if (refused) {
		(void)fprintf(stderr, "tarvel-counters: not permitted: %s\n",
			      strerror(error));
	} else if (not_counted_here(error)) {
		(void)fprintf(stderr,
			      "tarvel-counters: no hardware counters: the "
			      "kernel counts no cycles events here (%s)\n",
			      strerror(error));
	} else {
		(void)fprintf(stderr,
			      "tarvel-counters: cannot count events: %s\n",
			      strerror(error));
	}
}

/* Counts on CPU with PMU; returns 0 or the errno of a refusal. */
int measure_cpu(int pmu, int pmu_count, int cpu)
{
	pmu_event cycles =
		hardware_event(&pmus[pmu], pmu_count, PERF_COUNT_HW_CPU_CYCLES);
	pmu_event general = hardware_event(&pmus[pmu], pmu_count,
					   PERF_COUNT_HW_BRANCH_INSTRUCTIONS);
	counts_of[cpu].pmu = pmu;
	int error = count_pinned(&cycles, cpu, &counts_of[cpu].cycles);
	if (error != 0)
		return error;
	error = count_pinned(&general, cpu, &counts_of[cpu].general);
	/*
	 * A unit that does not count the event has "-" for it (x86 says so
	 * with EINVAL too); any other failure, such as descriptors running
	 * short, leaves the CPU without a count.
	 */
	if (not_counted_here(error) || error == EINVAL)
		counts_of[cpu].general = -1;
	else if (error != 0)
		return error;
	return 0;
}

void print_count(const char *name, int count)
{
	if (count < 0)
		printf(", %s -", name);
	else if (count >= MAX_EVENTS)
		printf(", %s %d+", name, MAX_EVENTS);
	else
		printf(", %s %d", name, count);
}

void print_groups(const cpu_list *measured)
{
	char text[4096];
	int found = group_by_counts(measured, counts_of, groups);
	for (int i = 0; i < found; i++) {
		const cpu_counts *counts = &groups[i].counts;
		if (cpu_list_format(&groups[i].cpus, text, sizeof(text)) != 0)
			(void)snprintf(text, sizeof(text), "?");
		printf("CPUs %s (%s)", text, pmus[counts->pmu].name);
		print_count("cycles", counts->cycles);
		print_count(GENERAL_NAME, counts->general);
		printf("\n");
	}
}

/* Measures every online CPU; returns the exit status. */
int measure(const cpu_list *online)
{
	cpu_list measured = {};
	cpu_list missed = {};
	int first_error = 0;
	int pmu_count = find_core_pmus(online, pmus);
	for (int cpu = 0; cpu < MAX_CPUS; cpu++) {
		if (!cpu_list_has(online, cpu))
			continue;
		int pmu = 0;
		while (pmu < pmu_count && !cpu_list_has(&pmus[pmu].cpus, cpu))
			pmu++;
		int error = pmu == pmu_count ? ENOENT
					     : measure_cpu(pmu, pmu_count, cpu);
		cpu_list_add(error == 0 ? &measured : &missed, cpu);
		if (error != 0 && first_error == 0)
			first_error = error;
	}
	if (cpu_list_empty(&measured)) {
		print_refusal(first_error);
		return EXIT_NOT_MEASURED;
	}
	print_groups(&measured);
	if (!cpu_list_empty(&missed)) {
		char text[4096];
		if (cpu_list_format(&missed, text, sizeof(text)) != 0)
			(void)snprintf(text, sizeof(text), "?");
		(void)fprintf(stderr,
			      "tarvel-counters: CPUs %s not measured: %s\n",
			      text, strerror(first_error));
		return EXIT_NOT_MEASURED;
	}
	return EXIT_MEASURED;
}

} // namespace

int main(int argc, char *argv[])
{
	(void)argv;
	if (argc != 1) {
		(void)fputs("usage: tarvel-counters\n", stderr);
		return EXIT_USAGE;
	}
	cpu_list online = {};
	print_watchdog();
	int status = EXIT_NOT_MEASURED;
	if (cpu_list_read(ONLINE, &online) != 0 || cpu_list_empty(&online))
		(void)fprintf(stderr, "tarvel-counters: cannot read %s\n",
			      ONLINE);
	else
		status = measure(&online);
	if (fflush(stdout) != 0 || ferror(stdout) != 0)
		return EXIT_NOT_MEASURED;
	return status;
}
