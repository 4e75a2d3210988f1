// SPDX-License-Identifier: MIT
/*
 * write_probe FILE VALUE...: what a plain write of each VALUE to FILE
 * meets, the way a shell's echo writes it (the value and a newline, one
 * open and one write), one line per value:
 *
 *   VALUE|STAGE|ERRNO
 *
 * STAGE is "open" where the open for writing failed, "write" where the
 * write was refused, and "taken" (ERRNO 0) where it was not.  The kernel
 * tests run it on the guest's tunable, about which tarvel says nothing but
 * its exit status.  Exits 2 on bad arguments.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void probe(const char *file, const char *value)
{
	char line[32];
	int length = snprintf(line, sizeof(line), "%s\n", value);
	int fd = open(file, O_WRONLY);
	if (fd < 0) {
		printf("%s|open|%d\n", value, errno);
		return;
	}
	ssize_t wrote = write(fd, line, (size_t)length);
	int error = errno;
	close(fd);
	if (wrote < 0)
		printf("%s|write|%d\n", value, error);
	else
		printf("%s|taken|0\n", value);
}

int main(int argc, char *argv[])
{
	if (argc < 3) {
		(void)fputs("usage: write_probe FILE VALUE...\n", stderr);
		return 2;
	}
	for (int i = 2; i < argc; i++) {
		if (strlen(argv[i]) > 16) {
			(void)fputs("write_probe: a value is 16 characters at "
				    "most\n",
				    stderr);
			return 2;
		}
		probe(argv[1], argv[i]);
	}
	return 0;
}
