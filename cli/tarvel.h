// SPDX-License-Identifier: MIT
/* The command-line front end: what the command line asks for, and checks. */
#ifndef TARVEL_H
#define TARVEL_H

#include <cstdint>

#include "procfs/procfs.h"

/* Which tunables the command line asked to change. */
struct procfs_option_flags {
	int32_t nmi;
};

extern procfs_option_flags procfs_options;
extern procfs_container container_nmi;

void reset_procfs_options();
int parse_arguments(int argc, const char *const argv[]);
void print_usage();

#endif
