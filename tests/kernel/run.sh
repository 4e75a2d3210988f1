#!/bin/bash
# SPDX-License-Identifier: MIT
# The built binary against a real Linux kernel: boots the kernel asked for,
# a row of tests/kernel/kernels, under QEMU (software emulation, two CPUs) with a
# small initramfs holding busybox, tarvel and its libraries, lets init.sh
# run the cases against the kernel's own tunable, and judges the reports
# here by what that kernel then reports.  On arm64, whose emulation has
# performance counters, it also runs the counter round (counter-steps) and
# judges whether the counters perf gets follow what tarvel reported.  Exits
# 77 (skipped) where QEMU, busybox, cpio, the kernel image, the mirror, the
# build tools or the arm64 build are absent.
#
#   tests/kernel/run.sh KERNEL TARVEL CACHE [COUNTER_PROBE]
#     KERNEL: a name of the table tests/kernel/kernels; an arm64 kernel
#     takes the arm64 build of tarvel and the counter probe
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
. "$here/guest.bash"
cache=${3:?the kernel cache folder}
deadline
must mkdir -p "$cache"
cache=$(realpath "$cache")
kernel_row "${1:-}"
probe=-
if [ "$kernel_arch" != amd64 ]; then
	if [ ! -x "${2:-}" ] || [ ! -x "${4:-}" ]; then
		skip "no $kernel_arch build of tarvel and the counter probe (package g++-aarch64-linux-gnu)"
	fi
	probe=$(realpath "$4")
fi
tool=$(realpath -e "${2:-}") || bail_out "no tarvel binary at '${2:-}'"
need_commands cpio
guest_tools "$cache"
kernel_fetch "$cache"

make_work
make_initramfs "$work" "$tool" "$probe"
echo "# booting $kernel_about under QEMU (TCG, $kernel_arch)"
started=$SECONDS
boot_guest "$work" "$kernel_image" "$kernel_append"
echo "# the guest ran for $((SECONDS - started)) s"
cases=$(cat "$here/cases")
plan $(($(rows "$cases") + 1))

# in_mask CPU LIST: whether CPU is in a CPU list such as 0-1 or 0,2-3.
in_mask() {
	local part
	for part in ${2//,/ }; do
		[ "$1" -ge "${part%-*}" ] && [ "$1" -le "${part#*-}" ] && return 0
	done
	return 1
}

# judge_status REQUEST STATUS AFTER: what tarvel promises: exit 0 only
# where the kernel now reports the value asked for, and exit 1 otherwise,
# unless the tunable cannot be opened for writing at all (then always 1).
judge_status() {
	if [ "$2" = 0 ]; then
		[ "$3" = "$1" ] || echo " exit 0, though the kernel reports $3;"
		[ "$writable" = 1 ] || echo " exit 0 on a tunable that cannot be written;"
	elif [ "$2" = 1 ]; then
		[ "$3" != "$1" ] || [ "$writable" = 0 ] || echo " exit 1, though the kernel reports $1;"
	else
		echo " exit $2;"
	fi
}

# judge_counters: after each step of the counter round, on each CPU, perf
# must get every counter but the one a perf detector holds where it runs:
# where the kernel reports the watchdog on and watches that CPU.
judge_counters() {
	local steps counters step request status after mask n cpu full error group holds want_group problems
	steps=$(cat "$here/counter-steps")
	IFS='|' read -r _ counters < <(grep '^pmu|' "$work/report")
	plan $((1 + 2 * $(rows "$steps")))
	verdict "$kernel_name: the kernel found performance counters at boot ($counters)" "$([ "${counters:-0}" -gt 0 ] || echo " none")"
	while IFS='|' read -r _ step request status after mask n cpu full error group; do
		holds=0
		[ "$kernel_detector" = perf ] && [ "$after" = 1 ] && in_mask "$cpu" "$mask" && holds=1
		want_group=full
		[ "$holds" = 0 ] || want_group=error
		problems=$(judge_status "$request" "$status" "$after")
		[ "$full" = $((n - holds)) ] || problems+=" $full count fully;"
		want "events that cannot get a counter" "$error" "$holds"
		want "a group of $n:" "$group" "$want_group"
		echo "# counters: $kernel_name, $step: tarvel -nmi $request exit $status, reports $after, watched CPUs $mask;" \
			"CPU $cpu: $full of $n pinned events count fully, $error cannot get a counter, a group of $n: $group"
		verdict "$kernel_name: $step, CPU $cpu: $((n - holds)) of $n events count" "$problems"
	done < <(grep '^counters|' "$work/report")
}

usage_hex=$(printf '%s' "$usage_text" | od -An -tx1 | tr -d ' \n')
IFS='|' read -r _ release initial writable mode missing < <(grep '^kernel|' "$work/report")
echo "# kernel $release: tunable holds $initial, mode $mode, opens for writing: $writable, detector missing: $missing"

took_change=0
while IFS='|' read -r _ name case_class request before after status out err; do
	problems=""
	[ -z "$err" ] || problems+=" stderr $err;"
	case $case_class in
	malformed | unprivileged)
		[ "$status" = 1 ] || problems+=" exit $status, not 1;"
		want "tunable" "$after" "$before"
		want_out=""
		[ "$case_class" = malformed ] && want_out=$usage_hex
		want "stdout" "$out" "$want_out"
		;;
	*)
		problems+=$(judge_status "$request" "$status" "$after")
		[ -z "$out" ] || problems+=" stdout $out;"
		[ "$status" = 0 ] && [ "$before" != "$after" ] && took_change=1
		;;
	esac
	verdict "$kernel_name: $name (kernel had $before, asked $request, reports $after, exit $status)" "$problems"
done < <(grep '^case|' "$work/report")

ran=$(grep -c '^case|' "$work/report")
verdict "$kernel_name: guest ran all $(rows "$cases") cases" "$([ "$ran" = "$(rows "$cases")" ] && grep -qx "done" "$work/report" || echo " only $ran")"
if [ "$kernel_detector" != none ]; then
	plan 2
	verdict "$kernel_name: the kernel took a change (0 after 1, or 1 after 0)" "$([ "$took_change" = 1 ] || echo " none; is the detector built in?")"
	verdict "$kernel_name: the tunable is writable" "$([ "$writable" = 1 ] || echo " mode $mode")"
fi
[ "$probe" = - ] || judge_counters
finish
