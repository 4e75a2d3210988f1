// SPDX-License-Identifier: MIT
#include "counters/cpu_list.h"

#include <cstdio>
#include <cstring>

namespace {

/* Reads a CPU number at *TEXT; fails on no digits or one too large. */
int parse_cpu(const char **text, int *cpu)
{
	const char *at = *text;
	int value = 0;
	if (*at < '0' || *at > '9')
		return 1;
	while (*at >= '0' && *at <= '9') {
		value = value * 10 + (*at - '0');
		if (value >= MAX_CPUS)
			return 1;
		at++;
	}
	*text = at;
	*cpu = value;
	return 0;
}

bool same_counts(const cpu_counts *a, const cpu_counts *b)
{
	return a->pmu == b->pmu && a->cycles == b->cycles &&
	       a->general == b->general;
}

} // namespace

void cpu_list_add(cpu_list *list, int cpu)
{
	list->word[cpu / 64] |= uint64_t{1} << (cpu % 64);
}

bool cpu_list_has(const cpu_list *list, int cpu)
{
	return (list->word[cpu / 64] >> (cpu % 64) & 1) != 0;
}

bool cpu_list_empty(const cpu_list *list)
{
	for (uint64_t word : list->word)
		if (word != 0)
			return false;
	return true;
}

int cpu_list_parse(const char *text, cpu_list *list)
{
	*list = cpu_list{};
	if (*text == '\0' || strcmp(text, "\n") == 0)
		return 0;
	for (;;) {
		int first = 0;
		int last = 0;
		if (parse_cpu(&text, &first) != 0)
			return 1;
		last = first;
		if (*text == '-') {
			text++;
			if (parse_cpu(&text, &last) != 0 || last < first)
				return 1;
		}
		for (int cpu = first; cpu <= last; cpu++)
			cpu_list_add(list, cpu);
		if (*text != ',')
			break;
		text++;
	}
	return strcmp(text, "") == 0 || strcmp(text, "\n") == 0 ? 0 : 1;
}

int cpu_list_format(const cpu_list *list, char *text, size_t size)
{
	size_t used = 0;
	if (size == 0)
		return 1;
	text[0] = '\0';
	for (int cpu = 0; cpu < MAX_CPUS; cpu++) {
		if (!cpu_list_has(list, cpu))
			continue;
		int last = cpu;
		while (last + 1 < MAX_CPUS && cpu_list_has(list, last + 1))
			last++;
		int wrote =
			last == cpu
				? snprintf(text + used, size - used, "%s%d",
					   used > 0 ? "," : "", cpu)
				: snprintf(text + used, size - used, "%s%d-%d",
					   used > 0 ? "," : "", cpu, last);
		if (wrote < 0 || static_cast<size_t>(wrote) >= size - used)
			return 1;
		used += static_cast<size_t>(wrote);
		cpu = last;
	}
	return 0;
}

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
