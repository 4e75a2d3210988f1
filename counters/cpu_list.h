// SPDX-License-Identifier: MIT
/*
 * Sets of CPUs as the kernel writes them ("0-3,8,10-11"), and CPUs grouped
 * by what was counted on them.
 */
#ifndef CPU_LIST_H
#define CPU_LIST_H

#include <cstddef>
#include <cstdint>

/* As many CPUs as glibc's cpu_set_t holds. */
inline constexpr int MAX_CPUS = 1024;

struct cpu_list {
	uint64_t word[MAX_CPUS / 64];
};

/*
 * Each returns 0 on success and 1 on failure.  A list is numbers and
 * ranges A-B (A <= B) apart by commas, with a line break at most at its
 * end; an empty text is an empty list.  A CPU at or above MAX_CPUS fails.
 */
int cpu_list_parse(const char *text, cpu_list *list);
/* Fails where the text does not fit in SIZE bytes with its NUL. */
int cpu_list_format(const cpu_list *list, char *text, size_t size);

void cpu_list_add(cpu_list *list, int cpu);
bool cpu_list_has(const cpu_list *list, int cpu);
bool cpu_list_empty(const cpu_list *list);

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
