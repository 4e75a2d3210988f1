// SPDX-License-Identifier: MIT
/*
 * Loaded with LD_PRELOAD into tarvel-counters: where TARVEL_PERF_ERRNO is
 * set (a number), perf_event_open fails with that errno, as a kernel that
 * refuses would; every other call goes through libc's syscall, with the
 * five arguments that perf_event_open takes (the most tarvel-counters
 * passes: a sixth would be read from beyond the caller's arguments).
 */
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/syscall.h>

extern "C" long syscall(long number, ...)
{
	long arguments[5];
	va_list list;
	va_start(list, number);
	for (long &argument : arguments)
		argument = va_arg(list, long);
	va_end(list);
	const char *refusal = getenv("TARVEL_PERF_ERRNO");
	if (number == SYS_perf_event_open && refusal != nullptr) {
		errno = atoi(refusal);
		return -1;
	}
	using syscall_function = long (*)(long, ...);
	static auto *real =
		reinterpret_cast<syscall_function>(dlsym(RTLD_NEXT, "syscall"));
	return real(number, arguments[0], arguments[1], arguments[2],
		    arguments[3], arguments[4]);
}
