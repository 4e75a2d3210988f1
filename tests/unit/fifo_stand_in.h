// SPDX-License-Identifier: MIT
// A FIFO that answers like the kernel's tunable, served by a thread: it
// hands out a first value, takes the written text to its end, then answers
// the read-back with whatever the kernel would now report.  The server
// never blocks: past its deadline it releases whatever open the code under
// test is stuck in, so a tool that opens in another order fails at the
// deadline instead of hanging.
#ifndef FIFO_STAND_IN_H
#define FIFO_STAND_IN_H

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

struct fifo_stand_in {
	std::string dir;
	std::string path;
	std::string before;  // what the first read sees
	std::string after;   // what the read-back sees
	std::string written; // what the tool wrote
	std::chrono::steady_clock::time_point deadline;
	std::atomic<int> steps_served{0};
	std::atomic<bool> tool_done{false};
	std::thread server;
};

// Makes the FIFO in a fresh folder under $TMPDIR (or /tmp) and starts
// serving it; false where the folder or the FIFO cannot be made.
bool fifo_stand_in_start(fifo_stand_in *fifo, const std::string &before,
			 const std::string &after);
// Called once the tool has returned: stops the server, removes the FIFO and
// its folder, and says whether all three steps were served.
bool fifo_stand_in_finish(fifo_stand_in *fifo);

#endif
