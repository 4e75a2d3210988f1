// SPDX-License-Identifier: MIT
/* What was counted on each CPU, and the CPUs grouped by the same counts. */
#ifndef COUNTS_H
#define COUNTS_H

#include "counters/cpu_list.h"

/* What was counted on one CPU: a unit's index, and two counts. */
struct cpu_counts {
	int pmu;
	int cycles;
	int general;
};

struct counts_group {
	cpu_counts counts;
	cpu_list cpus;
};

/*
 * Puts each CPU of MEASURED in the group of the CPUs with the same counts
 * (COUNTS is indexed by CPU), the groups in the order of their lowest CPU;
 * returns how many groups there are.
 */
int group_by_counts(const cpu_list *measured, const cpu_counts *counts,
		    counts_group *groups);

#endif
