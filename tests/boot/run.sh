#!/bin/bash
# SPDX-License-Identifier: MIT
# The systemd unit at boot, under systemd as PID 1: minimal roots of
# Debian 13 (systemd 257) and Debian 12 (systemd 252) with systemd (made by
# mmdebstrap, kept in CACHE) and the package built from the tree (here for
# this machine's release, in a root of its own for the other), booted
# as an initramfs under QEMU (x86-64, software emulation, 1 GiB) on the
# kernels of tests/kernel/kernels, as the kernel test fetches or builds
# them.  Each row of cases is a boot of one of the roots with one unit
# enabled, by "systemctl enable" before the boot or by the
# documents' "systemctl enable --now" once booted, the root read-only
# when it starts where the row says so; report.sh reports from
# the guest what systemd says of the unit, what the tunable reads, what
# the tool printed and what systemd-sysctl then does with a file setting
# the same value, and the row's expectations are judged here.
#
#   tests/boot/run.sh SOURCE CACHE         (as root)
#     CACHE: the kernel tests' cache, where the root is kept too
# Exits 77 (skipped) where it is not root, or QEMU, cpio, mmdebstrap, the
# package tools, a kernel or the mirror are missing.
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
. "$here/../kernel/guest.bash"
source=$(realpath -e "${1:-}") || bail_out "no source tree at '${1:-}'"
cache=${2:?the kernel cache folder}
need_root
need_commands qemu-system-x86_64 cpio mmdebstrap dpkg-buildpackage chroot git
# A kernel test may be building the buddy kernel, which this waits for:
# as long as a kernel test may take.
deadline
must mkdir -p "$cache"
cache=$(realpath "$cache")
cases=$(cat "$here/cases")
started=$SECONDS

# The kernels, each fetched or built once (others may be at it too).
declare -A images
while read -r name; do
	kernel_row "$name"
	[ "$kernel_arch" = amd64 ] || bail_out "kernel $name is not an amd64 kernel"
	kernel_fetch "$cache"
	images[$name]=$kernel_image
	echo "# $name: $kernel_about"
done < <(table "$cases" | cut -d'|' -f1 | sort -u)
echo "# kernels ready after $((SECONDS - started)) s"

# A root is large: under /var/tmp, not a tmpfs /tmp.
TMPDIR=/var/tmp make_work

# built_for RELEASE: the package for a root of RELEASE, in
# $work/RELEASE/tarvel.deb: built here for this machine's own release;
# for another, in a root of that release made for the build, by the
# README's route without tests (a package built on Debian 13 needs newer
# libraries than Debian 12 has).
built_for() {
	local out=$work/$1 mirror
	must mkdir -p "$out"
	if [ "$1" = "$(debian_release)" ]; then
		package_built "$source" "$out" nocheck -b || bail_out "the package did not build: $(tail -n 5 "$out/build.log")"
		must mv "$out"/tarvel_*.deb "$out/tarvel.deb"
		return
	fi
	copy_tree "$source" "$out/tarvel" || bail_out "cannot copy the tree to $out"
	mirror=$(debian_mirror)
	# shellcheck disable=SC2016 # the hook's $1: the root mmdebstrap made
	mmdebstrap --variant=buildd --format=null --customize-hook="copy-in $out/tarvel /root" \
		--customize-hook='chroot "$1" sh -c "cd /root/tarvel && apt-get build-dep -y -q -P nocheck ./ &&
			DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b -Pnocheck && mv /root/tarvel_*.deb /root/tarvel.deb"' \
		--customize-hook="copy-out /root/tarvel.deb $out" "$1" /dev/null "deb $mirror $1 main" >"$out/build.log" 2>&1 ||
		bail_out "the package did not build in a $1 root: $(tail -n 5 "$out/build.log")"
}

# Each release's root: systemd as init, and nothing the boot does not need
# (no manual pages, documents or translations), kept as a folder (its name
# holds its options, so that a change of them makes a new one); copied,
# the package installed by dpkg and the report enabled, in one archive.
# Each boot adds what enabling its unit made, in a second (the kernel
# reads both).
options=(--variant=minbase --include=systemd-sysv --format=directory
	--dpkgopt=path-exclude=/usr/share/man/* --dpkgopt=path-exclude=/usr/share/doc/*
	--dpkgopt=path-exclude=/usr/share/locale/*)
options_key=$(printf '%s\n' "${options[@]}" | sha256sum | cut -c 1-12)
while read -r release; do
	key=$release-systemd-$options_key root=$work/root-$release
	cached "$cache" "roots/$key" debian_root "$release" root "${options[@]}"
	must cp -a "$cache/roots/$key/root" "$root"
	built_for "$release"
	echo "# the package for $release built after $((SECONDS - started)) s"
	must cp "$work/$release/tarvel.deb" "$root/tmp/tarvel.deb"
	chroot "$root" dpkg -i /tmp/tarvel.deb >"$work/install-$release.log" 2>&1 ||
		bail_out "dpkg could not install the package in the $release root: $(tail -n 3 "$work/install-$release.log")"
	must rm "$root/tmp/tarvel.deb"
	must install -m 755 "$here/report.sh" "$root/usr/local/sbin/tarvel-boot-report"
	must install -m 644 "$here/report.service" "$root/etc/systemd/system/tarvel-boot-report.service"
	must install -m 644 "$here/readonly-root.service" "$root/etc/systemd/system/tarvel-boot-readonly-root.service"
	must chroot "$root" systemctl -q enable tarvel-boot-report.service tarvel-boot-readonly-root.service
	# With no udev in the root, no device unit ever appears: a getty on the
	# console would wait 90 s for its device, and e2scrub has nothing to check.
	must chroot "$root" systemctl -q mask serial-getty@ttyS0.service e2scrub_reap.service
	initramfs_of "$root" >"$root.cpio" || bail_out "cannot archive the $release root"
	echo "# the $release root ($(chroot "$root" systemctl --version | head -n 1)) ready after $((SECONDS - started)) s"
done < <(table "$cases" | cut -d'|' -f2 | sort -u)

# enabled UNIT ROW_DIR: enables UNIT in the root, archives what that made
# in /etc/systemd/system as ROW_DIR/enabled.cpio, lists it (relative to
# that folder) in ROW_DIR/enabled, and disables it again.
enabled() {
	local units=$root/etc/systemd/system before
	before=$(cd "$units" && find . | sort)
	chroot "$root" systemctl -q enable "$1" >"$2/enable.log" 2>&1 ||
		bail_out "systemctl enable $1 failed: $(cat "$2/enable.log")"
	comm -13 <(echo "$before") <(cd "$units" && find . | sort) >"$2/enabled"
	(cd "$root" && sed 's|^\.|./etc/systemd/system|' "$2/enabled" | cpio -o -H newc --quiet) >"$2/enabled.cpio" ||
		bail_out "cannot archive what enabling $1 made"
	must chroot "$root" systemctl -q disable "$1"
}

# text HEX: the bytes HEX spells.
text() {
	local hex=$1 bytes=""
	while [ -n "$hex" ]; do
		bytes+="\\x${hex:0:2}" hex=${hex:2}
	done
	printf '%b' "$bytes"
}

# The documents' command that enables the unit, the README's and the
# manual page's, which must agree.
documents_command() {
	local n=1 block page
	page=$(sed -n 's/^\.Dl \(systemctl enable .*\)/\1/p' "$source/cli/tarvel.8.in")
	while block=$(doc_block "$source/README.md" "At boot" "$n") && [ -n "$block" ]; do
		if [[ $block == "systemctl enable "* ]]; then
			[ "$block" = "$page" ] || bail_out "the README enables the unit with '$block', the manual page with '$page'"
			echo "$block"
			return
		fi
		n=$((n + 1))
	done
	bail_out "no 'systemctl enable' in the README's \"At boot\""
}
command=$(documents_command)
[[ $command == *tarvel@0* ]] || bail_out "the documents' command '$command' names no tarvel@0"
echo "# the documents' command: $command"

# The usage text as the journal keeps what a unit prints: a line each,
# without its trailing blanks, and no empty line.
usage_hex=$(printf '%s' "$usage_text" | sed 's/[[:blank:]]*$//' | grep -v '^$' | od -An -tx1 | tr -d ' \n')
plan $(($(rows "$cases") + $(table "$cases" | cut -d'|' -f6 | grep -cx enable)))
row=0
while IFS='|' read -r name release extra root_mode unit how value state after printed sysctl_exit sysctl_after what; do
	row=$((row + 1))
	dir=$work/boot$row root=$work/root-$release
	must mkdir "$dir"
	if [ "$how" = enable ]; then
		enabled "$unit.service" "$dir" </dev/null
		verdict "$name, $release, $unit: systemctl enable makes sysinit.target want it" \
			"$(grep -qx "./sysinit.target.wants/$unit.service" "$dir/enabled" || { echo " it made:"; cat "$dir/enabled"; })"
	else
		# The command, for this row's unit, in an archive of its own.
		must mkdir -p "$dir/extra/etc"
		echo "${command//tarvel@0/$unit}" >"$dir/extra/etc/tarvel-boot-command"
		initramfs_of "$dir/extra" >"$dir/enabled.cpio" || bail_out "cannot archive the command"
		echo "# the documents' command, for this unit: ${command//tarvel@0/$unit}"
	fi
	cat "$root.cpio" "$dir/enabled.cpio" >"$dir/initramfs" || bail_out "cannot write the initramfs"

	kernel_row "$name"
	label="$name, $release"
	[ "$extra" = - ] || label="$name ($extra), $release"
	append="rdinit=/lib/systemd/systemd tarvel.unit=$unit.service tarvel.sysctl=${value#-} tarvel.root=$root_mode ${extra#-}"
	echo "# boot $row: $label, $unit: $what"
	booted=$SECONDS
	boot_guest "$dir" "${images[$name]}" "$append" 1024 </dev/null
	echo "# the guest ran for $((SECONDS - booted)) s; it reported:"
	sed 's/^/#   /' "$dir/report"

	problems=""
	IFS='|' read -r _ got_root < <(grep '^root|' "$dir/report")
	# What the row proves holds only with the root as it says.
	want "the root" "${got_root:-}" "$root_mode"
	IFS='|' read -r _ _ got_state got_result got_after < <(grep '^unit|' "$dir/report")
	IFS='|' read -r _ got_printed < <(grep '^printed|' "$dir/report")
	IFS='|' read -r _ verify_exit verify_hex < <(grep '^verify|' "$dir/report")
	IFS='|' read -r _ _ got_sysctl_exit got_sysctl_after < <(grep '^sysctl|' "$dir/report")
	if [ "$how" != enable ]; then
		IFS='|' read -r _ command_exit command_hex command_enabled < <(grep '^command|' "$dir/report")
		want "the command's exit" "${command_exit:-}" "${how#command:}"
		want "then systemctl is-enabled" "${command_enabled:-}" enabled
		echo "# the command printed:"
		text "${command_hex:-}" | sed 's/^/#   /'
	fi
	want ActiveState/Result "${got_state:-}/${got_result:-}" "$state"
	want "tunable after the unit" "${got_after:-}" "$after"
	want_printed=""
	[ "$printed" = usage ] && want_printed=$usage_hex
	want "printed (hex)" "${got_printed:-}" "$want_printed"
	[ "${verify_exit:-}" = 0 ] || show_lines "systemd-analyze verify exit ${verify_exit:-none}" <(text "${verify_hex:-}")
	want "systemd-sysctl exit" "${got_sysctl_exit:--}" "$sysctl_exit"
	want "tunable after systemd-sysctl" "${got_sysctl_after:--}" "$sysctl_after"
	grep -qx 'done' "$dir/report" || problems+=" the report ends early;"
	[ -z "$problems" ] || sed 's/^/# console: /' "$dir/console"
	verdict "$label, root $root_mode, $unit: $got_state/$got_result, tunable $got_after, systemd-sysctl exit ${got_sysctl_exit:--} ($what)" "$problems"
	rm -f "$dir/initramfs"
done < <(table "$cases")
echo "# the boot test took $((SECONDS - started)) s"
finish
