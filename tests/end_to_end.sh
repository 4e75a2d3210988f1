#!/bin/bash
# SPDX-License-Identifier: MIT
# The built binary against the real path: in a private mount namespace, a
# test file (or a FIFO) is bind-mounted over /proc/sys/kernel/nmi_watchdog,
# so the machine's own tunable is never touched.  Exits 77 (skipped) where
# no such namespace can be made.
set -u
tool=$(realpath "$1")
tunable=/proc/sys/kernel/nmi_watchdog
. "$(dirname "$(realpath "$0")")/functions.sh"
enter_private_mounts "$0" "$@"
need_commands mkfifo timeout od

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/nmi_watchdog
fifo=$work/fifo
: >"$file"
mkfifo "$fifo"
bind_over "$file" "$tunable"

usage=$'Usage: tarvel -nmi 0 \n\n'

# check NAME WANT_EXIT WANT_STDOUT WANT_AFTER GOT_EXIT [GOT_AFTER]: compares
# the run's exit status, exact standard output, empty standard error and,
# where given, the tunable's bytes afterwards.
check() {
	local name=$1 want_exit=$2 want_out=$3 want_after=$4 got_exit=$5
	local problems=""
	[ "$got_exit" = "$want_exit" ] || problems+=" exit $got_exit, not $want_exit;"
	printf '%s' "$want_out" | cmp -s - "$work/out" || problems+=" stdout $(od -An -c "$work/out");"
	[ -s "$work/err" ] && problems+=" stderr $(od -An -c "$work/err");"
	if [ "$#" -ge 6 ]; then
		[ "$6" = "$want_after" ] || problems+=" tunable now '$6', not '$want_after';"
	fi
	verdict "$name" "$problems"
}

run() {
	"$tool" "$@" >"$work/out" 2>"$work/err"
}

# ---- An ordinary file standing in for the tunable ---------------------
# before (printf %b) | exit | stdout | bytes after (as od -c) | arguments
while IFS='|' read -r before want_exit want_out want_after args; do
	[ -z "$before" ] || [ "${before:0:1}" = "#" ] && continue
	[ "$before" = "empty" ] && before=""
	eval "set -- $args"
	printf '%b' "$before" >"$file"
	run "$@"
	got=$?
	[ "$want_out" = usage ] && out=$usage || out=""
	check "file '$before', tarvel $args" "$want_exit" "$out" "$want_after" "$got" "$(file_bytes "$file")"
done <<'CASES'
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

# ---- A tunable that cannot be opened for writing ----------------------
mount -o remount,bind,ro "$tunable"
for value in 0 1; do
	printf '1\n' >"$file"
	run -nmi "$value"
	check "read-only tunable, tarvel -nmi $value" 1 "" "1 \n" $? "$(file_bytes "$file")"
done
mount -o remount,bind,rw "$tunable"

# ---- A FIFO answering like the kernel ----------------------------------
# It hands out a value, takes the written text, then reports a value of its
# own choosing, as a kernel that refused or changed the write would.
umount "$tunable"
mount --bind "$fifo" "$tunable"
while read -r before value after want_exit; do
	{
		printf '%s\n' "$before" >"$fifo"
		cat "$fifo" >"$work/written"
		printf '%s\n' "$after" >"$fifo"
	} &
	kernel=$!
	timeout 10 "$tool" -nmi "$value" >"$work/out" 2>"$work/err"
	got=$?
	kill "$kernel" 2>/dev/null
	wait "$kernel" 2>/dev/null
	check "kernel $before, asked $value, reports $after" "$want_exit" "" "$value" "$got" "$(cat "$work/written")"
done <<'CASES'
1 0 0 0
1 0 1 1
0 0 0 0
0 2 1 1
1 0 4294967296 1
CASES

# Nobody serves the FIFO now, so any open of the tunable blocks: a malformed
# command line must end at once with the usage text.
while read -r args; do
	eval "set -- $args"
	timeout 5 "$tool" "$@" >"$work/out" 2>"$work/err"
	check "unserved FIFO, tarvel $args" 1 "$usage" "" $?
done <<'CASES'

-nmi
-nmi 0 -nmi 9
-nmi 1 bogus 0
-NMI 3
CASES
# ...and the same FIFO does catch an open.
timeout 1 "$tool" -nmi 0 >"$work/out" 2>"$work/err"
check "unserved FIFO, tarvel -nmi 0 blocks in the open" 124 "" "" $?

# ---- No tunable at all ---------------------------------------------------
umount "$tunable"
# Read-only, as procfs is: nothing can create the file by opening it.
mount -t tmpfs -o ro tmpfs "$(dirname "$tunable")"
run -nmi 0
check "missing tunable, tarvel -nmi 0" 1 "" "absent" $? "$([ -e "$tunable" ] && echo present || echo absent)"
umount "$(dirname "$tunable")"

finish
