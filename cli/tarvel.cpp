// SPDX-License-Identifier: MIT
/* Command-line checks and the usage text. */
#include "cli/tarvel.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "procfs/procfs.h"

procfs_option_flags procfs_options;
procfs_container container_nmi;

void reset_procfs_options()
{
	procfs_options.nmi = 0;
}

/*
 * One or two pairs of -nmi (or -NMI) and a value from 0 to 2; the last pair
 * wins.  Every pair is checked before the caller touches the tunable.
 */
int parse_arguments(int argc, const char *const argv[])
{
	if (argc != 3 && argc != 5)
		return 1;
	int32_t *requested = &container_nmi.requested;
	for (int i = 1; i < argc; i += 2) {
		const char *word = argv[i];
		if (strcmp(word, "-NMI") != 0 && strcmp(word, "-nmi") != 0)
			return 1;
		/* The value lands in the record before its range is checked. */
		if (procfs_parse_int(argv[i + 1], requested) != 0)
			return 1;
		if (*requested < 0 || *requested > 2)
			return 1;
		procfs_options.nmi = 1;
	}
	return 0;
}

void print_usage()
{
	(void)fputs("Usage: tarvel -nmi 0 \n\n", stdout);
}
