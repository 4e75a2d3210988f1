#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs a build tree's whole test suite with CTest, where a skipped test is
# a failure (where everything the tests need is installed, a skip is a
# missing install step): TARVEL_NO_SKIP=1 turns each test's skip into a
# failure that keeps its reason, which CTest shows with the failed test's
# output.  Fails if any test failed or was skipped, or none ran.
#
#   tests/suite.sh BUILD [CTEST OPTION...]
set -u
build=${1:-}
shift
if [ ! -f "$build/CTestTestfile.cmake" ]; then
	echo "suite: no tests configured in '$build' (configure with -DBUILD_TESTING=ON)"
	exit 1
fi
export TARVEL_NO_SKIP=1
ctest --test-dir "$build" --output-on-failure --no-tests=error --output-junit suite.xml "$@"
status=$?
# A skip that the switch did not reach still fails the suite, with its reason.
skipped=$("$(dirname "$0")/skipped.sh" "$build/suite.xml")
[ -z "$skipped" ] && exit "$status"
echo "$skipped"
exit 1
