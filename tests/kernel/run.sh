#!/bin/bash
# SPDX-License-Identifier: MIT
# The built binary against a real Linux kernel: boots the distribution's
# kernel under QEMU (software emulation) with a small initramfs holding
# busybox, tarvel and its libraries, lets init.sh run the cases against the
# kernel's own tunable, and judges the reports here.  The expectations come
# from what the guest's kernel says of itself: the value it held, whether the
# tunable opens for writing, whether the detector is missing.  Exits 77
# (skipped) where QEMU, a kernel image, busybox or cpio is absent.
set -u
tool=$(realpath "$1")
here=$(dirname "$(realpath "$0")")

skip() {
	echo "SKIPPED: $*"
	exit 77
}
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"
command -v cpio >/dev/null || skip "no cpio"
busybox=$(command -v busybox) || skip "no busybox"
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel" ] && [ -r "$kernel" ] || skip "no readable kernel image in /boot"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,dev,etc,proc,sys,tmp}
cp "$busybox" "$root/bin/busybox"
cp "$tool" "$root/bin/tarvel"
for lib in $(ldd "$tool" "$busybox" 2>/dev/null | awk '/=>/ { print $3 } /^\t\// { print $1 }' | sort -u); do
	mkdir -p "$root$(dirname "$lib")"
	cp -L "$lib" "$root$lib"
done
cp "$here/init.sh" "$root/init"
chmod 755 "$root/init"
printf 'root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
chmod 1777 "$root/tmp"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs"

echo "booting $kernel under QEMU (TCG)"
timeout 300 qemu-system-x86_64 -accel tcg -m 512 -smp 1 -nodefaults \
	-display none -no-reboot -kernel "$kernel" -initrd "$work/initramfs" \
	-append "console=ttyS0 panic=-1 quiet" \
	-serial "file:$work/console" -serial "file:$work/results"
tr -d '\r' <"$work/results" >"$work/report"

usage_hex=$(printf 'Usage: tarvel -nmi 0 \n\n' | od -An -tx1 | tr -d ' \n')
. "$here/../functions.sh"

IFS='|' read -r _ release initial writable mode missing < <(grep '^kernel|' "$work/report")
if [ -z "${release:-}" ]; then
	echo "FAIL: the guest reported nothing; its console:"
	cat "$work/console"
	exit 1
fi
echo "kernel $release: tunable holds $initial, mode $mode, opens for writing: $writable, detector missing: $missing"

while IFS='|' read -r _ name kind request before after status out err; do
	# What the kernel must report afterwards, and what tarvel must say.
	case $kind in
	malformed | unprivileged) want_exit=1 ;;
	held) [ "$writable" = 1 ] && want_exit=0 || want_exit=1 ;;
	other)
		if [ "$request" = 2 ] || [ "$writable" = 0 ] || [ "$missing" = 1 ]; then
			want_exit=1
		elif [ "$after" = "$request" ]; then
			want_exit=0 # this kernel took the new value
		else
			want_exit=1
		fi
		;;
	esac
	[ "$want_exit" = 0 ] && want_after=$request || want_after=$before
	[ "$kind" = malformed ] && want_out=$usage_hex || want_out=""

	problems=""
	[ "$status" = "$want_exit" ] || problems+=" exit $status, not $want_exit;"
	[ "$after" = "$want_after" ] || problems+=" tunable $after afterwards, not $want_after;"
	[ "$out" = "$want_out" ] || problems+=" stdout $out;"
	[ -z "$err" ] || problems+=" stderr $err;"
	verdict "$name (kernel had $before, asked $request, reports $after, exit $status)" "$problems"
done < <(grep '^case|' "$work/report")

cases=$(grep -c '^case|' "$work/report")
[ "$cases" = 14 ] && grep -qx done "$work/report"
verdict "guest ran all 14 cases" "$( [ $? = 0 ] || echo " only $cases")"

finish
