#!/bin/bash
# SPDX-License-Identifier: MIT
# A manual page renders with no warning under groff, and mandoc's lint
# finds nothing down to matters of style.  Whether the pages it refers to
# are installed (or indexed) on this machine says nothing about this one.
# As it renders at 80 columns (groff, as man runs it), no line is wider;
# its header names its section's manual, not BSD, and its footer the
# version it describes.  With the README, the page (tarvel's) must say
# what its source says: each DIAGNOSTICS and EXIT STATUS item (a word that
# mdoc takes for a macro would be lost), the README's table of causes in
# its order, and its examples, byte for byte, as the README holds them.
# With --signals, the page's SIGNALS list (profile-nmi-off's) must be the
# script's own list, its signals= line: a signal in one alone fails.
#
#   tests/doc/manpage.sh PAGE [README | --signals SCRIPT]
set -u
export LC_ALL=C.UTF-8 # columns are characters
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
page=$(realpath -e "${1:-}") || bail_out "no manual page at '${1:-}'"
need_commands groff mandoc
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
# section NAME: the rendered section, blank lines and indents squeezed.
section() {
	awk -v want="$1" '/^[A-Z]/ { inside = $0 == want; next } inside' "$rendered" | tr -s ' '
}
# items NAME: the source's .It items of section NAME, as words: the head
# of each, or for a bare .It the line after it.
items() {
	awk -v want=".Sh $1" '/^\.Sh / { inside = $0 == want; next }
		inside && /^\.It$/ { bare = 1; next }
		inside && bare { bare = 0; print; next }
		inside && /^\.It / { sub(/^\.It /, ""); print }' "$page"
}
# literal_block N SECTION: the Nth literal block of a rendered SECTION,
# less its indent.
literal_block() {
	awk -v want="$2" -v n="$1" '/^[A-Z]/ { inside = $0 == want; next }
		inside && /^           / {
			if (!inblock) { seen++; inblock = 1; blanks = 0 }
			if (seen == n) { for (; blanks > 0; blanks--) print ""; print substr($0, 12) }
			next
		}
		inside && /^$/ { blanks++; next }
		inside { inblock = 0 }' "$rendered"
}
plan 3
wide=$(while IFS= read -r text; do [ "${#text}" -le 80 ] || echo "$text"; done <"$rendered" | head -n 3)
verdict "no rendered line is wider than 80 columns" "${wide:+ $wide}"
head_line=$(head -n 1 "$rendered") foot_line=$(tail -n 1 "$rendered")
manual="System Manager's Manual"
grep -q '^\.Dt [A-Z-]* 1 URM$' "$page" && manual="User's Reference Manual"
verdict "the header names no BSD: $head_line" "$(lacks "$head_line" 'BSD' && has "$head_line" "$manual" || echo " it reads so")"
verdict "the footer names the version: $foot_line" \
	"$(has "$foot_line" '^tarvel [0-9]+\.[0-9]+\.[0-9]+ .* tarvel [0-9]+\.[0-9]+\.[0-9]+$' || echo " it reads so")"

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
	"$(diff <(doc_block "$readme" "Using it" 1 | head -n 1) <(literal_block 1 EXAMPLES) | head -n 6 | tr '\n' '|')"
verdict "the job script renders as the README's" \
	"$(diff <(doc_block "$readme" "Using it" 2 | expand) <(literal_block 2 EXAMPLES) | head -n 6 | tr '\n' '|')"
verdict "the diagnosis renders as the README's" \
	"$(diff <(doc_block "$readme" "When tarvel exits 1" 1 | expand) <(literal_block 1 DIAGNOSTICS) | head -n 6 | tr '\n' '|')"
finish
