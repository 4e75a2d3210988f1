// SPDX-License-Identifier: MIT
// The number reader against a model built apart from it, out of string
// searches: the blanks, the sign and the run of digits that "%d" takes, and
// a comparison of digit strings for what fits in int32_t.  Where the number
// fits, libc's own sscanf("%d") must agree with the model too, so the model is
// "%d" itself but for the one change: a number outside int32_t is rejected, not
// wrapped.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "procfs/procfs.h"

namespace {

struct reading {
	int status; // 0: a number that fits; 1: none
	int32_t value;
};

reading model_read(const std::string &text)
{
	const reading none = {1, 0};
	size_t sign = text.find_first_not_of(" \t\n\v\f\r");
	if (sign == std::string::npos)
		return none;
	bool negative = text[sign] == '-';
	size_t first = text[sign] == '-' || text[sign] == '+' ? sign + 1 : sign;
	size_t after = text.find_first_not_of("0123456789", first);
	std::string digits = text.substr(first, after - first);
	if (digits.empty())
		return none;
	digits.erase(
		0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
	std::string limit = negative ? "2147483648" : "2147483647";
	if (digits.size() > limit.size() ||
	    (digits.size() == limit.size() && digits > limit))
		return none;
	long long magnitude = std::stoll(digits);
	return {0, static_cast<int32_t>(negative ? -magnitude : magnitude)};
}

// Compares the reader, the model and, where the model finds a number that
// fits or none at all, libc's "%d".  Returns a description of the first
// disagreement, or "".
std::string disagreement(const std::string &text)
{
	reading model = model_read(text);
	reading tool = {0, -99};
	tool.status = procfs_parse_int(text.c_str(), &tool.value);
	std::string shown = testing::PrintToString(text);
	if (tool.status != model.status)
		return shown + ": reader says " + std::to_string(tool.status) +
		       ", model " + std::to_string(model.status);
	if (model.status == 0 && tool.value != model.value)
		return shown + ": reader reads " + std::to_string(tool.value) +
		       ", model " + std::to_string(model.value);

	int libc_value = 0;
	int converted = std::sscanf(text.c_str(), "%d", &libc_value);
	bool libc_found = converted == 1;
	bool model_found = model.status == 0;
	bool overflow = !model_found && libc_found;
	if (!overflow && (libc_found != model_found ||
			  (model_found && libc_value != model.value)))
		return shown + ": model disagrees with sscanf";
	return "";
}

void expect_agreement(const std::vector<std::string> &texts)
{
	int wrong = 0;
	for (const std::string &text : texts) {
		std::string problem = disagreement(text);
		if (problem.empty())
			continue;
		if (++wrong <= 10)
			ADD_FAILURE() << problem;
	}
	EXPECT_EQ(wrong, 0) << "of " << texts.size() << " texts";
}

// Every string of up to LENGTH characters from ALPHABET.
std::vector<std::string> every_string(const std::string &alphabet,
				      size_t longest)
{
	std::vector<std::string> texts{""};
	for (size_t begin = 0, length = 1; length <= longest; length++) {
		size_t end = texts.size();
		for (size_t i = begin; i < end; i++)
			for (char c : alphabet)
				texts.push_back(texts[i] + c);
		begin = end;
	}
	return texts;
}

TEST(NumberModel, EveryShortString)
{
	// White space (and a byte that is not white space in the C locale),
	// signs, digits, and letters that other number syntaxes use.
	expect_agreement(every_string(" \t\n\v\f\r+-019x\xa0", 5));
}

TEST(NumberModel, EveryShortStringAtTheClassEdges)
{
	// Beside a member of each class (blanks, signs, digits), the
	// characters just outside it: a class whose edge moved by one takes
	// or leaves one of them.
	expect_agreement(every_string(" \t\r+-09"
				      "\b\x0e\x1f!*,./:",
				      4));
}

TEST(NumberModel, LongAndOverflowingNumbers)
{
	std::vector<std::string> texts = {
		std::string(10000, ' ') + "2",
		std::string(10000, '0') + "2147483647",
		std::string("-").append(10000, '0').append("2147483648"),
		std::string(10000, '0') + "2147483648",
		std::string(10000, '9'),
		std::string("+").append(500, '0').append("1x"),
		"4294967296",
		"-4294967296",
		"4294967298",
		"-4294967295",
		"9223372036854775807",
		"9223372036854775808",
		"-9223372036854775809",
		"18446744073709551616",
		"21474836470",
		"214748364 7",
	};
	for (int64_t bound : {int64_t{INT32_MIN}, int64_t{INT32_MAX}})
		for (int64_t delta = -12; delta <= 12; delta++)
			texts.push_back(std::to_string(bound + delta) + "\n");
	expect_agreement(texts);
}

} // namespace
