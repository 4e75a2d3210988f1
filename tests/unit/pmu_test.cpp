// SPDX-License-Identifier: MIT
// Pinned events counted at once, with the kernel's software clock events,
// which never run short of counters: descriptors that run short are an
// error, never a count.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "counters/pmu.h"

namespace {

constexpr int FREE_DESCRIPTORS = 4;

class CountPinned : public testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(sched_getaffinity(0, sizeof(affinity_), &affinity_),
			  0);
		ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit_), 0);
		cpu_ = sched_getcpu();
		ASSERT_GE(cpu_, 0);
		int counting = 0;
		int error = count_pinned(&clock_, cpu_, &counting);
		if (error != 0)
			GTEST_SKIP() << "no software events here: "
				     << strerror(error);
	}
	void TearDown() override
	{
		(void)setrlimit(RLIMIT_NOFILE, &limit_);
		(void)sched_setaffinity(0, sizeof(affinity_), &affinity_);
	}
	pmu_event clock_ = {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_CLOCK};
	int cpu_ = 0;
	cpu_set_t affinity_ = {};
	rlimit limit_ = {};
};

TEST_F(CountPinned, CountsUpToItsBound)
{
	int counting = 0;
	ASSERT_EQ(count_pinned(&clock_, cpu_, &counting), 0);
	EXPECT_EQ(counting, MAX_EVENTS);
}

TEST_F(CountPinned, DescriptorsShortAreAnError)
{
	// The lowest free descriptor and those above it up to the limit.
	int lowest = dup(0);
	ASSERT_GE(lowest, 0);
	(void)close(lowest);
	for (int fd = lowest; fd < lowest + FREE_DESCRIPTORS; fd++)
		if (fcntl(fd, F_GETFD) >= 0)
			GTEST_SKIP() << "descriptor " << fd << " is in use";
	rlimit short_limit = limit_;
	short_limit.rlim_cur = lowest + FREE_DESCRIPTORS;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &short_limit), 0);
	int counting = -1;
	EXPECT_EQ(count_pinned(&clock_, cpu_, &counting), EMFILE);
	EXPECT_EQ(counting, -1) << "a count was given";
	// Every event it opened is closed again.
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit_), 0);
	int next = dup(0);
	EXPECT_EQ(next, lowest);
	(void)close(next);
}

} // namespace
