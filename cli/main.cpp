// SPDX-License-Identifier: MIT
/*
 * tarvel: set the kernel's NMI watchdog to 0, 1 or 2 and prove it by reading
 * the value back.  Exit 0 means the kernel now reports the requested value.
 */
#include "cli/tarvel.h"

#include "procfs/procfs.h"

int main(int argc, char *argv[])
{
	reset_procfs_options();
	if (parse_arguments(argc, argv) != 0) {
		print_usage();
		return 1;
	}
	if (procfs_options.nmi == 1 &&
	    procfs_set_and_verify(NMI_WATCHDOG_PATH, &container_nmi) != 0)
		return 1;
	return 0;
}
