// SPDX-License-Identifier: MIT
// A FIFO that answers like the kernel's tunable, served by a thread: it
// hands out a first value, takes the written text to its end, then answers
// the read-back with whatever the kernel would now report.
#ifndef FAKE_KERNEL_H
#define FAKE_KERNEL_H

#include <atomic>
#include <string>
#include <thread>

struct fake_kernel {
	std::string dir;
	std::string path;
	std::string before;  // what the first read sees
	std::string after;   // what the read-back sees
	std::string written; // what the tool wrote
	std::atomic<int> steps_served{0};
	std::thread server;
};

// Makes the FIFO in a fresh directory and starts serving it.
void fake_kernel_start(fake_kernel *kernel, const std::string &before,
		       const std::string &after);
// Waits for the three steps; returns false (and abandons the thread, which
// is stuck in an open) if the tool stopped early.
bool fake_kernel_finish(fake_kernel *kernel);

#endif
