// SPDX-License-Identifier: MIT
/*
 * counter_probe N CPU...: how many hardware counters perf can have on each
 * CPU.  On each CPU it opens N cycle events bound to that CPU, pinned (a
 * pinned event that finds no free counter goes into an error state rather
 * than taking turns), spins there, and reads how long each was enabled and
 * how long it really counted.  Then it does the same with one group of N
 * events, which runs only when all N get a counter at once.  One line per
 * CPU:
 *
 *   CPU|FULL|ERROR|GROUP
 *
 * FULL is the number of the N events that counted the whole time, ERROR
 * those in an error state, GROUP "full", "error", "partial" or "refused"
 * (the kernel would not open it).  Exits 2 where an event cannot be opened
 * at all, or on bad arguments.
 */
#include <linux/perf_event.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { MAX_EVENTS = 64 };
enum reading { READ_FULL, READ_PARTIAL, READ_ERROR };

static int open_cycles(int cpu, int group, bool pinned)
{
	perf_event_attr attr;
	memset(&attr, 0, sizeof(attr));
	attr.size = sizeof(attr);
	attr.type = PERF_TYPE_HARDWARE;
	attr.config = PERF_COUNT_HW_CPU_CYCLES;
	attr.pinned = pinned ? 1 : 0;
	attr.read_format =
		PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
	/*
	 * Enabled from the start: the PMU's check that a group fits is made
	 * when a member is opened, and it leaves out a disabled leader, so a
	 * group opened disabled can be too large and then never run.
	 */
	attr.disabled = 0;
	return (int)syscall(SYS_perf_event_open, &attr, -1, cpu, group, 0);
}

static void spin_on(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	sched_setaffinity(0, sizeof(set), &set);
	timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	do
		clock_gettime(CLOCK_MONOTONIC, &now);
	while ((now.tv_sec - start.tv_sec) * 1000000000L +
		       (now.tv_nsec - start.tv_nsec) <
	       100000000L);
}

/* A pinned event that lost its counter reads as end of file. */
static reading read_event(int fd)
{
	uint64_t value[3];
	ssize_t got = read(fd, value, sizeof(value));
	if (got == 0)
		return READ_ERROR;
	if (got == (ssize_t)sizeof(value) && value[1] > 0 &&
	    value[2] == value[1])
		return READ_FULL;
	return READ_PARTIAL;
}

static void close_all(int *fds, int n)
{
	for (int i = 0; i < n; i++)
		close(fds[i]);
}

static int probe_separate(int cpu, int n, int *full, int *error)
{
	int fds[MAX_EVENTS] = {};
	for (int i = 0; i < n; i++) {
		fds[i] = open_cycles(cpu, -1, true);
		if (fds[i] < 0) {
			close_all(fds, i);
			return 1;
		}
	}
	spin_on(cpu);
	*full = *error = 0;
	for (int i = 0; i < n; i++) {
		reading r = read_event(fds[i]);
		*full += r == READ_FULL;
		*error += r == READ_ERROR;
	}
	close_all(fds, n);
	return 0;
}

static const char *probe_group(int cpu, int n)
{
	static const char *const names[] = {"full", "partial", "error"};
	int fds[MAX_EVENTS] = {};
	for (int i = 0; i < n; i++) {
		fds[i] = open_cycles(cpu, i == 0 ? -1 : fds[0], i == 0);
		if (fds[i] < 0) {
			close_all(fds, i);
			return "refused";
		}
	}
	spin_on(cpu);
	reading r = read_event(fds[0]);
	close_all(fds, n);
	return names[r];
}

int main(int argc, char *argv[])
{
	int n = argc > 2 ? atoi(argv[1]) : 0;
	if (n < 1 || n > MAX_EVENTS) {
		fputs("usage: counter_probe N CPU...\n", stderr);
		return 2;
	}
	for (int i = 2; i < argc; i++) {
		int cpu = atoi(argv[i]), full, error;
		if (probe_separate(cpu, n, &full, &error) != 0) {
			printf("%d|cannot open %d cycle events\n", cpu, n);
			return 2;
		}
		printf("%d|%d|%d|%s\n", cpu, full, error, probe_group(cpu, n));
	}
	return 0;
}
