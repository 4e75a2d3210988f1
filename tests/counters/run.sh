#!/bin/bash
# SPDX-License-Identifier: MIT
# tarvel-counters as a user runs it: its command line, the watchdog's
# lines from stand-ins bind-mounted over the files under /proc/sys/kernel
# that it reads, its CPUs and units from a stand-in sysfs bound over /sys
# (in a private mount namespace), and what it prints and its exit status
# for each way the kernel answers, with perf_event_open standing in by a
# library loaded before libc: refusing, or counting on a unit with so many
# counters free, a descriptor an event.  The samples of its output in the
# README and its manual page are rows: what the program prints for their
# stand-ins must be the sample, byte for byte.  What a real kernel counts
# is the kernel tests' to judge.
#
#   tests/counters/run.sh TARVEL_COUNTERS PERF_STANDIN SOURCE
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel-counters at '${1:-}'"
standin=$(realpath -e "${2:-}") || bail_out "no perf stand-in library at '${2:-}'"
readme=$(realpath -e "${3:-}/README.md") || bail_out "no README.md in '${3:-}'"
page=$(realpath -e "${3:-}/counters/tarvel-counters.1.in") || bail_out "no manual page in '${3:-}'"
# A build root may have no /sys at all (a bare chroot): nothing to bind
# the stand-in over, and no folder of the machine's to make.
[ -d /sys ] || skip "no /sys here to bind a stand-in sysfs over (a build root without one)"
[ -d /proc/sys/kernel ] || skip "no /proc/sys/kernel here to bind the stand-ins over"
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

# sysfs_at ONLINE UNIT[=CPUS]...: for this row, /sys is a tree of the
# test's own: ONLINE CPUs, and a unit for each UNIT, its type from 8 on,
# its cpus file CPUS (none without =CPUS, as the unit "cpu" of x86 has).
sysfs_at() {
	local root=$work/sys.$row online=$1 unit type=8
	shift
	must mkdir -p "$root/devices/system/cpu" "$root/bus/event_source/devices"
	echo "$online" >"$root/devices/system/cpu/online" || bail_out "cannot write the stand-in sysfs"
	for unit in "$@"; do
		must mkdir "$root/bus/event_source/devices/${unit%%=*}"
		echo $((type++)) >"$root/bus/event_source/devices/${unit%%=*}/type" || bail_out "cannot write the stand-in sysfs"
		[ "$unit" = "${unit#*=}" ] || echo "${unit#*=}" >"$root/bus/event_source/devices/${unit%%=*}/cpus" ||
			bail_out "cannot write the stand-in sysfs"
	done
	bind_over "$root" /sys
	at_row_end umount /sys
}

# The samples, as the documents hold them.
doc_block "$readme" "Do I need it?" 2 >"$work/sample.README"
doc_block "$page" OUTPUT 1 >"$work/sample.page"
for document in README page; do
	grep -q '^CPUs ' "$work/sample.$document" || bail_out "no sample output of tarvel-counters in the $document"
done

watchdog='nmi_watchdog: 1 (mode 0644)\nwatchdog_cpumask: 0-3\n'
# name | nmi_watchdog (printf %b; empty: no number, as where there is no
# such file) and its mode | watchdog_cpumask | perf_event_paranoid | sysfs
# (the online CPUs, then the units: sysfs_at) | perf_event_open: an errno
# every open fails with, CYCLES,GENERAL counters free (- for a unit that
# does not count it), or - for no stand-in | the descriptors it may have
# open (ulimit -n; - as it is) | arguments | exit | stdout (printf %b; @
# and a document: that document's sample) | stderr
cases=$(cat <<CASES
argument|1\n 644|0-3\n|2\n|0-3 cpu|-|-|x|2||usage: tarvel-counters
help|1\n 644|0-3\n|2\n|0-3 cpu|-|-|--help|2||usage: tarvel-counters
two-arguments|1\n 644|0-3\n|2\n|0-3 cpu|-|-|a b|2||usage: tarvel-counters
paranoid-3|1\n 644|0-3\n|3\n|0-3 cpu|EACCES|-||1|$watchdog|tarvel-counters: not permitted: kernel.perf_event_paranoid is 3; counting takes 2 or less, or root
paranoid-2-eperm|1\n 644|0-3\n|2\n|0-3 cpu|EPERM|-||1|$watchdog|tarvel-counters: not permitted: Operation not permitted (kernel.perf_event_paranoid is 2)
paranoid-minus-1-eacces|1\n 644|0-3\n|-1\n|0-3 cpu|EACCES|-||1|$watchdog|tarvel-counters: not permitted: Permission denied (kernel.perf_event_paranoid is -1)
unreadable-paranoid|1\n 644|0-3\n||0-3 cpu|EACCES|-||1|$watchdog|tarvel-counters: not permitted: Permission denied
no-counters|1\n 644|0-3\n|2\n|0-3 cpu|ENOENT|-||1|$watchdog|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
no-perf-events|1\n 644|0-3\n|2\n|0-3 cpu|ENOSYS|-||1|$watchdog|tarvel-counters: no hardware counters: the kernel counts no cycles events here (Function not implemented)
out-of-files|1\n 644|0-3\n|2\n|0-3 cpu|EMFILE|-||1|$watchdog|tarvel-counters: cannot count events: Too many open files
watchdog-off-0444|0\n 444|0-3\n|2\n|0-3 cpu|ENOENT|-||1|nmi_watchdog: 0 (mode 0444)\nwatchdog_cpumask: 0-3\n|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
mask-list|2\n 644|0,2-3,5\n|2\n|0-3 cpu|ENOENT|-||1|nmi_watchdog: 2 (mode 0644)\nwatchdog_cpumask: 0,2-3,5\n|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
mask-empty|1\n 644|\n|2\n|0-3 cpu|ENOENT|-||1|nmi_watchdog: 1 (mode 0644)\nwatchdog_cpumask: none\n|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
mask-malformed|1\n 644|0-x\n|2\n|0-3 cpu|ENOENT|-||1|nmi_watchdog: 1 (mode 0644)\nwatchdog_cpumask: unreadable\n|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
no-watchdog| 644||2\n|0-3 cpu|ENOENT|-||1|nmi_watchdog: none\nwatchdog_cpumask: none\n|tarvel-counters: no hardware counters: the kernel counts no cycles events here (No such file or directory)
# The samples: arm64 under QEMU, the perf detector on, then off.
sample-README|1\n 644|0-1\n|2\n|0-1 armv8_pmuv3=0-1|6,-|-||0|@README|
sample-page|1\n 644|0-1\n|2\n|0-1 armv8_pmuv3=0-1|6,-|-||0|@page|
watchdog-off|0\n 644|0-1\n|2\n|0-1 armv8_pmuv3=0-1|7,-|-||0|nmi_watchdog: 0 (mode 0644)\nwatchdog_cpumask: 0-1\nCPUs 0-1 (armv8_pmuv3), cycles 7, branch-instructions -\n|
two-kinds-of-cores|1\n 644|0-3\n|2\n|0-3 cpu_core=0-1 cpu_atom=2-3|6,4|-||0|${watchdog}CPUs 0-1 (cpu_core), cycles 6, branch-instructions 4\nCPUs 2-3 (cpu_atom), cycles 6, branch-instructions 4\n|
no-bound|1\n 644|0-3\n|2\n|0-3 cpu|64,64|-||0|${watchdog}CPUs 0-3 (cpu), cycles 64+, branch-instructions 64+\n|
cpus-without-a-unit|1\n 644|0-3\n|2\n|0-3 armv8_pmuv3=0-1|6,-|-||1|${watchdog}CPUs 0-1 (armv8_pmuv3), cycles 6, branch-instructions -\n|tarvel-counters: CPUs 2-3 not measured: No such file or directory
# Descriptors short: 4 free of the 6 events a CPU counts at once.
descriptors-short|1\n 644|0-3\n|2\n|0-3 cpu|6,6|7||1|$watchdog|tarvel-counters: cannot count events: Too many open files
CASES
)
plan "$(rows "$cases")"
row=0
while IFS='|' read -r name watchdog_file cpumask paranoid sysfs perf descriptors arguments exit out err; do
	row=$((row + 1)) problems=""
	stand_in_at nmi_watchdog "${watchdog_file% *}" "${watchdog_file##* }"
	stand_in_at watchdog_cpumask "$cpumask" 644
	stand_in_at perf_event_paranoid "$paranoid" 644
	# shellcheck disable=SC2086 # the CPUs, then a word a unit
	sysfs_at $sysfs
	environment=()
	case $perf in
	-) ;;
	[0-9-]*,*) environment=(LD_PRELOAD="$standin" TARVEL_PERF_COUNTERS="$perf") ;;
	*) environment=(LD_PRELOAD="$standin" TARVEL_PERF_ERRNO="$(errno "$perf")") ;;
	esac
	case $out in
	@*) cp "$work/sample.${out#@}" "$work/wanted" || bail_out "no sample of the ${out#@}" ;;
	*) printf '%b' "$out" >"$work/wanted" ;;
	esac
	# shellcheck disable=SC2086 # the arguments, a word each
	(
		[ "$descriptors" = - ] || ulimit -n "$descriptors" || exit 125
		exec env "${environment[@]}" "$tool" $arguments
	) >"$work/out" 2>"$work/err"
	want exit "$?" "$exit"
	want_same stdout "$work/out" "$work/wanted"
	want stderr "$(cat "$work/err")" "$err"
	verdict "$name: exit $exit" "$problems"
	end_row
done < <(table "$cases")
finish
