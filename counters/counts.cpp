// SPDX-License-Identifier: MIT
/* CPUs grouped by what was counted on them, for one output line a group. */
#include "counters/counts.h"

namespace {

bool same_counts(const cpu_counts *a, const cpu_counts *b)
{
	return a->pmu == b->pmu && a->cycles == b->cycles &&
	       a->general == b->general;
}

} // namespace

int group_by_counts(const cpu_list *measured, const cpu_counts *counts,
		    counts_group *groups)
{
	int found = 0;
	for (int cpu = 0; cpu < MAX_CPUS; cpu++) {
		if (!cpu_list_has(measured, cpu))
			continue;
		int group = 0;
		while (group < found &&
		       !same_counts(&groups[group].counts, &counts[cpu]))
			group++;
		if (group == found) {
			groups[found].counts = counts[cpu];
			groups[found].cpus = cpu_list{};
			found++;
		}
		cpu_list_add(&groups[group].cpus, cpu);
	}
	return found;
}
