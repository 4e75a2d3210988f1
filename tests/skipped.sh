#!/bin/sh
# SPDX-License-Identifier: MIT
# Prints each skipped test of a CTest run, and why it did not run (its own
# output; a line of its own where it printed nothing), from the run's JUnit
# report (ctest --output-junit FILE): CTest
# itself shows only a failed test's output.  Exits 0 either way.
#
#   tests/skipped.sh JUNIT_FILE
[ -r "${1:-}" ] || { echo "skipped: no JUnit report at '${1:-}'"; exit 0; }
awk '
	/<testcase / { name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name); skipped = 0; said = 0 }
	/<skipped / { skipped = 1 }
	/<\/testcase>/ && skipped && !said { print "skipped: " name ": (it printed nothing)" }
	/<system-out>/ { inside = 1; sub(/.*<system-out>/, "") }
	inside && skipped {
		line = $0; sub(/<\/system-out>.*/, "", line)
		gsub(/&lt;/, "<", line); gsub(/&gt;/, ">", line); gsub(/&quot;/, "\"", line)
		gsub(/&apos;/, "\047", line); gsub(/&amp;/, "\\&", line)
		if (line != "") { print "skipped: " name ": " line; said = 1 }
	}
	/<\/system-out>/ { inside = 0 }
' "$1"
