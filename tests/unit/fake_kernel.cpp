// SPDX-License-Identifier: MIT
#include "fake_kernel.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using std::chrono::steady_clock;

bool late(const fake_kernel *kernel)
{
	return steady_clock::now() >= kernel->deadline;
}

void pause_briefly()
{
	std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Hands TEXT to the next reader: a non-blocking open for writing fails
// until the tool opens the FIFO for reading.  The FIFO is closed only once
// the tool has read it all, so that no text is left for the next step.
bool put(fake_kernel *kernel, const std::string &text)
{
	int fd;
	while ((fd = open(kernel->path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
		if (errno != ENXIO || late(kernel))
			return false;
		pause_briefly();
	}
	bool complete = write(fd, text.data(), text.size()) ==
			static_cast<ssize_t>(text.size());
	int unread = 0;
	while (complete && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 &&
	       !late(kernel))
		pause_briefly();
	close(fd);
	return complete && unread == 0;
}

// Takes what the next writer writes, to its close.  A reader opened without
// blocking lets the tool's open for writing through; poll shows its data,
// and the hang-up only once a writer has come and gone.
bool take(fake_kernel *kernel)
{
	int fd = open(kernel->path.c_str(), O_RDONLY | O_NONBLOCK);
	if (fd < 0)
		return false;
	bool closed = false;
	while (!closed && !late(kernel)) {
		pollfd wait_for = {fd, POLLIN, 0};
		if (poll(&wait_for, 1, 1) <= 0)
			continue;
		char buffer[256];
		ssize_t n;
		while ((n = read(fd, buffer, sizeof buffer)) > 0)
			kernel->written.append(buffer, static_cast<size_t>(n));
		closed = n == 0;
	}
	close(fd);
	return closed;
}

// Past the deadline: an open for reading and writing completes any open the
// tool is blocked in, whichever its mode, until the tool has returned.
void release(fake_kernel *kernel)
{
	while (!kernel->tool_done) {
		int fd = open(kernel->path.c_str(), O_RDWR | O_NONBLOCK);
		if (fd >= 0)
			close(fd);
		pause_briefly();
	}
}

void serve(fake_kernel *kernel)
{
	if (put(kernel, kernel->before)) {
		kernel->steps_served = 1;
		if (take(kernel)) {
			kernel->steps_served = 2;
			if (put(kernel, kernel->after))
				kernel->steps_served = 3;
		}
	}
	release(kernel);
}

} // namespace

bool fake_kernel_start(fake_kernel *kernel, const std::string &before,
		       const std::string &after)
{
	const char *tmp = std::getenv("TMPDIR");
	std::string dir =
		std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
		"/tarvel-fifo.XXXXXX";
	if (mkdtemp(dir.data()) == nullptr)
		return false;
	kernel->dir = dir;
	kernel->path = dir + "/nmi_watchdog";
	if (mkfifo(kernel->path.c_str(), 0600) != 0) {
		rmdir(dir.c_str());
		return false;
	}
	kernel->before = before;
	kernel->after = after;
	kernel->deadline = steady_clock::now() + std::chrono::seconds(5);
	kernel->server = std::thread(serve, kernel);
	return true;
}

bool fake_kernel_finish(fake_kernel *kernel)
{
	kernel->tool_done = true;
	kernel->server.join();
	unlink(kernel->path.c_str());
	rmdir(kernel->dir.c_str());
	return kernel->steps_served == 3;
}
