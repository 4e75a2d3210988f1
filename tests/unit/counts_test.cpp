// SPDX-License-Identifier: MIT
// CPUs grouped by their counts, a group for each output line.
#include <string>

#include <gtest/gtest.h>

#include "counters/counts.h"

namespace {

std::string groups_of(const char *measured_text, const cpu_counts *counts)
{
	static counts_group groups[MAX_CPUS];
	cpu_list measured = {};
	char text[4096];
	std::string found;
	EXPECT_EQ(cpu_list_parse(measured_text, &measured), 0);
	int count = group_by_counts(&measured, counts, groups);
	for (int i = 0; i < count; i++) {
		EXPECT_EQ(cpu_list_format(&groups[i].cpus, text, sizeof(text)),
			  0);
		found += std::string(text) + ":" +
			 std::to_string(groups[i].counts.pmu) + "/" +
			 std::to_string(groups[i].counts.cycles) + "/" +
			 std::to_string(groups[i].counts.general) + " ";
	}
	return found;
}

TEST(GroupByCounts, PutsCpusWithTheSameCountsTogether)
{
	static cpu_counts counts[MAX_CPUS];
	// CPU 0 and 4 watched (6 cycles), the others not; 2 and 3 on a
	// second unit; CPU 5 is not measured.
	counts[0] = {0, 6, 6};
	counts[1] = {0, 7, 6};
	counts[2] = {1, 7, 6};
	counts[3] = {1, 7, 6};
	counts[4] = {0, 6, 6};
	counts[5] = {0, 1, 1};
	counts[6] = {0, 7, 6};
	EXPECT_EQ(groups_of("0-4,6", counts), "0,4:0/6/6 1,6:0/7/6 2-3:1/7/6 ");
}

TEST(GroupByCounts, TellsApartCountsThatDifferInOneField)
{
	static cpu_counts counts[MAX_CPUS];
	counts[0] = {0, 7, 6};
	counts[1] = {0, 7, -1};
	counts[2] = {0, 6, 6};
	counts[3] = {1, 7, 6};
	EXPECT_EQ(groups_of("0-3", counts),
		  "0:0/7/6 1:0/7/-1 2:0/6/6 3:1/7/6 ");
}

TEST(GroupByCounts, NoMeasuredCpuNoGroup)
{
	static cpu_counts counts[MAX_CPUS];
	EXPECT_EQ(groups_of("", counts), "");
}

} // namespace
