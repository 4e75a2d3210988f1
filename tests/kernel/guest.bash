# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the kernel test and bench/kernels, after the library: the
# guest's initramfs and its boot under QEMU.

# make_initramfs WORK TARVEL [PROGRAM...]: an initramfs in WORK/initramfs
# holding busybox, tarvel, the PROGRAMs (in /peers, apart from busybox's
# own applets of the same names), their libraries, init.sh and the cases.
make_initramfs() {
	local work=${1:?} root=$1/root program lib busybox here
	shift
	here=$(dirname "${BASH_SOURCE[0]}")
	busybox=$(command -v busybox)
	[ ! -e "$root" ] || bail_out "$root is there already"
	must mkdir -p "$root"/{bin,dev,etc,peers,proc,sys,tmp}
	must cp "$busybox" "$root/bin/busybox"
	must cp "$1" "$root/bin/tarvel"
	for program in "${@:2}"; do
		must cp "$program" "$root/peers/"
	done
	for lib in $(ldd "$busybox" "$@" 2>/dev/null | awk '/=>/ { print $3 } /^\t\// { print $1 }' | sort -u); do
		must mkdir -p "$root$(dirname "$lib")"
		must cp -L "$lib" "$root$lib"
	done
	must cp "$here/init.sh" "$root/init"
	must cp "$here/cases" "$root/cases"
	must chmod 755 "$root/init"
	printf 'root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n' >"$root/etc/passwd"
	printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
	chmod 1777 "$root/tmp"
	(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs"
}

# boot_guest WORK KERNEL EXTRA_APPEND: boots, and leaves the guest's report
# in WORK/report; fails, showing the console, where it reported nothing.
boot_guest() {
	local work=$1
	timeout 300 qemu-system-x86_64 -accel tcg -m 512 -smp 2 -nodefaults \
		-display none -no-reboot -kernel "$2" -initrd "$work/initramfs" \
		-append "console=ttyS0 panic=-1 quiet $3" \
		-serial "file:$work/console" -serial "file:$work/results"
	tr -d '\r' <"$work/results" >"$work/report"
	if ! grep -q '^kernel|' "$work/report"; then
		echo "# the guest reported nothing; its console:"
		sed 's/^/# /' "$work/console"
		bail_out "the guest reported nothing"
	fi
}
