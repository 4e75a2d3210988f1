// SPDX-License-Identifier: MIT
/*
 * The performance monitoring units that count for the CPUs, as sysfs
 * lists them, and how many pinned events count at once on a CPU, through
 * perf_event_open.
 */
#ifndef PMU_H
#define PMU_H

#include <cstdint>

#include "counters/cpu_list.h"

/* More than any unit has counters. */
inline constexpr int MAX_EVENTS = 64;
inline constexpr int MAX_PMUS = 8;

/* A unit that counts for CPUs: its name, perf type and CPUs. */
struct core_pmu {
	char name[64];
	uint32_t type;
	cpu_list cpus;
};

/* A hardware event, as perf_event_open takes it. */
struct pmu_event {
	uint32_t type;
	uint64_t config;
};

/*
 * The units that count for the ONLINE CPUs (one whose sysfs folder names
 * its CPUs, or the one named "cpu", which counts for all); where sysfs
 * names none, one that stands for the kernel's default.  Returns how many.
 */
int find_core_pmus(const cpu_list *online, core_pmu *pmus);

/*
 * The generic hardware event ID (PERF_COUNT_HW_*) on PMU, alone of
 * COUNT core units: where there are more, named by the unit's type.
 */
pmu_event hardware_event(const core_pmu *pmu, int count, uint64_t id);

/*
 * On CPU, how many of MAX_EVENTS pinned events of EVENT count at once, for
 * this process in user space.  Returns 0, or an errno value: of moving
 * there, or of an open that failed (the first, or a later one: a pinned
 * event that finds no counter free still opens, so a later failure, such
 * as descriptors running short, leaves no count).
 */
int count_pinned(const pmu_event *event, int cpu, int *counting);

#endif
