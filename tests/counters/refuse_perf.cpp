// SPDX-License-Identifier: MIT
/*
 * Loaded with LD_PRELOAD into tarvel-counters: where TARVEL_PERF_ERRNO is
 * set (a number), perf_event_open fails with that errno, as a kernel that
 * refuses would; every other system call goes through libc's syscall.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/syscall.h>

extern "C" long syscall(long number, ...)
{
	long arguments[6];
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
		    arguments[3], arguments[4], arguments[5]);
}
