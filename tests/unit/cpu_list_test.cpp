// SPDX-License-Identifier: MIT
// CPU lists as the kernel writes them, and as read from a file.
#include <string>

#include <gtest/gtest.h>

#include "counters/cpu_list.h"

namespace {

// ---- Reading and writing a list ----------------------------------------

struct list_case {
	const char *text;
	int status;
	const char *formatted; // as written back; nullptr where it fails
};

void PrintTo(const list_case &c, std::ostream *os)
{
	*os << testing::PrintToString(std::string(c.text));
}

class CpuListText : public testing::TestWithParam<list_case> {};

TEST_P(CpuListText, ReadsAndWritesBack)
{
	// Starts empty, so the text written back can come only from the parse.
	cpu_list list = {};
	char text[4096];
	ASSERT_EQ(cpu_list_parse(GetParam().text, &list), GetParam().status);
	// After a failed parse the list is not looked at, so its contents are no part of the
	// expectation.
	if (GetParam().formatted == nullptr)
		return;
	ASSERT_EQ(cpu_list_format(&list, text, sizeof(text)), 0);
	EXPECT_STREQ(text, GetParam().formatted);
}

// Empty text and a lone newline are valid and mean no CPUs, which the grouping test without
// measured CPUs relies on.
INSTANTIATE_TEST_SUITE_P(
	Accepted, CpuListText,
	testing::Values(
		list_case{"0\n", 0, "0"}, list_case{"0-3\n", 0, "0-3"},
		list_case{"0-1,4,6-7\n", 0, "0-1,4,6-7"},
		// Written back as ranges, however the kernel split them.
		list_case{"3,1,2,0", 0, "0-3"}, list_case{"0-0\n", 0, "0"},
		list_case{"1023\n", 0, "1023"},
		list_case{"0-1023", 0, "0-1023"}, list_case{"\n", 0, ""},
		list_case{"", 0, ""}));

// The highest CPU number is 1023, a range may not descend, and no item may be empty. One newline
// may end the text, but not two.
INSTANTIATE_TEST_SUITE_P(
	Rejected, CpuListText,
	testing::Values(
		list_case{"1024\n", 1, nullptr},
		list_case{"0-1024\n", 1, nullptr},
		list_case{"3-1\n", 1, nullptr}, list_case{"0,\n", 1, nullptr},
		list_case{",0\n", 1, nullptr}, list_case{"0-\n", 1, nullptr},
		list_case{"-1\n", 1, nullptr}, list_case{"0 1\n", 1, nullptr},
		list_case{"0\n\n", 1, nullptr}, list_case{"x\n", 1, nullptr},
		list_case{"99999999999\n", 1, nullptr}));

TEST(CpuListFormat, FailsWhereTheTextDoesNotFit)
{
	cpu_list list = {};
	// Room for three characters and the terminator: "0,2" fits exactly, while "0,2,4" would need
	// six bytes.
	char text[4];
	ASSERT_EQ(cpu_list_parse("0,2,4", &list), 0);
	EXPECT_EQ(cpu_list_format(&list, text, sizeof(text)), 1);
	// The list still holds CPU 4 from the first parse, so this passes only if parsing replaces the
	// old contents.
	ASSERT_EQ(cpu_list_parse("0,2", &list), 0);
	EXPECT_EQ(cpu_list_format(&list, text, sizeof(text)), 0);
	EXPECT_STREQ(text, "0,2");
}

} // namespace
