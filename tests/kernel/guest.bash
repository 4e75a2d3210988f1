# shellcheck shell=bash disable=SC2034 # it sets variables for the scripts
# SPDX-License-Identifier: MIT
# Sourced by the kernel test and bench/kernels, after kernels.bash: the
# guest's initramfs and its boot under QEMU.  What differs between the
# architectures is in guest_arch; the rest is one path.

# guest_arch ARCH CACHE: sets what the guest of ARCH needs: $qemu (QEMU and
# the board), $console, $report_port (where init.sh reports: a second
# serial port where the board has one, else the console), $busybox, and
# $userland (a folder holding the guest's own sysctl and dash, the
# peers of bench/kernels).
guest_arch() {
	case $1 in
	amd64)
		need_commands qemu-system-x86_64 busybox
		qemu=(qemu-system-x86_64 -accel tcg)
		console=ttyS0 report_port=ttyS1
		busybox=$(command -v busybox)
		userland=/
		;;
	arm64)
		need_commands qemu-system-aarch64 aarch64-linux-gnu-readelf
		# "pauth-impdef": pointer authentication with QEMU's own cheap
		# algorithm, not the architected one it emulates slowly.
		qemu=(qemu-system-aarch64 -accel tcg -M "virt,gic-version=3" -cpu "max,pauth-impdef=on")
		console=ttyAMA0 report_port=console
		arm64_userland "$2"
		busybox=$userland/bin/busybox
		;;
	esac
}

# arm64_userland CACHE: Debian 12's arm64 busybox-static, procps and dash,
# unpacked once into CACHE/userland-arm64 (their libc is the cross
# compiler's, Debian 12's too).
arm64_userland() {
	cached "$1" userland-arm64 unpack_userland "$1"
	userland=$1/userland-arm64
}

# unpack_userland CACHE DIR: the packages, from CACHE's private apt, in DIR.
unpack_userland() {
	local package
	private_apt "$1" bookworm arm64
	mkdir -p "$2/debs" || return 1
	for package in busybox-static procps dash; do
		fetch_deb "$package" "$2/debs"
	done
	unlocked
	for package in "$2/debs/"*.deb; do
		must dpkg-deb -x "$package" "$2"
	done
	rm -rf "$2/debs"
	[ -x "$2/bin/busybox" ] && [ -x "$2/bin/dash" ] && [ -x "$2/sbin/sysctl" ]
}

# guest_files ARCH FILE...: the shared libraries and loader that the FILEs
# need, as "HOST_PATH GUEST_PATH" lines.  An arm64 binary cannot be run
# here, so its NEEDED entries are read and found in the cross compiler's
# tree, recursively.
guest_files() {
	local arch=$1 file name sysroot=/usr/aarch64-linux-gnu/lib
	shift
	if [ "$arch" = amd64 ]; then
		ldd "$@" 2>/dev/null | awk '/=>/ { print $3, $3 } /^\t\// { print $1, $1 }' | sort -u
		return
	fi
	local -A seen=()
	local todo=("$@")
	while [ "${#todo[@]}" -gt 0 ]; do
		file=${todo[0]}
		todo=("${todo[@]:1}")
		for name in $(aarch64-linux-gnu-readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
			[ -n "${seen[$name]:-}" ] && continue
			[ -r "$sysroot/$name" ] || bail_out "$file needs $name, which is not in $sysroot"
			seen[$name]=1
			echo "$(realpath "$sysroot/$name") /lib/aarch64-linux-gnu/$name"
			todo+=("$sysroot/$name")
		done
	done
	for name in $(aarch64-linux-gnu-readelf -lW "$@" | sed -n 's/.*program interpreter: \(.*\)\]/\1/p' | sort -u); do
		echo "$(realpath "$sysroot/${name##*/}") $name"
	done
}

# make_initramfs WORK ARCH TARVEL PROBE [PROGRAM...]: an initramfs in
# WORK/initramfs holding busybox, tarvel, the counter probe (unless PROBE is
# -), the PROGRAMs (in /peers, apart from busybox's own applets of the same
# names), the libraries they need, init.sh and its tables.
make_initramfs() {
	local work=${1:?} arch=$2 root=$1/root program host guest here
	here=$(dirname "${BASH_SOURCE[0]}")
	[ ! -e "$root" ] || bail_out "$root is there already"
	must mkdir -p "$root"/{bin,dev,etc,peers,proc,sys,tmp}
	must cp "$busybox" "$root/bin/busybox"
	must cp "$3" "$root/bin/tarvel"
	[ "$4" = - ] || must cp "$4" "$root/bin/counter_probe"
	for program in "${@:5}"; do
		must cp "$program" "$root/peers/"
	done
	while read -r host guest; do
		must mkdir -p "$root${guest%/*}"
		must cp -L "$host" "$root$guest"
	done < <(guest_files "$arch" "$busybox" "$3" "${@:5}")
	must cp "$here/init.sh" "$root/init"
	must cp "$here/cases" "$here/counter-steps" "$root/"
	must chmod 755 "$root/init"
	printf 'root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n' >"$root/etc/passwd"
	printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
	chmod 1777 "$root/tmp"
	(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs"
}

# boot_guest WORK KERNEL EXTRA_APPEND: boots, and leaves the guest's report
# in WORK/report; fails, showing the console, where it reported nothing.
# Where the report shares the console, its lines are picked out of it (the
# kernel's own messages are kept off the console with loglevel=1).
boot_guest() {
	local work=$1 ports
	ports=(-serial "file:$work/console")
	[ "$report_port" = console ] || ports+=(-serial "file:$work/results")
	timeout 300 "${qemu[@]}" -m 512 -smp 2 -nodefaults \
		-display none -no-reboot -kernel "$2" -initrd "$work/initramfs" \
		-append "console=$console panic=-1 quiet loglevel=1 tarvel.report=$report_port $3" \
		"${ports[@]}"
	if [ "$report_port" = console ]; then
		tr -d '\r' <"$work/console" | grep -E '^((kernel|pmu|case|peer|counters)\||done$)' >"$work/report"
	else
		tr -d '\r' <"$work/results" >"$work/report"
	fi
	if ! grep -q '^kernel|' "$work/report"; then
		echo "# the guest reported nothing; its console:"
		sed 's/^/# /' "$work/console"
		bail_out "the guest reported nothing"
	fi
}
