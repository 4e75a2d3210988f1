// SPDX-License-Identifier: MIT
#include "fake_kernel.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void put(const std::string &path, const std::string &text)
{
	// Opening a FIFO for writing blocks until a reader opens it, which keeps this thread in step
	// with the tool. Closing it gives that reader its end of file.
	int fd = open(path.c_str(), O_WRONLY);
	if (fd < 0)
		return;
	(void)!write(fd, text.data(), text.size());
	close(fd);
}

std::string take(const std::string &path)
{
	std::string text;
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return text;
	char buffer[256];
	ssize_t n;
	// Read returns 0 once the writer has closed, so text sent in several writes is still gathered
	// whole.
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<size_t>(n));
	close(fd);
	return text;
}

void serve(fake_kernel *kernel)
{
	put(kernel->path, kernel->before);
	kernel->steps_served = 1;
	kernel->written = take(kernel->path);
	kernel->steps_served = 2;
	put(kernel->path, kernel->after);
	kernel->steps_served = 3;
}

} // namespace

void fake_kernel_start(fake_kernel *kernel, const std::string &before,
		       const std::string &after)
{
	// A writable array, because mkdtemp replaces the X characters in place.
	char dir[] = "/tmp/tarvel-fifo.XXXXXX";
	kernel->dir = mkdtemp(dir);
	kernel->path = kernel->dir + "/nmi_watchdog";
	mkfifo(kernel->path.c_str(), 0600);
	kernel->before = before;
	kernel->after = after;
	// Started last, since serve uses the path and both texts at once.
	kernel->server = std::thread(serve, kernel);
}

bool fake_kernel_finish(fake_kernel *kernel)
{
	auto deadline =
		std::chrono::steady_clock::now() + std::chrono::seconds(5);
	// Polled because std::thread has no join with a time limit.
	while (kernel->steps_served < 3 &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	bool finished = kernel->steps_served == 3;
	// The thread must be joined or detached either way: destroying a joinable std::thread ends the
	// program.
	if (finished)
		kernel->server.join();
	else
		kernel->server.detach();
	unlink(kernel->path.c_str());
	rmdir(kernel->dir.c_str());
	return finished;
}
