// SPDX-License-Identifier: MIT
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
	// A FIFO stand-in may write its answer after the tool has stopped
	// reading; that must fail the write, not kill the test process.
	(void)signal(SIGPIPE, SIG_IGN);
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
