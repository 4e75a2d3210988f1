// SPDX-License-Identifier: MIT
/* Sets of CPUs: read from the kernel's text, and written back as ranges. */
#include "counters/cpu_list.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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
		// Checking after each digit keeps the value small enough that no length of input can
		// overflow it: "1024" passes at 102 and fails at 1024.
		if (value >= MAX_CPUS)
			return 1;
		at++;
	}
	*text = at;
	*cpu = value;
	return 0;
}

/* Appends C at TEXT[*USED]; fails where it and a NUL do not fit. */
int append_char(char *text, size_t size, size_t *used, char c)
{
	if (*used + 1 >= size)
		return 1;
	text[(*used)++] = c;
	text[*used] = '\0';
	return 0;
}

int append_number(char *text, size_t size, size_t *used, int value)
{
	char digits[16];
	int count = 0;
	// Digits come out lowest first, so 10 is stored as '0', '1' and appended backwards; testing at
	// the end lets 0 yield one digit.
	do {
		digits[count++] = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value > 0);
	while (count > 0)
		if (append_char(text, size, used, digits[--count]) != 0)
			return 1;
	return 0;
}

} // namespace

void cpu_list_add(cpu_list *list, int cpu)
{
	// CPU 70 is bit 6 of word 1. The index is not checked, so callers must keep it from 0 to
	// MAX_CPUS - 1.
	list->word[cpu / 64] |= uint64_t{1} << (cpu % 64);
}

bool cpu_list_has(const cpu_list *list, int cpu)
{
	return (list->word[cpu / 64] >> (cpu % 64) & 1) != 0;
}

bool cpu_list_empty(const cpu_list *list)
{
	uint64_t any = 0;
	for (uint64_t word : list->word)
		any |= word;
	return any == 0;
}

// On failure the list keeps the CPUs added before the bad text.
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
		// A number must follow the comma, so "1," fails in the next parse_cpu.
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
		// The bound is tested first, so that a run ending at the last CPU does not read past the
		// words.
		while (last + 1 < MAX_CPUS && cpu_list_has(list, last + 1))
			last++;
		if ((used > 0 && append_char(text, size, &used, ',') != 0) ||
		    append_number(text, size, &used, cpu) != 0)
			return 1;
		if (last != cpu &&
		    (append_char(text, size, &used, '-') != 0 ||
		     append_number(text, size, &used, last) != 0))
			return 1;
		// Resumes after the run: CPUs 0 to 3 and 8 give "0-3,8".
		cpu = last;
	}
	return 0;
}

int cpu_list_read(const char *path, cpu_list *list)
{
	char text[4096];
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 1;
	ssize_t got = read(fd, text, sizeof(text) - 1);
	(void)close(fd);
	// A full buffer may hold a cut-off list, which could still parse, so it counts as unreadable.
	if (got < 0 || got == static_cast<ssize_t>(sizeof(text) - 1))
		return 1;
	text[got] = '\0';
	return cpu_list_parse(text, list) != 0 ? 2 : 0;
}
