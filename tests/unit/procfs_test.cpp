// SPDX-License-Identifier: MIT
// The tunable operations, on temporary files and on a FIFO stand-in.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fifo_stand_in.h"
#include "procfs/procfs.h"

namespace {

constexpr int32_t UNTOUCHED = -99;

// ---- Reading a number -------------------------------------------------

struct number_case {
	const char *text;
	int status;
	int32_t value; // UNTOUCHED where the text holds no number
};

void PrintTo(const number_case &c, std::ostream *os)
{
	*os << testing::PrintToString(std::string(c.text));
}

class NumberText : public testing::TestWithParam<number_case> {};

TEST_P(NumberText, ReadsAsPercentD)
{
	int32_t value = UNTOUCHED;
	EXPECT_EQ(procfs_parse_int(GetParam().text, &value), GetParam().status);
	EXPECT_EQ(value, GetParam().value);
}

const number_case number_cases[] = {
	{"0\n", 0, 0},
	{"-1", 0, -1},
	{"2147483647", 0, INT32_MAX},
	{"-2147483648", 0, INT32_MIN},
	{"+0002147483647", 0, INT32_MAX},
	{"\v\f 12 34", 0, 12},
	{"7-", 0, 7},
};
INSTANTIATE_TEST_SUITE_P(Numbers, NumberText, testing::ValuesIn(number_cases));

const number_case no_number_cases[] = {
	{"", 1, UNTOUCHED},
	{"\n", 1, UNTOUCHED},
	{"abc", 1, UNTOUCHED},
	{"- 1", 1, UNTOUCHED},
	{"--1", 1, UNTOUCHED},
	{"\xa0"
	 "1",
	 1, UNTOUCHED},
	{"2147483648", 1, UNTOUCHED},
	{"-2147483649", 1, UNTOUCHED},
	{"99999999999999999999999999", 1, UNTOUCHED},
};
INSTANTIATE_TEST_SUITE_P(NoNumber, NumberText,
			 testing::ValuesIn(no_number_cases));

// ---- Set and verify on an ordinary file -------------------------------

class TempDir : public testing::Test {
      protected:
	void SetUp() override
	{
		const char *tmp = std::getenv("TMPDIR");
		std::string dir =
			std::string(tmp != nullptr && *tmp != '\0' ? tmp
								   : "/tmp") +
			"/tarvel-test.XXXXXX";
		ASSERT_NE(mkdtemp(dir.data()), nullptr)
			<< "cannot make a folder under $TMPDIR";
		dir_ = dir;
		path_ = dir_ + "/nmi_watchdog";
	}
	void TearDown() override
	{
		if (dir_.empty())
			return;
		unlink(path_.c_str());
		EXPECT_EQ(rmdir(dir_.c_str()), 0) << dir_ << " left behind";
	}
	void put(const std::string &text)
	{
		std::ofstream(path_, std::ios::binary) << text;
	}
	std::string contents()
	{
		std::ifstream in(path_, std::ios::binary);
		std::stringstream text;
		text << in.rdbuf();
		return text.str();
	}
	std::string dir_;
	std::string path_;
};

struct file_case {
	const char *before; // the file's text before the run
	int32_t requested;
	int status;
	const char *after; // the file's bytes after the run
	int32_t previous;  // UNTOUCHED where the first read must fail
};

void PrintTo(const file_case &c, std::ostream *os)
{
	*os << testing::PrintToString(std::string(c.before)) << " <- "
	    << c.requested;
}

class TunableFile : public TempDir,
		    public testing::WithParamInterface<file_case> {};

TEST_P(TunableFile, SetsAndVerifies)
{
	const file_case &c = GetParam();
	put(c.before);
	procfs_container container = {UNTOUCHED, c.requested, UNTOUCHED};

	EXPECT_EQ(procfs_set_and_verify(path_.c_str(), &container), c.status);
	EXPECT_EQ(contents(), c.after);
	EXPECT_EQ(container.previous, c.previous);
	EXPECT_EQ(container.requested, c.requested);
	EXPECT_EQ(container.read_back, c.status == 0 ? c.requested : UNTOUCHED);
}

const file_case written_cases[] = {
	{"1\n", 0, 0, "0", 1},
	{"0\n", 0, 0, "0", 0},
	{"10\n", 0, 0, "0", 10},
	{"0", 2, 0, "2", 0},
	{"  -1 and more\n", 1, 0, "1", -1},
};
INSTANTIATE_TEST_SUITE_P(Written, TunableFile,
			 testing::ValuesIn(written_cases));

const file_case never_written_cases[] = {
	{"", 0, 1, "", UNTOUCHED},
	{"abc", 0, 1, "abc", UNTOUCHED},
	{" \n", 1, 1, " \n", UNTOUCHED},
	{"4294967296\n", 0, 1, "4294967296\n", UNTOUCHED},
};
INSTANTIATE_TEST_SUITE_P(NeverWritten, TunableFile,
			 testing::ValuesIn(never_written_cases));

TEST_F(TempDir, MissingTunableIsNotCreated)
{
	procfs_container container = {UNTOUCHED, 0, UNTOUCHED};
	EXPECT_EQ(procfs_set_and_verify(path_.c_str(), &container), 1);
	EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// Root opens a read-only file for writing all the same, so as root the run
// is made in a child that has dropped to nobody, on a record shared with
// this process.
TEST_F(TempDir, UnwritableTunableIsLeftAlone)
{
	put("1\n");
	chmod(path_.c_str(), 0444);
	chmod(dir_.c_str(), 0755);
	void *shared =
		mmap(nullptr, sizeof(procfs_container), PROT_READ | PROT_WRITE,
		     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(shared, MAP_FAILED);
	auto *container = static_cast<procfs_container *>(shared);
	*container = {UNTOUCHED, 1, UNTOUCHED};
	int status;
	if (geteuid() != 0) {
		status = procfs_set_and_verify(path_.c_str(), container);
	} else {
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			if (setgid(65534) != 0 || setuid(65534) != 0)
				_exit(99);
			// The case means something only where the file
			// really is unwritable to this process.
			if (access(path_.c_str(), W_OK) == 0)
				_exit(98);
			_exit(procfs_set_and_verify(path_.c_str(), container));
		}
		int wait_status = 0;
		ASSERT_EQ(waitpid(child, &wait_status, 0), child);
		ASSERT_TRUE(WIFEXITED(wait_status));
		status = WEXITSTATUS(wait_status);
		// A user namespace that maps root alone has no nobody.
		// Where skips are failures (TARVEL_NO_SKIP), so is this.
		if (status == 99 && std::getenv("TARVEL_NO_SKIP") != nullptr)
			FAIL() << "cannot switch to nobody here";
		if (status == 99)
			GTEST_SKIP() << "cannot switch to nobody here (a "
					"user namespace that maps only root?)";
		ASSERT_LT(status, 98)
			<< "as nobody, the file is writable all the same";
	}
	EXPECT_EQ(status, 1);
	EXPECT_EQ(contents(), "1\n");
	EXPECT_EQ(container->previous, 1);
	EXPECT_EQ(container->read_back, UNTOUCHED);
	munmap(shared, sizeof(procfs_container));
}

TEST_F(TempDir, WriteTruncatesAndWritesDigitsAlone)
{
	put("1234567\n");
	EXPECT_EQ(procfs_write_int(path_.c_str(), -42), 0);
	EXPECT_EQ(contents(), "-42");
}

// ---- Set and verify against a FIFO stand-in ----------------------------

struct kernel_case {
	const char *name;
	const char *before; // reported before the write
	int32_t requested;
	const char *after; // reported after the write
	int status;
	int32_t read_back; // UNTOUCHED where the read-back must fail
};

void PrintTo(const kernel_case &c, std::ostream *os)
{
	*os << c.name;
}

class FifoStandIn : public testing::TestWithParam<kernel_case> {};

TEST_P(FifoStandIn, ReadBackDecides)
{
	const kernel_case &c = GetParam();
	fifo_stand_in fifo;
	ASSERT_TRUE(fifo_stand_in_start(&fifo, c.before, c.after))
		<< "cannot make the FIFO under $TMPDIR";
	procfs_container container = {UNTOUCHED, c.requested, UNTOUCHED};

	int status = procfs_set_and_verify(fifo.path.c_str(), &container);

	ASSERT_TRUE(fifo_stand_in_finish(&fifo))
		<< "stopped after " << fifo.steps_served << " steps";
	EXPECT_EQ(status, c.status);
	EXPECT_EQ(fifo.written, std::to_string(c.requested));
	EXPECT_EQ(container.previous, std::atoi(c.before));
	EXPECT_EQ(container.read_back, c.read_back);
}

const kernel_case kernel_cases[] = {
	{"Takes", "1\n", 0, "0\n", 0, 0},
	{"RefusesKeepsOld", "1\n", 0, "1\n", 1, 1},
	{"RefusesHeldValue", "0\n", 0, "0\n", 0, 0},
	{"StoresAnother", "0\n", 2, "1\n", 1, 1},
	{"ReportsNothing", "1\n", 1, "", 1, UNTOUCHED},
	{"ReportsGarbage", "1\n", 1, "on\n", 1, UNTOUCHED},
	// Wrapped to 32 bits these would equal the request.
	{"ReportsOverflowZero", "1\n", 0, "4294967296\n", 1, UNTOUCHED},
	{"ReportsOverflowTwo", "1\n", 2, "-4294967294\n", 1, UNTOUCHED},
};
INSTANTIATE_TEST_SUITE_P(Fifo, FifoStandIn, testing::ValuesIn(kernel_cases),
			 [](const testing::TestParamInfo<kernel_case> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
