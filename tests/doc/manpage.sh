#!/bin/bash
# SPDX-License-Identifier: MIT
# A manual page renders with no warning under groff, and mandoc's lint
# finds nothing down to matters of style.  Whether the pages it refers to
# are installed (or indexed) on this machine says nothing about this one.
# As it renders at 80 columns (groff, as man runs it), no line is wider;
# its header names its section's manual, not BSD, and its footer the
# project's version.  With the README, the page (tarvel's) must say what
# its source says: each DIAGNOSTICS and EXIT STATUS item (a word that mdoc
# takes for a macro would be lost), the README's table of causes in its
# order, and its examples as the README holds them, line by line, each
# line indented as the README indents it.  What is checked is what a
# reader sees, on groff 1.22 (Debian 12) and 1.23 (Debian 13) alike,
# whose layouts differ (indents, the footer's right side).
# With --signals, the page's SIGNALS list (profile-nmi-off's) must be the
# script's own list, its signals= line: a signal in one alone fails.
#
#   tests/doc/manpage.sh PAGE [README | --signals SCRIPT]
set -u
export LC_ALL=C.UTF-8 # columns are characters
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
page=$(realpath -e "${1:-}") || bail_out "no manual page at '${1:-}'"
need_commands groff mandoc
# The version the pages describe: the project's.
version=$(sed -n 's/^project(tarvel VERSION \([0-9.]*\).*/\1/p' "$(dirname "$(realpath "$0")")/../../CMakeLists.txt")
[ -n "$version" ] || bail_out "no version in the project's CMakeLists.txt"
plan 2
warnings=$(groff -mandoc -ww -z "$page" 2>&1)
verdict "groff -mandoc -ww -z $(basename "$page")" "${warnings:+ $warnings}"
findings=$(mandoc -Tlint -W style "$page" 2>&1 | grep -vE 'referenced manual not found|outdated mandoc.db lacks')
verdict "mandoc -Tlint -W style $(basename "$page")" "${findings:+ $findings}"
make_work

# As man renders it for a terminal of 80 columns, without emphasis.
rendered=$work/rendered
groff -mandoc -Tutf8 -rLL=78n -rLT=78n -P-cbou "$page" >"$rendered" 2>/dev/null ||
	bail_out "groff cannot render $page"
# section_lines NAME: the rendered section as it shows; section NAME: the
# same, blank lines and indents squeezed.
section_lines() {
	awk -v want="$1" '/^[A-Z]/ { inside = $0 == want; next } inside' "$rendered"
}
section() { section_lines "$1" | tr -s ' '; }
# items NAME: the source's .It items of section NAME, as words: the head
# of each, or for a bare .It the line after it.
items() {
	awk -v want=".Sh $1" '/^\.Sh / { inside = $0 == want; next }
		inside && /^\.It$/ { bare = 1; next }
		inside && bare { bare = 0; print; next }
		inside && /^\.It / { sub(/^\.It /, ""); print }' "$page"
}
# shown SECTION BLOCK: whether the rendered SECTION shows BLOCK's lines
# in a row, each with the same text and, tabs expanded, the same indent
# as the block's first line has from its own (groff's releases place a
# block differently, so no absolute indent is compared); if not, what the
# likeliest place shows: the first line that differs and the block's.
shown() {
	local block
	block=$(expand <<<"$2")
	section_lines "$1" | BLOCK=$block awk '
		function indent(text) { match(text, /^ */); return RLENGTH }
		function bare(text) { sub(/^ +/, "", text); return text }
		BEGIN { n = split(ENVIRON["BLOCK"], want, "\n") }
		{ line[NR] = $0 }
		END {
			best = 0; seen = "(nothing)"; said = want[1]
			for (i = 1; i + n - 1 <= NR; i++) {
				for (j = 1; j <= n; j++) {
					got = line[i + j - 1]
					if (bare(got) != bare(want[j])) break
					if (bare(got) != "" && indent(got) - indent(line[i]) != indent(want[j]) - indent(want[1])) break
				}
				if (j > n) exit 0
				if (j > best) { best = j; seen = line[i + j - 1]; said = want[j] }
			}
			printf " it shows \"%s\" where the block has \"%s\"", seen, said
			exit 1
		}'
}
plan 3
wide=$(while IFS= read -r text; do [ "${#text}" -le 80 ] || echo "$text"; done <"$rendered" | head -n 3)
verdict "no rendered line is wider than 80 columns" "${wide:+ $wide}"
head_line=$(head -n 1 "$rendered") foot_line=$(tail -n 1 "$rendered")
manual="System Manager's Manual"
grep -q '^\.Dt [A-Z-]* 1 URM$' "$page" && manual="User's Reference Manual"
verdict "the header names no BSD: $head_line" "$(lacks "$head_line" 'BSD' && has "$head_line" "$manual" || echo " it reads so")"
# The footer starts with what .Os names (groff 1.22 repeats it at the
# right, 1.23 puts the page's title there).
verdict "the footer names the version, tarvel $version: $foot_line" \
	"$([[ $foot_line == "tarvel $version "* ]] || echo " it reads so")"

# signals_of_script SCRIPT: the signals its signals= line passes on, one a
# line, each as SIGNAME; a range A-B as "SIGA to SIGB".
signals_of_script() {
	sed -n 's/^signals="\(.*\)"$/\1/p' "$1" | tr -s ' ' '\n' | sed '/^$/d; s/^/SIG/; s/-/ to SIG/'
}
# signals_of_page: those the page's SIGNALS section lists before "sent to",
# the same way: each .Dv name, and "to" between two joining them.
signals_of_page() {
	awk '/^\.Sh / { inside = $0 == ".Sh SIGNALS"; next }
		!inside { next }
		/^sent to/ { exit }
		$0 == "to" { range = 1; next }
		/^\.Dv / { for (i = 2; i <= NF; i++) if ($i ~ /^SIG[A-Z0-9]+$/) {
			if (range) { last = last " to " $i; range = 0 } else { if (last != "") print last; last = $i } } }
		END { if (last != "") print last }' "$page"
}
if [ "${2:-}" = --signals ]; then
	script=$(realpath -e "${3:-}") || bail_out "no script at '${3:-}'"
	signals_of_script "$script" | sort >"$work/script-signals"
	signals_of_page | sort >"$work/page-signals"
	[ -s "$work/script-signals" ] || bail_out "no signals= line in $script"
	[ -s "$work/page-signals" ] || bail_out "no list of signals in the page's SIGNALS"
	plan 1
	only_script=$(comm -23 "$work/script-signals" "$work/page-signals" | paste -sd ' ')
	only_page=$(comm -13 "$work/script-signals" "$work/page-signals" | paste -sd ' ')
	verdict "SIGNALS lists the signals of $(basename "$script")'s signals= line ($(wc -l <"$work/script-signals"))" \
		"${only_script:+ the script passes on $only_script, which the page does not list;}${only_page:+ the page lists $only_page, which the script does not pass on;}"
	finish
fi
[ -n "${2:-}" ] || finish
readme=$(realpath -e "$2") || bail_out "no README at '$2'"

# Each item, as the source says it, in the rendered section.
for name in DIAGNOSTICS "EXIT STATUS"; do
	# Heads made of macros (Fl, Ar ...) are left out; an escaped word stays.
	mapfile -t said < <(items "$name" | grep -v '^\.' | grep -v '^[A-Z][a-z] ' | sed 's/\\&//g')
	[ "${#said[@]}" -gt 0 ] || bail_out "no items in the page's $name"
	text=$(section "$name" | tr '\n' ' ' | tr -s ' ')
	plan "${#said[@]}"
	for item in "${said[@]}"; do
		verdict "$name renders '$item'" "$(grep -qF -- "$(tr -s ' ' <<<"$item")" <<<"$text" || echo " it renders: $(section "$name" | grep -iF -- "${item:3:12}" | head -n 2)")"
	done
done

# The README's table of causes, row by row, in the same order: the pieces
# of each row's first cell on one rendered line, each row below the last.
# The table's rows: those under its head and the rule below it.
mapfile -t causes < <(sed -n '/^## When tarvel exits 1/,/^## /p' "$readme" | grep '^| ' | tail -n +2 | cut -d'|' -f2)
[ "${#causes[@]}" -gt 0 ] || bail_out "no table of causes in the README"
plan "${#causes[@]}"
diagnostics=$(section DIAGNOSTICS)
line=0
for cause in "${causes[@]}"; do
	mapfile -t pieces < <(quoted "$cause")
	found=$(awk -v from="$line" 'NR > from' <<<"$diagnostics" | while IFS= read -r rendered_line; do
		all=1
		for piece in "${pieces[@]}"; do [[ $rendered_line == *"$piece"* ]] || all=0; done
		[ "$all" = 1 ] && echo "$rendered_line" && break
	done)
	if [ -n "$found" ]; then
		line=$(grep -nxF -- "$found" <<<"$diagnostics" | head -n 1 | cut -d: -f1)
	fi
	verdict "DIAGNOSTICS has the README's row '${cause# }', in its order" "$([ -n "$found" ] || echo " no line with $(printf "'%s' " "${pieces[@]}") after line $line")"
done

# The examples, as a terminal shows them.
plan 3
verdict "the profile-nmi-off example renders as the README's first" \
	"$(shown EXAMPLES "$(doc_block "$readme" "Using it" 1 | head -n 1)")"
verdict "the job script renders as the README's" "$(shown EXAMPLES "$(doc_block "$readme" "Using it" 2)")"
verdict "the diagnosis renders as the README's" "$(shown DIAGNOSTICS "$(doc_block "$readme" "When tarvel exits 1" 1)")"
finish
