#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs a build tree's whole test suite with CTest, prints why each skipped
# test did not run (CTest shows only a failed test's output), and fails if
# any test failed or was skipped, or none ran: where everything the tests
# need is installed, a skipped test is a missing install step.
#
#   tests/suite.sh BUILD [CTEST OPTION...]
set -u
build=${1:-}
shift
if [ ! -f "$build/CTestTestfile.cmake" ]; then
	echo "suite: no tests configured in '$build' (configure with -DBUILD_TESTING=ON)"
	exit 1
fi
summary=$build/Testing/suite.log
mkdir -p "$build/Testing" || exit 1
ctest --test-dir "$build" --output-on-failure --no-tests=error "$@" | tee "$summary"
status=${PIPESTATUS[0]}

skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Skipped\|Disabled\))$/\1/p' "$summary")
[ -z "$skipped" ] && exit "$status"

echo
echo "Skipped tests, and why:"
# The reason is the skipped test's own output, kept in CTest's log.
awk -v names="$skipped" '
	BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) want[list[i]] = 1 }
	/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name) }
	/^<end of output>$/ { inside = 0 }
	inside && want[name] { print "  " name ": " $0 }
	/^Output:$/ { inside = 1; getline }
' "$build/Testing/Temporary/LastTest.log"
echo "suite: $(wc -l <<<"$skipped") test(s) skipped"
exit 1
