# shellcheck shell=bash disable=SC2034 # it sets variables for the scripts
# SPDX-License-Identifier: MIT
# Sourced by the kernel test and bench/kernels, after the library: the
# guest's initramfs and its boot under QEMU, for the kernel of kernel_row.
# What differs between the architectures is a row of kernels.bash's
# architectures; the rest is one path.  It sources kernels.bash.
# shellcheck source=tests/kernel/kernels.bash
. "$(dirname "${BASH_SOURCE[0]}")/kernels.bash"

# guest_tools CACHE: what the guest of kernel_row's architecture needs
# here: QEMU, and sets $kernel_busybox, $kernel_flock (util-linux's, which
# the Slurm scripts lock their records with: busybox has none) and
# $kernel_userland (a folder holding the guest's own sysctl and dash, the
# peers of bench/kernels).
guest_tools() {
	need_commands "${kernel_qemu[0]}"
	if [ "$kernel_userland_from" = host ]; then
		need_commands busybox flock
		kernel_busybox=$(command -v busybox) kernel_userland=/ kernel_flock=$(command -v flock)
	else
		need_commands "${kernel_cc%gcc}readelf"
		debian_userland "$1"
		kernel_busybox=$kernel_userland/bin/busybox
		cached "$1" "flock-$kernel_arch" unpack_flock "$1"
		kernel_flock=$1/flock-$kernel_arch/flock
	fi
}

# unpack_flock CACHE DIR: Debian 12's util-linux for the architecture, from
# CACHE's private apt: its flock, as DIR/flock.
unpack_flock() {
	private_apt "$1" bookworm "$kernel_arch"
	fetch_deb util-linux "$2"
	unlocked
	dpkg-deb --fsys-tarfile "$2"/util-linux_*.deb | tar -xOf - ./usr/bin/flock >"$2/flock" &&
		chmod 755 "$2/flock" && rm -f "$2"/*.deb "$2/download.log"
}

# debian_userland CACHE: Debian 12's busybox-static, procps and dash for
# the architecture, unpacked once into CACHE/userland-ARCH (their libc is
# the cross compiler's, Debian 12's too).
debian_userland() {
	cached "$1" "userland-$kernel_arch" unpack_userland "$1"
	kernel_userland=$1/userland-$kernel_arch
}

# unpack_userland CACHE DIR: the packages, from CACHE's private apt, in DIR.
unpack_userland() {
	local package
	private_apt "$1" bookworm "$kernel_arch"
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

# guest_files FILE...: the shared libraries and loader that the FILEs
# need, as "HOST_PATH GUEST_PATH" lines.  A binary that cannot run here
# has its NEEDED entries read and found in the cross compiler's library
# folder, recursively.
guest_files() {
	local file name sysroot=$kernel_libraries readelf=${kernel_cc%gcc}readelf
	if [ "$kernel_libraries" = ldd ]; then
		ldd "$@" 2>/dev/null | awk '/=>/ { print $3, $3 } /^\t\// { print $1, $1 }' | sort -u
		return
	fi
	local -A seen=()
	local todo=("$@")
	while [ "${#todo[@]}" -gt 0 ]; do
		file=${todo[0]}
		todo=("${todo[@]:1}")
		for name in $("$readelf" -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
			[ -n "${seen[$name]:-}" ] && continue
			[ -r "$sysroot/$name" ] || bail_out "$file needs $name, which is not in $sysroot"
			seen[$name]=1
			echo "$(realpath "$sysroot/$name") /lib/${kernel_cc%-gcc}/$name"
			todo+=("$sysroot/$name")
		done
	done
	for name in $("$readelf" -lW "$@" | sed -n 's/.*program interpreter: \(.*\)\]/\1/p' | sort -u); do
		echo "$(realpath "$sysroot/${name##*/}") $name"
	done
}

# guest_programs BUILD: the tools built for kernel_row's architecture, in
# its folder of the build tree BUILD: sets $kernel_tarvel,
# $kernel_tarvel_counters, $kernel_write_probe and $kernel_probe (- where
# its emulation has no counters); skips where they are not built.
guest_programs() {
	local folder need
	folder=$(realpath -e "${1:?the build tree}/$kernel_build_folder") ||
		skip "no $kernel_arch build in ${1}/$kernel_build_folder (package g++-aarch64-linux-gnu)"
	need_commands cmake
	kernel_tools_folder=$folder
	kernel_tarvel=$folder/tarvel kernel_tarvel_counters=$folder/tarvel-counters kernel_probe=-
	kernel_write_probe=$folder/write_probe
	[ "$kernel_counters" = - ] || kernel_probe=$folder/counter_probe
	for need in "$kernel_tarvel" "$kernel_tarvel_counters" "$kernel_write_probe" "${kernel_probe#-}"; do
		[ -z "$need" ] || [ -x "$need" ] || skip "no $need: build it first (the $kernel_arch build needs g++-aarch64-linux-gnu)"
	done
}

# make_initramfs WORK [PROGRAM...]: an initramfs in WORK/initramfs holding
# busybox and flock, the programs of guest_programs, the tree that
# "cmake --install" lays out from their build (in /usr/local: the Slurm
# scripts, tarvel-metrics), the PROGRAMs (in /peers, apart from busybox's
# own applets of the same names), the libraries they need, init.sh and its
# tables (bench/scenarios among them, as /bench-scenarios).
make_initramfs() {
	local work=${1:?} root=$1/root program host guest here
	here=$(dirname "${BASH_SOURCE[0]}")
	[ ! -e "$root" ] || bail_out "$root is there already"
	must mkdir -p "$root"/{bin,dev,etc,peers,proc,sys,tmp}
	must cp "$kernel_busybox" "$root/bin/busybox"
	must cp "$kernel_tarvel" "$kernel_tarvel_counters" "$kernel_write_probe" "$kernel_flock" "$root/bin/"
	install_tree "$root" "$work"
	[ "$kernel_probe" = - ] || must cp "$kernel_probe" "$root/bin/counter_probe"
	for program in "${@:2}"; do
		must cp "$program" "$root/peers/"
	done
	while read -r host guest; do
		must mkdir -p "$root${guest%/*}"
		must cp -L "$host" "$root$guest"
	done < <(guest_files "$kernel_busybox" "$kernel_tarvel" "$kernel_tarvel_counters" "$kernel_flock" "${@:2}")
	must cp "$here/init.sh" "$root/init"
	must cp "$here/cases" "$here/counter-steps" "$here/script-steps" "$root/"
	must cp "$here/../../bench/scenarios" "$root/bench-scenarios"
	must chmod 755 "$root/init"
	printf 'root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n' >"$root/etc/passwd"
	printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
	chmod 1777 "$root/tmp"
	initramfs_of "$root" >"$work/initramfs"
}

# install_tree ROOT WORK: what "cmake --install" lays out from the build of
# the guest's tools, under ROOT, its documents left out; ROOT/installed
# names, for init.sh, where tarvel-metrics and the Slurm scripts are (the
# folder tarvel-metrics sources them from).
install_tree() {
	local metrics scripts
	DESTDIR=$1 cmake --install "$kernel_tools_folder" >"$2/install.log" 2>&1 ||
		bail_out "cmake --install of $kernel_tools_folder failed: $(tail -n 1 "$2/install.log")"
	metrics=$(find "$1" -path "$1/bin" -prune -o -name tarvel-metrics -type f -print | head -n 1)
	[ -n "$metrics" ] || bail_out "no tarvel-metrics in the tree cmake --install laid out"
	scripts=$(sed -n "s/^slurm_scripts='\(.*\)'$/\1/p" "$metrics")
	[ -x "$1$scripts/slurm-prolog" ] || bail_out "no slurm-prolog in $scripts, which tarvel-metrics names"
	printf 'metrics=%s\nscripts=%s\n' "${metrics#"$1"}" "$scripts" >"$1/installed"
}

# initramfs_of DIR: everything under DIR, as an archive the kernel unpacks
# as its first root (cpio, newc), on standard output.
initramfs_of() {
	(cd "$1" && find . | cpio -o -H newc --quiet)
}

# The tag that the guest puts before every line of its report (init.sh,
# and the boot test's report.sh, read it from tarvel.tag= on the kernel's
# command line): the lines that bear it are the report, on the console as
# on a port of its own.
kernel_report_tag=tarvel-report:

# boot_guest WORK KERNEL EXTRA_APPEND [MEMORY]: boots, with MEMORY MiB
# (512 unless given), and leaves the guest's report in WORK/report: the
# lines that bear the tag, without it, from the console or from a port of
# its own; fails, showing the console, where it reported nothing.  The
# kernel's own messages are kept off the console with loglevel=1.
boot_guest() {
	local work=$1 ports
	ports=(-serial "file:$work/console")
	[ "$kernel_report_port" = console ] || ports+=(-serial "file:$work/results")
	timeout 300 "${kernel_qemu[@]}" -m "${4:-512}" -smp 2 -nodefaults \
		-display none -no-reboot -kernel "$2" -initrd "$work/initramfs" \
		-append "console=$kernel_console panic=-1 quiet loglevel=1 tarvel.report=$kernel_report_port tarvel.tag=$kernel_report_tag $3" \
		"${ports[@]}"
	local from=$work/console
	[ "$kernel_report_port" = console ] || from=$work/results
	tr -d '\r' <"$from" | sed -n "s/^$kernel_report_tag//p" >"$work/report"
	if ! grep -q '^kernel|' "$work/report"; then
		echo "# the guest reported nothing; its console:"
		sed 's/^/# /' "$work/console"
		bail_out "the guest reported nothing"
	fi
}
