#!/bin/bash
# SPDX-License-Identifier: MIT
# tests/README.md, the maintainers' reference, against what it lists: each
# test that tests/CMakeLists.txt defines has its row in the README's table
# of tests, and that table names no test the file does not define; each
# folder of tests/ has its row in the layout table, and that table names no
# folder tests/ lacks; the table of the fresh machines' steps names the
# steps of tests/fresh/run.sh's table, each with the machines that run it;
# each kernel:NAME that tests/README.md or bench/README.md names is a row
# of tests/kernel/kernels.  So a new test, folder, step or kernel name fails
# here, naming the place that lacks it, while a new kernel row needs
# nothing written by hand (the table of tests names kernel:NAME, one a
# row).
#
#   tests/doc/tests.sh SOURCE
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
source_tree=$(realpath -e "${1:-}") || bail_out "no source tree at '${1:-}'"
readme=$source_tree/tests/README.md
fresh=$source_tree/tests/fresh/run.sh
for file in "$readme" "$source_tree/tests/CMakeLists.txt" "$source_tree/tests/kernel/kernels" "$fresh"; do
	[ -r "$file" ] || bail_out "no $file"
done

# table_names HEADING: the names in backquotes in the first cell of each
# row of the README's table under HEADING, a line each (a command or a
# path beside them, which holds a blank, or a slash before its last
# character, is none).
table_names() {
	# shellcheck disable=SC2016 # Markdown's backquotes, not the shell's
	readme_cells "$1" 1 | grep -oE '`[^`]+`' | tr -d '`' | grep -vE ' |/.' | sort -u
}

# readme_cells HEADING N: the Nth cell of each row of the README's tables
# under HEADING, a line each.
readme_cells() {
	awk -v want="$1" -v n="$2" '/^#+ / { h = $0; sub(/^#+ /, "", h); inside = h == want; next }
		inside && /^\| / && !/^\|---/ { split($0, cell, "|"); print cell[n + 1] }' "$readme"
}

# steps_listed: the README's table of the fresh machines' steps, as
# "NAME|MACHINES" (the machines sorted), a line each.
steps_listed() {
	paste -d'|' <(readme_cells "The fresh machines" 1) <(readme_cells "The fresh machines" 2) | tail -n +2 |
		while IFS='|' read -r name machines; do
			name=${name//[\` ]/}
			echo "$name|$(xargs -n 1 <<<"$machines" | sort | xargs)"
		done
}

# steps_run: the steps of tests/fresh/run.sh's table, the same way.
steps_run() {
	awk '/^steps=\$\(cat <<.STEPS/ { inside = 1; next } /^STEPS$/ { inside = 0 } inside && !/^#/ && NF' "$fresh" |
		while IFS='|' read -r machines name _; do
			echo "$name|$(xargs -n 1 <<<"$machines" | sort | xargs)"
		done
}

# defined_tests: the tests tests/CMakeLists.txt defines, kernel:${kernel}
# (one a row of the table of kernels) as kernel:NAME.
defined_tests() {
	# shellcheck disable=SC2016 # CMake's ${...}, as text
	sed -nE 's/^[[:space:]]*(tarvel_test\(|add_test\(NAME |gtest_discover_tests\()([^ )]+).*/\2/p' \
		"$source_tree/tests/CMakeLists.txt" | grep -vx '\${[a-z_]*}' | sed 's/\${kernel}/NAME/' | sort -u
}

# missing WANTED LISTED: the lines of WANTED that LISTED lacks.
missing() {
	comm -23 <(sort -u <<<"$1") <(sort -u <<<"$2")
}

# verdict_lacking NAME WHAT LINES: the check NAME, failed where LINES (what
# is missing) is not empty, which it shows a line each after WHAT.
verdict_lacking() {
	verdict "$1" "${3:+ $2:$'\n'$3}"
}

tests=$(defined_tests)
listed=$(table_names "The tests, and running one")
[ -n "$tests" ] || bail_out "no tests found in tests/CMakeLists.txt"
[ -n "$listed" ] || bail_out "no table under 'The tests, and running one' in $readme"
# The folders of tests/ as git sees them, in a checkout (where a build or a
# run may have left others); else, in a tarball's tree, all of them.
folders=$(git -C "$source_tree" ls-files tests 2>/dev/null | awk -F/ 'NF > 2 { print $2 "/" }' | sort -u)
[ -n "$folders" ] || folders=$(find "$source_tree/tests" -mindepth 1 -maxdepth 1 -type d -printf '%f/\n')
laid_out=$(table_names Layout)
[ -n "$laid_out" ] || bail_out "no table under 'Layout' in $readme"
kernels=$(rows_in "$(cat "$source_tree/tests/kernel/kernels")" | cut -d'|' -f1 | sed 's/^/kernel:/')
named=$(cat "$readme" "$source_tree/bench/README.md" 2>/dev/null | grep -oE 'kernel:[a-z0-9-]+' | sort -u)
listed_steps=$(steps_listed)
run_steps=$(steps_run)
[ -n "$run_steps" ] || bail_out "no table of steps in $fresh"
[ -n "$listed_steps" ] || bail_out "no table under 'The fresh machines' in $readme"

plan 7
verdict_lacking "each test of tests/CMakeLists.txt has its row in tests/README.md's table of tests" \
	"no row for" "$(missing "$tests" "$listed")"
verdict_lacking "tests/README.md's table of tests names only tests that tests/CMakeLists.txt defines" \
	"not defined" "$(missing "$(grep -vx 'kernel:[a-z0-9-]*' <<<"$listed")" "$tests")"
verdict_lacking "each folder of tests/ has its row in tests/README.md's layout table" \
	"no row for" "$(missing "$folders" "$laid_out")"
verdict_lacking "tests/README.md's layout table names only folders of tests/" \
	"no such folder" "$(missing "$laid_out" "$folders")"
verdict_lacking "each step of tests/fresh/run.sh has its row in tests/README.md's table of the fresh machines, with the machines that run it" \
	"no row of" "$(missing "$run_steps" "$listed_steps")"
verdict_lacking "tests/README.md's table of the fresh machines names only steps of tests/fresh/run.sh, and their machines" \
	"no step" "$(missing "$listed_steps" "$run_steps")"
verdict_lacking "each kernel:NAME of tests/README.md and bench/README.md is a row of tests/kernel/kernels" \
	"no row for" "$(missing "$named" "$kernels")"
finish
