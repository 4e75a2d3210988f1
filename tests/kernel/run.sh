#!/bin/bash
# SPDX-License-Identifier: MIT
# The built binary against a real Linux kernel: boots a kernel of the kind
# asked for (kernels.bash) under QEMU (software emulation, two CPUs) with a
# small initramfs holding busybox, tarvel and its libraries, lets init.sh
# run the cases against the kernel's own tunable, and judges the reports
# here by what that kernel then reports.  Exits 77 (skipped) where QEMU,
# busybox, cpio, the kernel image, the mirror or the build tools are absent.
#
#   tests/kernel/run.sh deb12|deb13|buddy TARVEL CACHE
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
. "$here/kernels.bash"
. "$here/guest.bash"
kind=${1:-}
tool=$(realpath -e "${2:-}") || bail_out "no tarvel binary at '${2:-}'"
cache=${3:?the kernel cache folder}
need_commands qemu-system-x86_64 cpio busybox
deadline 1440
must mkdir -p "$cache"
case $kind in
deb12 | deb13 | buddy) "kernel_$kind" "$(realpath "$cache")" ;;
*) bail_out "no kernel of the kind '$kind'" ;;
esac

make_work
make_initramfs "$work" "$tool"
echo "# booting $kernel_about under QEMU (TCG)"
boot_guest "$work" "$kernel" ""
cases=$(grep -v '^#' "$here/cases")
plan $(($(rows "$cases") + 1))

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
		# What tarvel promises: exit 0 only where the kernel now reports
		# the value asked for, and exit 1 otherwise, unless the tunable
		# cannot be opened for writing at all (then always 1).
		if [ "$status" = 0 ]; then
			[ "$after" = "$request" ] || problems+=" exit 0, though the kernel reports $after;"
			[ "$writable" = 1 ] || problems+=" exit 0 on a tunable that cannot be written;"
		elif [ "$status" = 1 ]; then
			[ "$after" != "$request" ] || [ "$writable" = 0 ] || problems+=" exit 1, though the kernel reports $request;"
		else
			problems+=" exit $status;"
		fi
		[ -z "$out" ] || problems+=" stdout $out;"
		[ "$status" = 0 ] && [ "$before" != "$after" ] && took_change=1
		;;
	esac
	verdict "$kind: $name (kernel had $before, asked $request, reports $after, exit $status)" "$problems"
done < <(grep '^case|' "$work/report")

ran=$(grep -c '^case|' "$work/report")
verdict "$kind: guest ran all $(rows "$cases") cases" "$([ "$ran" = "$(rows "$cases")" ] && grep -qx "done" "$work/report" || echo " only $ran")"
if [ "$kind" = buddy ]; then
	plan 2
	verdict "buddy: the kernel took a change (0 after 1, or 1 after 0)" "$([ "$took_change" = 1 ] || echo " none; is the detector built in?")"
	verdict "buddy: the tunable is writable" "$([ "$writable" = 1 ] || echo " mode $mode")"
fi
finish
