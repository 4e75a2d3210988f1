// The command line: which forms are taken, what value they request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/tarvel.h"

namespace {

// Lies outside 0 to 2, so a line that is accepted without storing its value fails the last check
// of the test.
constexpr int32_t UNTOUCHED = -99;
// Can share the field with real values because no accepted line requests a negative number.
constexpr int REJECTED = -1;

struct command_line_case {
	std::vector<const char *> args; // after the program name
	int32_t requested;		// REJECTED where the line must be refused
};

// GoogleTest finds this overload through the argument's type and uses it to show a failing case.
// Quoting each argument keeps "" and "-nmi " readable, and the std::string makes it print the text
// without a pointer value.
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
	std::vector<const char *> argv{"tarvel"};
	argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
	// Ends the array with a null pointer as main's argv does; the count passed below leaves it
	// out.
	argv.push_back(nullptr);
	// The flags and the record are globals shared by all cases, so both are set back before each
	// parse.
	reset_procfs_options();
	container_nmi.requested = UNTOUCHED;

	int status = parse_arguments(static_cast<int>(argv.size() - 1), argv.data());

	if (GetParam().requested == REJECTED) {
		EXPECT_EQ(status, 1);
		// Nothing more is checked for a refused line, since parsing may already have changed the
		// globals: "-nmi 0 -nmi 9" leaves nmi at 1 and requested at 9.
		return;
	}
	EXPECT_EQ(status, 0);
	EXPECT_EQ(procfs_options.nmi, 1);
	EXPECT_EQ(container_nmi.requested, GetParam().requested);
}

// Parsing stops at the first character that is not a digit, so "2x" gives 2 and "0x1" gives 0.
// Leading zeros add nothing to the magnitude, however many there are.
INSTANTIATE_TEST_SUITE_P(Accepted, CommandLine, testing::Values(
	command_line_case{{"-nmi", "0"}, 0},
	command_line_case{{"-nmi", "1"}, 1},
	command_line_case{{"-nmi", "2"}, 2},
	command_line_case{{"-NMI", "0"}, 0},
	command_line_case{{"-nmi", "2x"}, 2},
	command_line_case{{"-nmi", "0x1"}, 0},
	command_line_case{{"-nmi", "+1"}, 1},
	command_line_case{{"-nmi", " 1"}, 1},
	command_line_case{{"-nmi", "\t\n\v\f\r 2"}, 2},
	command_line_case{{"-nmi", "002"}, 2},
	command_line_case{{"-nmi", "-0"}, 0},
	command_line_case{{"-nmi", "000000000000000000000000000001"}, 1},
	command_line_case{{"-NMI", "1", "-nmi", "0"}, 0},
	command_line_case{{"-nmi", "0", "-NMI", "2"}, 2}));

// With the program name these make argc 1, 2, 2, 4, 6 and 7. Only 3 and 5 pass, so each is refused
// before a word is compared.
INSTANTIATE_TEST_SUITE_P(WrongCount, CommandLine, testing::Values(
	command_line_case{{}, REJECTED},
	command_line_case{{"-nmi"}, REJECTED},
	command_line_case{{"-nmi0"}, REJECTED},
	command_line_case{{"-nmi", "0", "extra"}, REJECTED},
	command_line_case{{"-nmi", "0", "-nmi", "1", "-nmi"}, REJECTED},
	command_line_case{{"-nmi", "0", "-nmi", "1", "-nmi", "2"}, REJECTED}));

// Words are compared whole and by exact case. The last line passes its first pair and fails on the
// second.
INSTANTIATE_TEST_SUITE_P(WrongWord, CommandLine, testing::Values(
	command_line_case{{"-Nmi", "0"}, REJECTED},
	command_line_case{{"--nmi", "0"}, REJECTED},
	command_line_case{{"nmi", "0"}, REJECTED},
	command_line_case{{"-nmi0", "0"}, REJECTED},
	command_line_case{{"-nmi ", "0"}, REJECTED},
	command_line_case{{"", "0"}, REJECTED},
	command_line_case{{"-nmi", "1", "bogus", "0"}, REJECTED}));

// Two checks are covered: "abc", "+" and "+-1" yield no number, while "3", "-1" and both int32_t
// limits parse and then fail the range from 0 to 2.
INSTANTIATE_TEST_SUITE_P(WrongValue, CommandLine, testing::Values(
	command_line_case{{"-nmi", "3"}, REJECTED},
	command_line_case{{"-nmi", "-1"}, REJECTED},
	command_line_case{{"-nmi", "abc"}, REJECTED},
	command_line_case{{"-nmi", ""}, REJECTED},
	command_line_case{{"-nmi", " "}, REJECTED},
	command_line_case{{"-nmi", "+"}, REJECTED},
	command_line_case{{"-nmi", "-"}, REJECTED},
	command_line_case{{"-nmi", "+-1"}, REJECTED},
	command_line_case{{"-nmi", "x1"}, REJECTED},
	command_line_case{{"-nmi", "2147483647"}, REJECTED},
	command_line_case{{"-nmi", "-2147483648"}, REJECTED},
	command_line_case{{"-nmi", "0", "-nmi", "9"}, REJECTED},
	command_line_case{{"-nmi", "0", "-nmi", "x"}, REJECTED}));

// glibc's "%d" wraps the first five to 0, 2, 1, 1 and 2, each of which
// would be written; the last saturates.
INSTANTIATE_TEST_SUITE_P(Overflow, CommandLine, testing::Values(
	command_line_case{{"-nmi", "4294967296"}, REJECTED},
	command_line_case{{"-nmi", "4294967298"}, REJECTED},
	command_line_case{{"-nmi", "-4294967295"}, REJECTED},
	command_line_case{{"-nmi", "8589934593"}, REJECTED},
	command_line_case{{"-nmi", "-4294967294"}, REJECTED},
	command_line_case{{"-nmi", "18446744073709551616"}, REJECTED},
	command_line_case{{"-nmi", "1", "-nmi", "4294967298"}, REJECTED}));

} // namespace
