#!/bin/bash
# SPDX-License-Identifier: MIT
# The built binary against a real Linux kernel: boots a kernel of the kind
# asked for (kernels.bash) under QEMU (software emulation, two CPUs) with a
# small initramfs holding busybox, tarvel and its libraries, lets init.sh
# run the cases against the kernel's own tunable, and judges the reports
# here by what that kernel then reports.  On arm64, whose emulation has
# performance counters, it also runs the counter round (counter-steps) and
# judges whether the counters perf gets follow what tarvel reported.  Exits
# 77 (skipped) where QEMU, busybox, cpio, the kernel image, the mirror, the
# build tools or the arm64 build are absent.
#
#   tests/kernel/run.sh KIND TARVEL CACHE [COUNTER_PROBE]
#     KIND: a kind of kernels.bash; an arm64 kind takes the arm64 build of
#     tarvel and the counter probe
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
. "$here/kernels.bash"
. "$here/guest.bash"
kind=${1:-}
cache=${3:?the kernel cache folder}
deadline 1440
must mkdir -p "$cache"
cache=$(realpath "$cache")
kind_row "$kind"
probe=-
if [ "$arch" = arm64 ]; then
	if [ ! -x "${2:-}" ] || [ ! -x "${4:-}" ]; then
		skip "no arm64 build of tarvel and the counter probe (package g++-aarch64-linux-gnu)"
	fi
	probe=$(realpath "$4")
fi
tool=$(realpath -e "${2:-}") || bail_out "no tarvel binary at '${2:-}'"
need_commands cpio
guest_arch "$arch" "$cache"
kernel_kind "$kind" "$cache"

make_work
make_initramfs "$work" "$arch" "$tool" "$probe"
echo "# booting $kernel_about under QEMU (TCG, $arch)"
started=$SECONDS
boot_guest "$work" "$kernel" "$kernel_append"
echo "# the guest ran for $((SECONDS - started)) s"
cases=$(grep -v '^#' "$here/cases")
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
	steps=$(grep -v '^#' "$here/counter-steps")
	IFS='|' read -r _ counters < <(grep '^pmu|' "$work/report")
	plan $((1 + 2 * $(rows "$steps")))
	verdict "$kind: the kernel found performance counters at boot ($counters)" "$([ "${counters:-0}" -gt 0 ] || echo " none")"
	while IFS='|' read -r _ step request status after mask n cpu full error group; do
		holds=0
		[ "$detector" = perf ] && [ "$after" = 1 ] && in_mask "$cpu" "$mask" && holds=1
		want_group=full
		[ "$holds" = 0 ] || want_group=error
		problems=$(judge_status "$request" "$status" "$after")
		[ "$full" = $((n - holds)) ] || problems+=" $full count fully;"
		[ "$error" = "$holds" ] || problems+=" $error cannot get a counter;"
		[ "$group" = "$want_group" ] || problems+=" a group of $n: $group, not $want_group;"
		echo "# counters: $kind, $step: tarvel -nmi $request exit $status, reports $after, watched CPUs $mask;" \
			"CPU $cpu: $full of $n pinned events count fully, $error cannot get a counter, a group of $n: $group"
		verdict "$kind: $step, CPU $cpu: $((n - holds)) of $n events count" "$problems"
	done < <(grep '^counters|' "$work/report")
}

usage_hex=$(printf 'Usage: tarvel -nmi 0 \n\n' | od -An -tx1 | tr -d ' \n')
IFS='|' read -r _ release initial writable mode missing < <(grep '^kernel|' "$work/report")
echo "# kernel $release: tunable holds $initial, mode $mode, opens for writing: $writable, detector missing: $missing"

took_change=0
while IFS='|' read -r _ name case_kind request before after status out err; do
	problems=""
	[ -z "$err" ] || problems+=" stderr $err;"
	case $case_kind in
	malformed | unprivileged)
		[ "$status" = 1 ] || problems+=" exit $status, not 1;"
		[ "$after" = "$before" ] || problems+=" tunable changed to $after;"
		want_out=""
		[ "$case_kind" = malformed ] && want_out=$usage_hex
		[ "$out" = "$want_out" ] || problems+=" stdout $out;"
		;;
	*)
		problems+=$(judge_status "$request" "$status" "$after")
		[ -z "$out" ] || problems+=" stdout $out;"
		[ "$status" = 0 ] && [ "$before" != "$after" ] && took_change=1
		;;
	esac
	verdict "$kind: $name (kernel had $before, asked $request, reports $after, exit $status)" "$problems"
done < <(grep '^case|' "$work/report")

ran=$(grep -c '^case|' "$work/report")
verdict "$kind: guest ran all $(rows "$cases") cases" "$([ "$ran" = "$(rows "$cases")" ] && grep -qx "done" "$work/report" || echo " only $ran")"
if [ "$detector" != none ]; then
	plan 2
	verdict "$kind: the kernel took a change (0 after 1, or 1 after 0)" "$([ "$took_change" = 1 ] || echo " none; is the detector built in?")"
	verdict "$kind: the tunable is writable" "$([ "$writable" = 1 ] || echo " mode $mode")"
fi
[ "$arch" = arm64 ] && judge_counters
finish
