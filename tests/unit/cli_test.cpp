// SPDX-License-Identifier: MIT
// The command line: which forms are taken, what value they request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/tarvel.h"

namespace {

// Lies outside the accepted values 0 to 2, so a parser that returned 0 without storing a request
// would fail the last comparison.
constexpr int32_t UNTOUCHED = -99;
// Cannot be mistaken for an accepted request, because "-nmi -1" is itself a refused line.
constexpr int REJECTED = -1;

struct command_line_case {
	std::vector<const char *> args; // after the program name
	int32_t requested; // REJECTED where the line must be refused
};

// GoogleTest finds this by argument-dependent lookup; quoting each word makes "-nmi " and a lone
// blank readable in a failure.
void PrintTo(const command_line_case &c, std::ostream *os)
{
	*os << '{';
	for (const char *arg : c.args)
		*os << ' ' << testing::PrintToString(std::string(arg));
	*os << " }";
}

class CommandLine : public testing::TestWithParam<command_line_case> {};

TEST_P(CommandLine, AcceptsOrRejects)
{
	// Laid out as main() receives it, with a null pointer after the last word that argc leaves
	// out: {"-nmi", "0"} gives four elements and an argc of 3.
	std::vector<const char *> argv{"tarvel"};
	argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
	argv.push_back(nullptr);
	// The parser's results are globals that outlive a case, so both are set up afresh; a value
	// left by an earlier case could otherwise pass for this one's.
	reset_procfs_options();
	container_nmi.requested = UNTOUCHED;

	int status =
		parse_arguments(static_cast<int>(argv.size() - 1), argv.data());

	if (GetParam().requested == REJECTED) {
		// Only the status counts for a refused line; what the globals then hold is left open, even
		// where the first pair was good.
		EXPECT_EQ(status, 1);
		return;
	}
	EXPECT_EQ(status, 0);
	EXPECT_EQ(procfs_options.nmi, 1);
	EXPECT_EQ(container_nmi.requested, GetParam().requested);
}

// Reading stops at the first character after the digits, so "0x1" requests 0. Of two pairs the
// later one wins, whichever spelling each uses.
const command_line_case accepted_cases[] = {
	{{"-nmi", "0"}, 0},
	{{"-nmi", "1"}, 1},
	{{"-nmi", "2"}, 2},
	{{"-NMI", "0"}, 0},
	{{"-nmi", "2x"}, 2},
	{{"-nmi", "0x1"}, 0},
	{{"-nmi", "+1"}, 1},
	{{"-nmi", " 1"}, 1},
	{{"-nmi", "\t\n\v\f\r 2"}, 2},
	{{"-nmi", "002"}, 2},
	{{"-nmi", "-0"}, 0},
	{{"-nmi", "000000000000000000000000000001"}, 1},
	{{"-NMI", "1", "-nmi", "0"}, 0},
	{{"-nmi", "0", "-NMI", "2"}, 2},
};
INSTANTIATE_TEST_SUITE_P(Accepted, CommandLine,
			 testing::ValuesIn(accepted_cases));

const command_line_case wrong_count_cases[] = {
	{{}, REJECTED},
	{{"-nmi"}, REJECTED},
	{{"-nmi0"}, REJECTED},
	{{"-nmi", "0", "extra"}, REJECTED},
	{{"-nmi", "0", "-nmi", "1", "-nmi"}, REJECTED},
	{{"-nmi", "0", "-nmi", "1", "-nmi", "2"}, REJECTED},
};
INSTANTIATE_TEST_SUITE_P(WrongCount, CommandLine,
			 testing::ValuesIn(wrong_count_cases));

// One bad option word refuses the whole line, whether it stands in the first pair or the second.
const command_line_case wrong_word_cases[] = {
	{{"-Nmi", "0"}, REJECTED},
	{{"--nmi", "0"}, REJECTED},
	{{"nmi", "0"}, REJECTED},
	{{"-nmi0", "0"}, REJECTED},
	{{"-nmi ", "0"}, REJECTED},
	{{"", "0"}, REJECTED},
	{{"-nmi", "1", "bogus", "0"}, REJECTED},
	{{"-Nmi", "1", "-nmi", "0"}, REJECTED},
	{{"bogus", "1", "-NMI", "0"}, REJECTED},
};
INSTANTIATE_TEST_SUITE_P(WrongWord, CommandLine,
			 testing::ValuesIn(wrong_word_cases));

// 2147483647 and -2147483648 fit in int32_t, so these two must fail on the range of the option and
// not on overflow.
const command_line_case wrong_value_cases[] = {
	{{"-nmi", "3"}, REJECTED},
	{{"-nmi", "-1"}, REJECTED},
	{{"-nmi", "abc"}, REJECTED},
	{{"-nmi", ""}, REJECTED},
	{{"-nmi", " "}, REJECTED},
	{{"-nmi", "+"}, REJECTED},
	{{"-nmi", "-"}, REJECTED},
	{{"-nmi", "+-1"}, REJECTED},
	{{"-nmi", "x1"}, REJECTED},
	{{"-nmi", "2147483647"}, REJECTED},
	{{"-nmi", "-2147483648"}, REJECTED},
	{{"-nmi", "0", "-nmi", "9"}, REJECTED},
	{{"-nmi", "0", "-nmi", "x"}, REJECTED},
	{{"-nmi", "9", "-nmi", "0"}, REJECTED},
	{{"-NMI", "x", "-nmi", "1"}, REJECTED},
};
INSTANTIATE_TEST_SUITE_P(WrongValue, CommandLine,
			 testing::ValuesIn(wrong_value_cases));

// glibc's "%d" wraps the first five to 0, 2, 1, 1 and 2, each of which
// would be written; the last saturates.
const command_line_case overflow_cases[] = {
	{{"-nmi", "4294967296"}, REJECTED},
	{{"-nmi", "4294967298"}, REJECTED},
	{{"-nmi", "-4294967295"}, REJECTED},
	{{"-nmi", "8589934593"}, REJECTED},
	{{"-nmi", "-4294967294"}, REJECTED},
	{{"-nmi", "18446744073709551616"}, REJECTED},
	{{"-nmi", "1", "-nmi", "4294967298"}, REJECTED},
};
INSTANTIATE_TEST_SUITE_P(Overflow, CommandLine,
			 testing::ValuesIn(overflow_cases));

} // namespace
