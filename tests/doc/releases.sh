#!/bin/bash
# SPDX-License-Identifier: MIT
# The documents' per-release statements held against the table of
# releases (tests/kernel/releases), which the kernel tests hold against the
# kernels themselves.  In each document's part of the table below, every
# passage (a list item, a table row, a paragraph, a comment) is cut into
# clauses (at "; " and at the end of a sentence); a clause that names a
# range of releases ("up to 6.4", "6.5 to 6.18", "6.19 and later", "from
# 6.19"), or follows one in its passage, speaks of the table's rows with
# no detector of that range: of the one built with none where it says
# "built with no" or "built without", else of the others.  What it states
# of them must be theirs: the mode ("mode 444", "Mode 0644"), errno 524 or
# a tunable that cannot be opened for writing, "tarvel -nmi V exits E",
# "every run exits 1".  A range that no row has fails, and so does a row
# the document must state and no clause states with its mode.
#
#   tests/doc/releases.sh SOURCE BUILD
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
source_tree=$(realpath -e "${1:-}") || bail_out "no source tree at '${1:-}'"
build=$(realpath -e "${2:-}") || bail_out "no build tree at '${2:-}'"
need_commands mandoc
releases=$source_tree/tests/kernel/releases
[ -r "$releases" ] || bail_out "no table of releases at $releases"

# The documents: the file (in the build tree where it is made there) |
# its part (a heading of a Markdown file, a section of a page, "comments"
# for every comment of a file) | the rows of the table of releases it
# states (none: every row without a detector) | what that part is
documents=$(cat <<'DOCUMENTS'
README.md|Do I need it?|none|what the kernel's settings tell
README.md|When tarvel exits 1|none|the causes of an exit 1
README.md|Slurm|none-6.1 none-7|why the scripts ask the kernel
build:cli/tarvel.8|DIAGNOSTICS|none|tarvel(8)'s causes of an exit 1
build:cli/tarvel.8|BUGS|none|tarvel(8)'s releases
systemd/tarvel@.service.in|comments|none|the unit's condition
build:counters/tarvel-counters.1|OUTPUT|none-6.12 none-built-6.1|tarvel-counters(1)'s mode of the tunable
tests/README.md|What each test proves|none|the kernel tests' summary
DOCUMENTS
)

declare -A range_of=() built_of=() mode_of=() writes_of=() exits_of=()
names=()
while IFS='|' read -r name detector range built mode writes exits _; do
	[ "$detector" = none ] || continue
	names+=("$name")
	range_of[$name]=$range built_of[$name]=$built mode_of[$name]=$mode
	writes_of[$name]=$writes exits_of[$name]=$exits
done < <(rows_in "$(cat "$releases")")
[ "${#names[@]}" -gt 0 ] || bail_out "no row without a detector in $releases"

# part_text FILE PART: the part as a reader sees it, a passage a line.
part_text() {
	case $1:$2 in
	*.md:*)
		awk -v want="$2" '
			/^#+ / { h = $0; sub(/^#+ /, "", h); inside = h == want; next }
			!inside { next }
			/^```/ { fence = !fence; next }
			fence || (p == "" && /^    [^ -]/) { next }
			/^[ \t]*$/ { if (p != "") print p; p = ""; next }
			/^ *(- |\| )/ { if (p != "") print p; p = $0; next }
			{ p = p " " $0 }
			END { if (p != "") print p }' "$1" | sed 's/[`*]//g'
		;;
	*:comments) awk '/^# / { sub(/^# /, ""); p = p " " $0; next } { if (p != "") print p; p = "" }
			END { if (p != "") print p }' "$1" ;;
	*)
		mandoc -Tascii -O width=1000 "$1" | sed 's/.\x08//g' |
			awk -v want="$2" '/^[A-Z]/ { inside = $0 == want; next }
				!inside { next }
				/^[ \t]*$/ { if (p != "") print p; p = ""; next }
				{ p = p " " $0 }
				END { if (p != "") print p }'
		;;
	esac | tr -s ' \t' ' '
}

# sentences: each passage (a line of standard input) cut into sentences
# (apart by a record separator) and those into clauses (by a tab).
sentences() {
	sed -E 's/; /\t/g; s/\. ([A-Z])/.\x1e\1/g'
}

# Releases are X.Y: "4.6 to 9.8 s" is no range of them.
range_pattern='(up to [0-9]+\.[0-9]+|(from )?[0-9]+\.[0-9]+ to [0-9]+\.[0-9]+|(from )?[0-9]+\.[0-9]+ and later|from [0-9]+\.[0-9]+)(?![0-9.]| ?s\b)'
# ranges_in CLAUSE: the ranges it names, as the table writes them, a line each.
ranges_in() {
	grep -oiP "$range_pattern" <<<"$1" | tr 'UF' 'uf' | sed -E 's/^from ([0-9.]+ to )/\1/; s/^from ([0-9.]+)$/\1 and later/; s/^from //'
}

# rows_of RANGE CLAUSE: the rows without a detector of RANGE that CLAUSE
# speaks of.
rows_of() {
	local name built=yes found=()
	has "$2" 'built with no|built without' && built=no
	for name in "${names[@]}"; do
		[ "${range_of[$name]}" = "$1" ] && found+=("$name")
	done
	[ "${#found[@]}" -gt 1 ] || { printf '%s\n' "${found[@]}"; return; }
	for name in "${found[@]}"; do
		[ "${built_of[$name]}" = "$built" ] && echo "$name"
	done
}

# judge_clause CLAUSE ROWS...: adds to $problems what CLAUSE states of the
# ROWS that is not theirs; adds the rows whose mode it states to $stated.
judge_clause() {
	local clause=$1 name modes wanted value status
	shift
	modes=$(grep -oE '[Mm]ode[ :(]+0?[0-7]{3}' <<<"$clause" | grep -oE '[0-7]{3}$' | sort -u | paste -sd ' ')
	wanted=$(for name; do echo "${mode_of[$name]}"; done | sort -u | paste -sd ' ')
	if [ -n "$modes" ]; then
		[ "$modes" = "$wanted" ] && stated+=" $* " || problems+=" '$clause' states mode $modes of $*, whose mode is $wanted;"
	fi
	for name; do
		if has "$clause" 'errno 524|ENOTSUPP'; then
			[[ ${writes_of[$name]} == "write 524,write 524,write 524" ]] || problems+=" '$clause': $name refuses no write with errno 524;"
		fi
		if has "$clause" 'cannot be opened for writing|open for writing fails|refusing to open'; then
			[[ ${writes_of[$name]} == "open 13,"* ]] || problems+=" '$clause': $name opens for writing;"
		fi
		if has "$clause" 'every run exits 1'; then
			[ "${exits_of[$name]}" = 1,1,1 ] || problems+=" '$clause': $name's runs exit ${exits_of[$name]};"
		fi
		while read -r value status; do
			IFS=, read -ra exits <<<"${exits_of[$name]}"
			[ "${exits[$value]}" = "$status" ] || problems+=" '$clause': tarvel -nmi $value exits ${exits[$value]} on $name;"
		done < <(grep -oE "tarvel -nmi [012]'? exits [01]" <<<"$clause" | sed -E "s/tarvel -nmi ([012])'? exits ([01])/\1 \2/")
	done
}

# judge_part TEXT: judges every clause of the part TEXT; sets $stated.  A
# clause speaks of the ranges it names, or else of those its sentence
# named before it; where the passage begins with a range (the head of a
# list item), of that range.
judge_part() {
	local passage sentence clause range head current
	stated=''
	while IFS= read -r passage; do
		head=$(sed -E 's/^ ?(- |\| )?//' <<<"$passage" | grep -oiP "^($range_pattern)" >/dev/null && ranges_in "$passage" | head -n 1)
		IFS=$'\x1e' read -ra sentences_of <<<"$passage"
		for sentence in "${sentences_of[@]}"; do
			current=$head
			IFS=$'\t' read -ra parts <<<"$sentence"
			for clause in "${parts[@]}"; do
				range=$(ranges_in "$clause")
				[ -z "$range" ] || current=$range
				[ -z "$current" ] || judge_ranges "$clause" "$current"
			done
		done
	done < <(sentences <<<"$1")
}

# judge_ranges CLAUSE RANGES: judges CLAUSE as speaking of RANGES (a line each).
judge_ranges() {
	local range rows=''
	while IFS= read -r range; do
		[ -n "$(rows_of "$range" "$1")" ] || problems+=" '$1' names the releases '$range', which no row of the table has;"
		rows+=" $(rows_of "$range" "$1" | paste -sd ' ')"
	done <<<"$2"
	# shellcheck disable=SC2086 # the rows' names, a word each
	judge_clause "$1" $rows
}

plan "$(rows "$documents")"
while IFS='|' read -r file part must about; do
	case $file in
	build:*) path=$build/${file#build:} ;;
	*) path=$source_tree/$file ;;
	esac
	[ -r "$path" ] || bail_out "no $path (build the tree first)"
	text=$(part_text "$path" "$part")
	[ -n "$text" ] || bail_out "no part '$part' in $path"
	problems=''
	judge_part "$text"
	[ "$must" = none ] && must="${names[*]}"
	for name in $must; do
		[[ $stated == *" $name "* ]] || problems+=" no clause states the mode of $name (${range_of[$name]}, mode ${mode_of[$name]});"
	done
	verdict "${file#build:}, $part ($about): as the table of releases says of $must" "$problems"
done < <(table "$documents")
finish
