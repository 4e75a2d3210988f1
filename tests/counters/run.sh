#!/bin/bash
# SPDX-License-Identifier: MIT
# tarvel-counters as a user runs it: its command line, the watchdog's
# lines from stand-ins bind-mounted over the files under /proc/sys/kernel
# that it reads (in a private mount namespace), and the line and exit
# status for each way the kernel refuses to count, with perf_event_open
# made to fail so by a library loaded before libc.  What a real kernel
# counts is the kernel tests' to judge.
#
#   tests/counters/run.sh TARVEL_COUNTERS REFUSE_LIBRARY
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel-counters at '${1:-}'"
refuse=$(realpath -e "${2:-}") || bail_out "no refusing library at '${2:-}'"
enter_private_mounts "$0" "$@"
deadline
make_work

# errno NAME: its number (the same on x86-64 and arm64).
errno() {
	case $1 in
	EPERM) echo 1 ;; ENOENT) echo 2 ;; EACCES) echo 13 ;; EMFILE) echo 24 ;; ENOSYS) echo 38 ;;
	*) bail_out "no errno '$1' in the table of errno" ;;
	esac
}

# stand_in_at NAME TEXT MODE: for this row, /proc/sys/kernel/NAME reads
# TEXT (printf %b), its mode MODE.
stand_in_at() {
	local target=/proc/sys/kernel/$1 file=$work/$1
	printf '%b' "$2" >"$file" || bail_out "cannot write $file"
	must chmod "$3" "$file"
	bind_over "$file" "$target"
	at_row_end umount "$target"
}

watchdog='nmi_watchdog: 1 (mode 0644)\nwatchdog_cpumask: 0-3\n'
# name | nmi_watchdog (printf %b; empty: no number, as where there is no
# such file) and its mode | watchdog_cpumask | perf_event_paranoid | what perf_event_open fails with (- for as the
# kernel answers) | arguments | exit | stdout (printf %b) | stderr
cases=$(cat <<CASES
argument|1\n 644|0-3\n|2\n|-|x|2||usage: tarvel-counters
help|1\n 644|0-3\n|2\n|-|--help|2||usage: tarvel-counters
two-arguments|1\n 644|0-3\n|2\n|-|a b|2||usage: tarvel-counters
paranoid-3|1\n 644|0-3\n|3\n|EACCES||1|$watchdog|tarvel-counters: not permitted: kernel.perf_event_paranoid is 3; counting takes 2 or less, or root
paranoid-2-eperm|1\n 644|0-3\n|2\n|EPERM||1|$watchdog|tarvel-counters: not permitted: Operation not permitted (kernel.perf_event_paranoid is 2)
paranoid-minus-1-eacces|1\n 644|0-3\n|-1\n|EACCES||1|$watchdog|tarvel-counters: not permitted: Permission denied (kernel.perf_event_paranoid is -1)
unreadable-paranoid|1\n 644|0-3\n||EACCES||1|$watchdog|tarvel-counters: not permitted: Permission denied
no-counters|1\n 644|0-3\n|2\n|ENOENT||1|$watchdog|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
no-perf-events|1\n 644|0-3\n|2\n|ENOSYS||1|$watchdog|tarvel-counters: no hardware counters: the kernel counts no cycles events here (Function not implemented)
out-of-files|1\n 644|0-3\n|2\n|EMFILE||1|$watchdog|tarvel-counters: cannot count cycles events: Too many open files
watchdog-off-0444|0\n 444|0-3\n|2\n|ENOENT||1|nmi_watchdog: 0 (mode 0444)\nwatchdog_cpumask: 0-3\n|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
mask-list|2\n 644|0,2-3,5\n|2\n|ENOENT||1|nmi_watchdog: 2 (mode 0644)\nwatchdog_cpumask: 0,2-3,5\n|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
mask-empty|1\n 644|\n|2\n|ENOENT||1|nmi_watchdog: 1 (mode 0644)\nwatchdog_cpumask: none\n|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
mask-malformed|1\n 644|0-x\n|2\n|ENOENT||1|nmi_watchdog: 1 (mode 0644)\nwatchdog_cpumask: unreadable\n|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
no-watchdog| 644||2\n|ENOENT||1|nmi_watchdog: none\nwatchdog_cpumask: none\n|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
CASES
)
plan "$(rows "$cases")"
while IFS='|' read -r name watchdog_file cpumask paranoid refusal arguments exit out err; do
	problems=""
	stand_in_at nmi_watchdog "${watchdog_file% *}" "${watchdog_file##* }"
	stand_in_at watchdog_cpumask "$cpumask" 644
	stand_in_at perf_event_paranoid "$paranoid" 644
	environment=()
	[ "$refusal" = - ] || environment=(LD_PRELOAD="$refuse" TARVEL_PERF_ERRNO="$(errno "$refusal")")
	# shellcheck disable=SC2086 # the arguments, a word each
	env "${environment[@]}" "$tool" $arguments >"$work/out" 2>"$work/err"
	want exit "$?" "$exit"
	printf '%b' "$out" | cmp -s - "$work/out" || problems+=" stdout $(od -An -c "$work/out");"
	want stderr "$(cat "$work/err")" "$err"
	verdict "$name: exit $exit" "$problems"
	end_row
done < <(table "$cases")
finish
