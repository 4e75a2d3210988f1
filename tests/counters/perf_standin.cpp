// SPDX-License-Identifier: MIT
/*
 * Loaded with LD_PRELOAD into tarvel-counters, it stands in for the
 * kernel's perf_event_open, for the answers of a kernel the test picks:
 *   - TARVEL_PERF_ERRNO=N: every open fails with errno N, as a kernel
 *     that refuses would;
 *   - TARVEL_PERF_COUNTERS=CYCLES,GENERAL: a unit with CYCLES counters
 *     free for cycles events and GENERAL for branch instructions ("-": it
 *     does not count them, ENOENT).  Each event is a descriptor of its own
 *     (a memfd), so that a short descriptor limit shows as the kernel's
 *     would; past the free counters a pinned event reads as end of file,
 *     its error state.  sched_setaffinity then succeeds without moving, so
 *     that the CPUs of the stand-in sysfs need not be the machine's.
 * Every other call goes through libc, syscall with the five arguments that
 * perf_event_open takes (the most tarvel-counters passes: a sixth would be
 * read from beyond the caller's arguments).
 */
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int MAX_FDS = 4096;
constexpr int KINDS = 2; /* cycles, branch instructions */

/* For each descriptor, the kind of counting event it is, plus one. */
int counting_kind[MAX_FDS];
int counting[KINDS];

/* The free counters of KIND from TARVEL_PERF_COUNTERS; -1: not counted. */
int free_counters(const char *counters, int kind)
{
	const char *at = counters;
	for (int i = 0; i < kind; i++) {
		at = strchr(at, ',');
		if (at == nullptr)
			return -1;
		at++;
	}
	return *at >= '0' && *at <= '9' ? atoi(at) : -1;
}

long open_event(const perf_event_attr *attr, const char *counters)
{
	uint64_t id = attr->config & 0xffffffff;
	int kind = -1;
	if (id == PERF_COUNT_HW_CPU_CYCLES)
		kind = 0;
	else if (id == PERF_COUNT_HW_BRANCH_INSTRUCTIONS)
		kind = 1;
	int free = kind < 0 ? -1 : free_counters(counters, kind);
	if (attr->type != PERF_TYPE_HARDWARE || free < 0) {
		errno = ENOENT;
		return -1;
	}
	int fd = memfd_create("event", MFD_CLOEXEC);
	if (fd < 0)
		return -1;
	if (fd >= MAX_FDS) {
		(void)close(fd);
		errno = EMFILE;
		return -1;
	}
	if (counting[kind] < free) {
		/* The count, the time enabled and the time running. */
		const uint64_t value[3] = {1000, 1000, 1000};
		if (write(fd, value, sizeof(value)) != sizeof(value) ||
		    lseek(fd, 0, SEEK_SET) != 0)
			abort();
		counting[kind]++;
		counting_kind[fd] = kind + 1;
	}
	return fd;
}

} // namespace

extern "C" long syscall(long number, ...)
{
	long arguments[5];
	va_list list;
	va_start(list, number);
	for (long &argument : arguments)
		argument = va_arg(list, long);
	va_end(list);
	const char *refusal = getenv("TARVEL_PERF_ERRNO");
	const char *counters = getenv("TARVEL_PERF_COUNTERS");
	if (number == SYS_perf_event_open && refusal != nullptr) {
		errno = atoi(refusal);
		return -1;
	}
	if (number == SYS_perf_event_open && counters != nullptr)
		return open_event(
			reinterpret_cast<const perf_event_attr *>(arguments[0]),
			counters);
	using syscall_function = long (*)(long, ...);
	static auto *real =
		reinterpret_cast<syscall_function>(dlsym(RTLD_NEXT, "syscall"));
	return real(number, arguments[0], arguments[1], arguments[2],
		    arguments[3], arguments[4]);
}

extern "C" int close(int fd)
{
	if (fd >= 0 && fd < MAX_FDS && counting_kind[fd] != 0) {
		counting[counting_kind[fd] - 1]--;
		counting_kind[fd] = 0;
	}
	using close_function = int (*)(int);
	static auto *real =
		reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "close"));
	return real(fd);
}

extern "C" int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t *set)
{
	if (getenv("TARVEL_PERF_COUNTERS") != nullptr)
		return 0;
	using affinity_function = int (*)(pid_t, size_t, const cpu_set_t *);
	static auto *real = reinterpret_cast<affinity_function>(
		dlsym(RTLD_NEXT, "sched_setaffinity"));
	return real(pid, size, set);
}
