// SPDX-License-Identifier: MIT
/* Integer kernel tunables under /proc/sys: read, write, set and verify. */
#ifndef PROCFS_H
#define PROCFS_H

#include <cstdint>

/* The NMI watchdog's tunable: what tarvel sets and tarvel-counters shows. */
inline constexpr char NMI_WATCHDOG_PATH[] = "/proc/sys/kernel/nmi_watchdog";

/* One integer tunable carried through a set-and-verify. */
struct procfs_container {
	int32_t previous;  /* read before the write */
	int32_t requested; /* the value to write */
	int32_t read_back; /* what the kernel reports after the write */
};

/*
 * Each returns 0 on success and 1 on failure.
 *
 * Numbers are read as scanf's "%d" reads them (leading white space, an
 * optional sign, then digits; the rest is ignored), except that a number
 * outside the range of int32_t is no number at all, never a wrapped value.
 */
int procfs_parse_int(const char *text, int32_t *value);

int procfs_read_int(const char *path, int32_t *value);
int procfs_write_int(const char *path, int32_t value);
int procfs_set_and_verify(const char *path, procfs_container *container);

#endif
