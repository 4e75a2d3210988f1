/* Command-line checks and the usage text. */
#include "cli/tarvel.h"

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
	for (int i = 1; i < argc; i += 2) {
		if (strcmp(argv[i], "-NMI") != 0 &&
		    strcmp(argv[i], "-nmi") != 0)
			return 1;
		if (procfs_parse_int(argv[i + 1], &container_nmi.requested) !=
		    0)
			return 1;
		if (container_nmi.requested < 0 || container_nmi.requested > 2)
			return 1;
		procfs_options.nmi = 1;
	}
	return 0;
}

void print_usage()
{
	(void)fputs("Usage: tarvel -nmi 0 \n\n", stdout);
}
