// SPDX-License-Identifier: MIT
/* Sets of CPUs as the kernel writes them ("0-3,8,10-11"). */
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

/*
 * The CPU list in the file at PATH (a sysfs or /proc/sys file).  Returns 0,
 * 1 where PATH cannot be read, 2 where it holds no CPU list.
 */
int cpu_list_read(const char *path, cpu_list *list);

#endif
