#!/bin/bash
# SPDX-License-Identifier: MIT
# The built binary against the real path: in a private mount namespace, a
# stand-in (a file, a read-only one, a FIFO answering like the kernel, or
# none at all) is mounted over /proc/sys/kernel/nmi_watchdog, so the
# machine's own tunable is never touched.  Exits 77 (skipped) where no such
# namespace can be made.
#
#   tests/e2e/run.sh TARVEL
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
enter_private_mounts "$0" "$@"
need_commands mkfifo timeout od cmp
deadline
make_work

# check NAME FIELD=VALUE...: the run's exit status (exit=, wanted; got=,
# the run's), its exact standard output (out=, empty by default), that
# standard error is empty, and where given the tunable's bytes afterwards
# (after=, wanted; now=, seen); problems= adds what the caller found.
check() {
	local name=$1 exit="" got="" out="" after="" now="" problems=""
	local "${@:2}"
	want exit "$got" "$exit"
	printf '%s' "$out" | cmp -s - "$work/out" || problems+=" stdout $(od -An -c "$work/out");"
	[ -s "$work/err" ] && problems+=" stderr $(od -An -c "$work/err");"
	want "the tunable" "$now" "$after"
	verdict "$name" "$problems"
}

run() {
	"$tool" "$@" >"$work/out" 2>"$work/err"
}

# ---- An ordinary file standing in for the tunable ---------------------
# before (printf %b) | exit | stdout | bytes after (as od -c) | arguments
file_cases=$(cat <<'CASES'
1\n|0|-|0|-nmi 0
0\n|0|-|0|-nmi 0
0\n|0|-|1|-nmi 1
0\n|0|-|2|-NMI 2
10\n|0|-|0|-nmi 0
0\n|0|-|2|-nmi 2x
1\n|0|-|0|-nmi 0x1
0\n|0|-|1|-nmi +1
0\n|0|-|1|-nmi ' 1'
0\n|0|-|2|-nmi 002
2\n|0|-|0|-NMI 1 -nmi 0
0\n|0|-|1|-nmi 2 -NMI 1
empty|1|-||-nmi 0
abc|1|-|a b c|-nmi 0
4294967296\n|1|-|4 2 9 4 9 6 7 2 9 6 \n|-nmi 0
1\n|1|usage|1 \n|
1\n|1|usage|1 \n|-nmi
1\n|1|usage|1 \n|-nmi 0 extra
1\n|1|usage|1 \n|-nmi 0 -nmi 1 -nmi
1\n|1|usage|1 \n|-nmi 0 -nmi 1 -nmi 2
1\n|1|usage|1 \n|-Nmi 0
1\n|1|usage|1 \n|--nmi 0
1\n|1|usage|1 \n|nmi 0
1\n|1|usage|1 \n|-nmi0
1\n|1|usage|1 \n|-nmi0 0
1\n|1|usage|1 \n|-nmi 3
1\n|1|usage|1 \n|-nmi -1
1\n|1|usage|1 \n|-nmi abc
1\n|1|usage|1 \n|-nmi ''
1\n|1|usage|1 \n|-nmi 0 -nmi 9
1\n|1|usage|1 \n|-nmi 9 -nmi 0
1\n|1|usage|1 \n|-Nmi 1 -nmi 0
1\n|1|usage|1 \n|-nmi 1 bogus 0
1\n|1|usage|1 \n|-nmi 4294967296
1\n|1|usage|1 \n|-nmi 4294967298
1\n|1|usage|1 \n|-nmi -4294967295
CASES
)
plan "$(rows "$file_cases")"
stand_in writable '1\n'
file=$stand_in_file
while IFS='|' read -r before want_exit want_out want_after args; do
	[ "$before" = "empty" ] && before=""
	eval "set -- $args"
	printf '%b' "$before" >"$file"
	run "$@"
	got=$?
	[ "$want_out" = usage ] && out=$usage_text || out=""
	check "file '$before', tarvel $args" exit="$want_exit" got="$got" out="$out" after="$want_after" now="$(file_bytes "$file")"
done < <(table "$file_cases")

# ---- A tunable that cannot be opened for writing ----------------------
# Mode 0444 is how the kernel shows a tunable it lets nobody write; a
# read-only mount is a container's /proc/sys.  Refused at the open, both
# give 1, even where the tunable already holds the value.
plan 4
for kind in mode-0444 read-only; do
	stand_in "$kind" '1\n'
	for value in 0 1; do
		printf '1\n' >"$file"
		run -nmi "$value"
		check "$kind tunable holding 1, tarvel -nmi $value" exit=1 got=$? after='1 \n' now="$(file_bytes "$file")"
	done
done

# ---- A FIFO answering like the kernel ----------------------------------
# It hands out a value, takes the written text, then reports a value of its
# own choosing, as a kernel that refused or changed the write would.
stand_in kept-old ""
# before | asked | reported after | exit
fifo_cases=$(cat <<'CASES'
1 0 0 0
1 0 1 1
0 0 0 0
0 2 1 1
1 0 4294967296 1
CASES
)
plan "$(rows "$fifo_cases")"
while read -r before value after want_exit; do
	serve_fifo "$file" "$work" 8 "r:$before\n" w "r:$after\n"
	timeout 5 "$tool" -nmi "$value" >"$work/out" 2>"$work/err"
	got=$?
	fifo_served
	check "FIFO answering $before, asked $value, reports $after" exit="$want_exit" got="$got" \
		after="$value" now="$(cat "$work/written")" problems="$fifo_problem"
done < <(table "$fifo_cases")

# Nobody serves the FIFO now, so any open of the tunable blocks: a malformed
# command line must end at once with the usage text.
unserved_cases=$(cat <<'CASES'
-nmi
-nmi 0 -nmi 9
-nmi 1 bogus 0
-NMI 3
CASES
)
# ...and so must no arguments at all, the first case.
plan $(($(rows "$unserved_cases") + 2))
timeout 5 "$tool" >"$work/out" 2>"$work/err"
check "unserved FIFO, tarvel" exit=1 got=$? out="$usage_text"
while read -r args; do
	eval "set -- $args"
	timeout 5 "$tool" "$@" >"$work/out" 2>"$work/err"
	check "unserved FIFO, tarvel $args" exit=1 got=$? out="$usage_text"
done < <(table "$unserved_cases")
# ...and the same FIFO does catch an open.
timeout 1 "$tool" -nmi 0 >"$work/out" 2>"$work/err"
check "unserved FIFO, tarvel -nmi 0 blocks in the open" exit=124 got=$?

# ---- No tunable at all ---------------------------------------------------
plan 1
stand_in missing ""
run -nmi 0
check "missing tunable, tarvel -nmi 0" exit=1 got=$? after=absent now="$([ -e "$tunable" ] && echo present || echo absent)"
remove_stand_in

finish
