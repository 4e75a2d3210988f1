// SPDX-License-Identifier: MIT
/* The units that count for the CPUs, and pinned events counted on them. */
#include "counters/pmu.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr char EVENT_SOURCES[] = "/sys/bus/event_source/devices";
/* Where perf_event_open takes a unit's type in a hardware event's config. */
constexpr int PMU_TYPE_SHIFT = 32;

int open_pinned(const pmu_event *event)
{
	perf_event_attr attr;
	memset(&attr, 0, sizeof(attr));
	attr.size = sizeof(attr);
	attr.type = event->type;
	attr.config = event->config;
	/* A pinned event that finds no free counter is put in an error
	 * state, rather than taking turns with others. */
	attr.pinned = 1;
	/* User space only: what an unprivileged user may count. */
	attr.exclude_kernel = 1;
	attr.exclude_hv = 1;
	attr.read_format =
		PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
	return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1,
					PERF_FLAG_FD_CLOEXEC));
}

/* Runs in user space here for a millisecond, so that the events run. */
void spin()
{
	timespec start = {};
	timespec now = {};
	clock_gettime(CLOCK_MONOTONIC, &start);
	do
		clock_gettime(CLOCK_MONOTONIC, &now);
	while ((now.tv_sec - start.tv_sec) * 1000000000L +
		       (now.tv_nsec - start.tv_nsec) <
	       1000000L);
}

/* An event in its error state reads as end of file. */
bool counted(int fd)
{
	uint64_t value[3] = {};
	ssize_t got = read(fd, value, sizeof(value));
	return got == static_cast<ssize_t>(sizeof(value)) && value[2] > 0;
}

/* NAME into PMU's name, which it fits (the caller checked). */
void copy_name(core_pmu *pmu, const char *name)
{
	size_t i = 0;
	for (; name[i] != '\0' && i + 1 < sizeof(pmu->name); i++)
		pmu->name[i] = name[i];
	pmu->name[i] = '\0';
}

/* The file NAME in the sysfs folder of the unit PMU. */
int pmu_path(char (&path)[PATH_MAX], const char *pmu, const char *name)
{
	int wrote = snprintf(path, sizeof(path), "%s/%s/%s", EVENT_SOURCES, pmu,
			     name);
	return wrote < 0 || static_cast<size_t>(wrote) >= sizeof(path) ? 1 : 0;
}

/* A unit's perf type from its sysfs file PATH: a decimal number. */
int read_pmu_type(const char *path, uint32_t *type)
{
	char text[32];
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 1;
	ssize_t got = read(fd, text, sizeof(text) - 1);
	(void)close(fd);
	if (got <= 0 || text[0] < '0' || text[0] > '9')
		return 1;
	text[got] = '\0';
	char *end = nullptr;
	errno = 0;
	unsigned long value = strtoul(text, &end, 10);
	if (errno != 0 || value > UINT32_MAX ||
	    (strcmp(end, "\n") != 0 && strcmp(end, "") != 0))
		return 1;
	*type = static_cast<uint32_t>(value);
	return 0;
}

/* Fills PMU from its sysfs folder NAME; fails where it is no core unit. */
int read_core_pmu(const char *name, const cpu_list *online, core_pmu *pmu)
{
	char path[PATH_MAX];
	uint32_t type = 0;
	if (strlen(name) >= sizeof(pmu->name) ||
	    pmu_path(path, name, "type") != 0 ||
	    read_pmu_type(path, &type) != 0 ||
	    pmu_path(path, name, "cpus") != 0)
		return 1;
	if (cpu_list_read(path, &pmu->cpus) != 0) {
		if (strcmp(name, "cpu") != 0)
			return 1;
		pmu->cpus = *online;
	}
	copy_name(pmu, name);
	pmu->type = type;
	return 0;
}

} // namespace

int find_core_pmus(const cpu_list *online, core_pmu *pmus)
{
	int found = 0;
	DIR *folder = opendir(EVENT_SOURCES);
	while (folder != nullptr && found < MAX_PMUS) {
		const dirent *entry = readdir(folder);
		if (entry == nullptr)
			break;
		if (entry->d_name[0] != '.' &&
		    read_core_pmu(entry->d_name, online, &pmus[found]) == 0)
			found++;
	}
	if (folder != nullptr)
		(void)closedir(folder);
	if (found == 0) {
		copy_name(&pmus[0], "cpu");
		pmus[0].type = PERF_TYPE_HARDWARE;
		pmus[0].cpus = *online;
		found = 1;
	}
	return found;
}

pmu_event hardware_event(const core_pmu *pmu, int count, uint64_t id)
{
	pmu_event event = {PERF_TYPE_HARDWARE, id};
	if (count > 1)
		event.config |= uint64_t{pmu->type} << PMU_TYPE_SHIFT;
	return event;
}

int count_pinned(const pmu_event *event, int cpu, int *counting)
{
	cpu_set_t here;
	CPU_ZERO(&here);
	CPU_SET(cpu, &here);
	/* Opened there, so that no event meets another CPU's counters. */
	if (sched_setaffinity(0, sizeof(here), &here) != 0)
		return errno;
	int fds[MAX_EVENTS];
	int opened = 0;
	int error = 0;
	while (opened < MAX_EVENTS && error == 0) {
		fds[opened] = open_pinned(event);
		if (fds[opened] >= 0)
			opened++;
		else
			error = errno;
	}
	/* A pinned event that finds no counter free opens all the same, so a
	 * failed open, however many came before it, leaves no count. */
	if (error != 0) {
		for (int i = 0; i < opened; i++)
			(void)close(fds[i]);
		return error;
	}
	spin();
	*counting = 0;
	for (int i = 0; i < opened; i++) {
		*counting += counted(fds[i]) ? 1 : 0;
		(void)close(fds[i]);
	}
	return 0;
}
