// SPDX-License-Identifier: MIT
/*
 * Integer kernel tunables under /proc/sys.  Each operation opens the file,
 * uses it once and closes it again: nothing is cached between calls.
 */
#include "procfs/procfs.h"

#include <cstdint>
#include <cstdio>

namespace {

/*
 * Reading one number the way "%d" does, one character at a time, so that a
 * string and a stream share the same rules and neither needs a buffer.
 */
enum scan_stage { SCAN_BLANKS, SCAN_SIGN, SCAN_DIGITS, SCAN_OVERFLOW };

struct number_scan {
	scan_stage stage;
	bool negative;
	int64_t magnitude;
};

bool is_blank(int c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(int c)
{
	return c >= '0' && c <= '9';
}

/* Takes the next character (or EOF); returns whether to go on. */
bool scan_feed(number_scan *scan, int c)
{
	if (scan->stage == SCAN_BLANKS) {
		if (is_blank(c))
			return true;
		scan->stage = SCAN_SIGN;
		if (c == '+' || c == '-') {
			scan->negative = c == '-';
			return true;
		}
	}
	if (!is_digit(c))
		return false;
	scan->stage = SCAN_DIGITS;
	scan->magnitude = scan->magnitude * 10 + (c - '0');
	int64_t limit = scan->negative ? -int64_t{INT32_MIN} : INT32_MAX;
	if (scan->magnitude > limit) {
		scan->stage = SCAN_OVERFLOW;
		return false;
	}
	return true;
}

int scan_result(const number_scan *scan, int32_t *value)
{
	if (scan->stage != SCAN_DIGITS)
		return 1;
	*value = static_cast<int32_t>(scan->negative ? -scan->magnitude
						     : scan->magnitude);
	return 0;
}

int scan_stream(FILE *stream, int32_t *value)
{
	number_scan scan = {};
	while (scan_feed(&scan, getc(stream)))
		continue;
	return scan_result(&scan, value);
}

} // namespace

int procfs_parse_int(const char *text, int32_t *value)
{
	number_scan scan = {};
	while (*text != '\0' &&
	       scan_feed(&scan, static_cast<unsigned char>(*text)))
		text++;
	return scan_result(&scan, value);
}

int procfs_read_int(const char *path, int32_t *value)
{
	FILE *stream = fopen(path, "r");
	if (stream == nullptr)
		return 1;
	int status = scan_stream(stream, value);
	(void)fclose(stream);
	return status;
}

int procfs_write_int(const char *path, int32_t value)
{
	FILE *stream = fopen(path, "w");
	if (stream == nullptr)
		return 1;
	int printed = fprintf(stream, "%d", value);
	/*
	 * The text reaches the kernel only when the stream is flushed here,
	 * and a refusal shows then.  It is not looked at: the read-back that
	 * follows is what proves the kernel took the value.
	 */
	(void)fclose(stream);
	return printed < 0 ? 1 : 0;
}

int procfs_set_and_verify(const char *path, procfs_container *container)
{
	/* A missing or unreadable tunable stops the run before any write. */
	if (procfs_read_int(path, &container->previous) != 0)
		return 1;
	if (procfs_write_int(path, container->requested) != 0)
		return 1;
	if (procfs_read_int(path, &container->read_back) != 0)
		return 1;
	return container->read_back != container->requested ? 1 : 0;
}
