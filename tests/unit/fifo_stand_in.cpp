// SPDX-License-Identifier: MIT
#include "fifo_stand_in.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using std::chrono::steady_clock;

bool late(const fifo_stand_in *fifo)
{
	return steady_clock::now() >= fifo->deadline;
}

void pause_briefly()
{
	std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Hands TEXT to the next reader: a non-blocking open for writing fails
// until the tool opens the FIFO for reading.  The FIFO is closed only once
// the tool has read it all, so that no text is left for the next step.
bool put(fifo_stand_in *fifo, const std::string &text)
{
	int fd;
	while ((fd = open(fifo->path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
		if (errno != ENXIO || late(fifo))
			return false;
		pause_briefly();
	}
	bool complete = write(fd, text.data(), text.size()) ==
			static_cast<ssize_t>(text.size());
	int unread = 0;
	while (complete && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 &&
	       !late(fifo))
		pause_briefly();
	close(fd);
	return complete && unread == 0;
}

// Takes what the next writer writes, to its close.  A reader opened without
// blocking lets the tool's open for writing through; poll shows its data,
// and the hang-up only once a writer has come and gone.
bool take(fifo_stand_in *fifo)
{
	int fd = open(fifo->path.c_str(), O_RDONLY | O_NONBLOCK);
	if (fd < 0)
		return false;
	bool closed = false;
	while (!closed && !late(fifo)) {
		pollfd wait_for = {fd, POLLIN, 0};
		if (poll(&wait_for, 1, 1) <= 0)
			continue;
		char buffer[256];
		ssize_t n;
		while ((n = read(fd, buffer, sizeof buffer)) > 0)
			fifo->written.append(buffer, static_cast<size_t>(n));
		closed = n == 0;
	}
	close(fd);
	return closed;
}

// Past the deadline: an open for reading and writing completes any open the
// tool is blocked in, whichever its mode, until the tool has returned.
void release(fifo_stand_in *fifo)
{
	while (!fifo->tool_done) {
		int fd = open(fifo->path.c_str(), O_RDWR | O_NONBLOCK);
		if (fd >= 0)
			close(fd);
		pause_briefly();
	}
}

void serve(fifo_stand_in *fifo)
{
	if (put(fifo, fifo->before)) {
		fifo->steps_served = 1;
		if (take(fifo)) {
			fifo->steps_served = 2;
			if (put(fifo, fifo->after))
				fifo->steps_served = 3;
		}
	}
	release(fifo);
}

} // namespace

bool fifo_stand_in_start(fifo_stand_in *fifo, const std::string &before,
			 const std::string &after)
{
	const char *tmp = std::getenv("TMPDIR");
	std::string dir =
		std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
		"/tarvel-fifo.XXXXXX";
	if (mkdtemp(dir.data()) == nullptr)
		return false;
	fifo->dir = dir;
	fifo->path = dir + "/nmi_watchdog";
	if (mkfifo(fifo->path.c_str(), 0600) != 0) {
		rmdir(dir.c_str());
		return false;
	}
	fifo->before = before;
	fifo->after = after;
	fifo->deadline = steady_clock::now() + std::chrono::seconds(5);
	fifo->server = std::thread(serve, fifo);
	return true;
}

bool fifo_stand_in_finish(fifo_stand_in *fifo)
{
	fifo->tool_done = true;
	fifo->server.join();
	unlink(fifo->path.c_str());
	rmdir(fifo->dir.c_str());
	return fifo->steps_served == 3;
}
