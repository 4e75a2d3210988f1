# shellcheck shell=bash disable=SC2034 # it sets variables for the scripts
# SPDX-License-Identifier: MIT
# Sourced by the kernel test and bench/kernels, after the library: reads a
# kernel's row of the table tests/kernel/kernels, and finds, fetches or
# builds its image, or skips with the reason.  The variables it sets start
# with kernel_.
# Downloads and builds are kept in CACHE, keyed by version (and for a build
# by its configuration), so a second run costs seconds.  Tests run side by
# side: each artefact is made once, under its lock, aside, then renamed into
# place (cached, in the library), so that no test sees one half made.

kernel_table=$(dirname "${BASH_SOURCE[0]}")/kernels
kernel_name_pattern=$(dirname "${BASH_SOURCE[0]}")/name-pattern
kernel_releases=$(dirname "${BASH_SOURCE[0]}")/releases

# What differs between the architectures, a row each: architecture | QEMU
# and its board | the console | where init.sh reports (a second serial
# port where the board has one, else the console) | the compiler that
# builds a kernel | make's arguments for it | the image it makes | the
# guest's busybox, sysctl and dash (host: this machine's; debian: Debian
# 12's packages for the architecture, unpacked into the cache) | where a
# binary's libraries are found (ldd, where it runs here; else the cross
# compiler's library folder, by the binary's NEEDED entries) | the folder
# of the build tree that holds the tools built for it (tarvel,
# tarvel-counters; . for the build itself) | whether its emulation has
# performance counters, which the counter probe, built there too, counts
# (probe, or - for none).
kernel_architectures=$(cat <<'ARCHITECTURES'
# "thread=single": one host thread runs both CPUs in turn.  With a thread
# each, a CPU may run code another has just patched in its old form: an x86
# kernel patches itself through int3, and a stale int3 is an Oops at boot
# (seen at times on Debian 13's kernel, never with one thread).
amd64|qemu-system-x86_64 -accel tcg,thread=single|ttyS0|ttyS1|gcc|ARCH=x86_64|arch/x86/boot/bzImage|host|ldd|.|-
# "pauth-impdef": pointer authentication with QEMU's own cheap algorithm,
# not the architected one it emulates slowly.
arm64|qemu-system-aarch64 -accel tcg -M virt,gic-version=3 -cpu max,pauth-impdef=on|ttyAMA0|console|aarch64-linux-gnu-gcc|ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-|arch/arm64/boot/Image|debian|/usr/aarch64-linux-gnu/lib|arm64|probe
ARCHITECTURES
)

# kernel_row NAME: sets $kernel_name, $kernel_arch, $kernel_source (its
# words), $kernel_append (what its command line needs) from the table of
# kernels; from its row of the table of releases, $kernel_outcome (the
# row's name), $kernel_detector, $kernel_releases_range, $kernel_built,
# $kernel_mode, $kernel_writes and $kernel_exits (each "A,B,C", for 0, 1
# and 2), $kernel_log and $kernel_switchable; and the architecture's facts: $kernel_qemu
# (an array), $kernel_console, $kernel_report_port, $kernel_cc,
# $kernel_make_args (an array), $kernel_image_path, $kernel_userland_from,
# $kernel_libraries, $kernel_build_folder and $kernel_counters (probe or -).
kernel_row() {
	local row source append qemu make_args pattern
	pattern=$(rows_in "$(cat "$kernel_name_pattern")")
	[[ $1 =~ ^($pattern)$ ]] || bail_out "the kernel name '$1' is not of the form $pattern"
	row=$(rows_in "$(cat "$kernel_table")" | grep "^$1|") || bail_out "no kernel '$1' in $kernel_table"
	IFS='|' read -r kernel_name kernel_arch kernel_outcome source append _ <<<"$row"
	read -ra kernel_source <<<"$source"
	row=$(rows_in "$(cat "$kernel_releases")" | grep "^$kernel_outcome|") ||
		bail_out "kernel $1: no row '$kernel_outcome' in $kernel_releases"
	IFS='|' read -r _ kernel_detector kernel_releases_range kernel_built kernel_mode kernel_writes kernel_exits \
		kernel_log kernel_switchable _ <<<"$row"
	kernel_append=${append#-}
	row=$(rows_in "$kernel_architectures" | grep "^$kernel_arch|") || bail_out "no architecture '$kernel_arch'"
	IFS='|' read -r _ qemu kernel_console kernel_report_port kernel_cc make_args kernel_image_path \
		kernel_userland_from kernel_libraries kernel_build_folder kernel_counters <<<"$row"
	read -ra kernel_qemu <<<"$qemu"
	read -ra kernel_make_args <<<"$make_args"
}

# kernel_names: the names of the table's kernels.
kernel_names() {
	rows_in "$(cat "$kernel_table")" | cut -d'|' -f1
}

# kernel_fetch CACHE: the image of the kernel that kernel_row chose, found,
# fetched or built: sets $kernel_image and $kernel_about.
kernel_fetch() {
	case ${kernel_source[0]} in
	boot) kernel_from_boot ;;
	mirror) kernel_from_mirror "$1" "${kernel_source[1]}" "$kernel_arch" ;;
	build) kernel_built "$1" "${kernel_source[1]}" "${kernel_source[2]}" ;;
	*) bail_out "kernel $kernel_name: no source '${kernel_source[*]}'" ;;
	esac
}

# locked FILE: holds the lock FILE until unlocked (or the script ends);
# one lock at a time.
locked() {
	exec {kernel_lock_fd}>"$1" || bail_out "cannot open the lock $1"
	flock "$kernel_lock_fd" || bail_out "cannot take the lock $1"
}
unlocked() { exec {kernel_lock_fd}>&-; }

# private_apt CACHE SUITE ARCH: a private apt configuration in
# CACHE/apt-SUITE-ARCH that knows that suite's main component for that
# architecture and nothing installed: nothing is installed on the machine.
# Sets APT_CONFIG; the caller holds the folder's lock from here on until
# unlocked (apt's lists are updated and packages fetched under it).
private_apt() {
	local mirror dir=$1/apt-$2-$3
	mirror=$(debian_mirror)
	[ -n "$mirror" ] || skip "no Debian mirror in this machine's apt sources"
	mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/etc"
	locked "$dir.lock"
	: >"$dir/status"
	echo "deb [arch=$3 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $2 main" >"$dir/etc/sources.list"
	cat >"$dir/apt.conf" <<CONF
APT::Architecture "$3";
APT::Architectures { "$3"; };
Dir::State "$dir";
Dir::State::Lists "$dir/lists";
Dir::State::status "$dir/status";
Dir::Cache "$dir";
Dir::Cache::Archives "$dir/archives";
Dir::Etc::SourceList "$dir/etc/sources.list";
Dir::Etc::SourceParts "$dir/etc";
Dir::Etc::Preferences "$dir/etc/preferences";
Dir::Etc::PreferencesParts "$dir/etc";
Acquire::Check-Valid-Until "false";
Acquire::Languages "none";
APT::Sandbox::User "root";
CONF
	export APT_CONFIG=$dir/apt.conf
	apt-get update -qq >"$dir/update.log" 2>&1 || skip "the mirror $mirror is out of reach: $(tail -n 1 "$dir/update.log")"
}

# fetch_deb PACKAGE DIR: downloads PACKAGE's .deb into DIR.
fetch_deb() {
	(cd "$2" && apt-get download -qq "$1") >"$2/download.log" 2>&1 ||
		skip "cannot download $1: $(tail -n 1 "$2/download.log")"
}

kernel_from_boot() {
	kernel_image=$(printf '%s\n' /boot/vmlinuz-* | sort -V | tail -n 1)
	[ -r "$kernel_image" ] || skip "no readable kernel image in /boot (package linux-image-amd64)"
	kernel_about="$kernel_image"
}

# kernel_from_mirror CACHE SUITE ARCH: the distribution kernel of SUITE for
# ARCH (an arm64 vmlinuz is a plain Image, which QEMU boots as it is).
kernel_from_mirror() {
	local package
	private_apt "$1" "$2" "$3"
	package=$(apt-cache depends "linux-image-$3" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
	[ -n "$package" ] || skip "no $2 $3 kernel package on the mirror"
	cached "$1" "kernels/$package" unpack_kernel "$package"
	kernel_image=$1/kernels/$package/vmlinuz
	kernel_about="$package from the mirror's $2 suite"
	unlocked
}

# unpack_kernel PACKAGE DIR: the kernel image of PACKAGE (linux-image-
# VERSION) as DIR/vmlinuz, found wherever the release's packages put it:
# in PACKAGE itself, as /boot/vmlinuz-VERSION, or in a package of the same
# VERSION that it depends on, as /usr/lib/modules/VERSION/vmlinuz (Debian's
# 7.x kernels: linux-binary-VERSION).  Each is looked in, smallest first,
# until one holds the image.
unpack_kernel() {
	local package
	for package in "$1" $(dependencies_by_size "$1" "${1#linux-image-}"); do
		fetch_deb "$package" "$2"
		dpkg-deb --fsys-tarfile "$2/${package}_"*.deb |
			tar -xOf - --wildcards './boot/vmlinuz-*' './usr/lib/modules/*/vmlinuz' >"$2/vmlinuz" 2>/dev/null
		rm -f "$2/"*.deb
		[ ! -s "$2/vmlinuz" ] || return 0
	done
	skip "no kernel image in $1, nor in the packages of its version it depends on"
}

# dependencies_by_size PACKAGE VERSION: the packages whose name ends in
# VERSION that PACKAGE depends on, smallest download first.
dependencies_by_size() {
	local package
	for package in $(apt-cache depends "$1" 2>/dev/null | awk -v version="-$2" '
		$1 == "Depends:" { sub(/:.*/, "", $2); if (substr($2, length($2) - length(version) + 1) == version) print $2 }'); do
		echo "$(apt-cache show --no-all-versions "$package" 2>/dev/null | awk '/^Size:/ { print $2; exit }') $package"
	done | sort -n | cut -d' ' -f2
}

# linux_source CACHE: sets $kernel_source_deb, Debian 13's linux-source-6.12,
# downloaded once for every build; its version in $kernel_source_version.
linux_source() {
	private_apt "$1" trixie amd64
	kernel_source_version=$(apt-cache show --no-all-versions linux-source-6.12 2>/dev/null | awk '/^Version:/ { print $2; exit }')
	[ -n "$kernel_source_version" ] || skip "no linux-source-6.12 on the mirror"
	cached "$1" "source/linux-source-6.12_$kernel_source_version" fetch_deb linux-source-6.12
	kernel_source_deb=$1/source/linux-source-6.12_$kernel_source_version/linux-source-6.12_${kernel_source_version}_all.deb
	[ -s "$kernel_source_deb" ] || bail_out "no $kernel_source_deb in the cache"
	unlocked
}

# kernel_built CACHE CONFIG WANT: builds linux-source-6.12 for the
# architecture of kernel_row from "make tinyconfig" and the fragment
# CONFIG, and checks that the resulting configuration has the line WANT.
kernel_built() {
	local cache=$1 here key need
	here=$(realpath "$(dirname "${BASH_SOURCE[0]}")")
	for need in make "$kernel_cc" bc bison flex xz; do
		command -v "$need" >/dev/null || skip "no $need to build the kernel (the test packages of packages.txt)"
	done
	[ -e /usr/include/gelf.h ] || skip "no libelf headers to build the kernel (package libelf-dev)"
	linux_source "$cache"
	key=${2%.config}-$kernel_source_version-$(sha256sum "$here/$2" | cut -c 1-12)
	cached "$cache" "kernels/$key" build_kernel "$here/$2" "$3"
	kernel_image=$cache/kernels/$key/${kernel_image_path##*/}
	kernel_about="linux-source-6.12 $kernel_source_version, built with $2"
}

# build_kernel CONFIG WANT DIR: the build itself, in DIR/src; leaves the
# image, its configuration and the build's log in DIR.
build_kernel() {
	local tree=$3/src started status
	mkdir -p "$tree" || return 1
	echo "# building the $kernel_arch kernel of ${1##*/} from linux-source-6.12 $kernel_source_version"
	started=$SECONDS
	dpkg-deb --fsys-tarfile "$kernel_source_deb" |
		tar -xOf - ./usr/src/linux-source-6.12.tar.xz | tar -xJf - -C "$tree" --strip-components=1 &&
		(cd "$tree" && make -s "${kernel_make_args[@]}" tinyconfig &&
			scripts/kconfig/merge_config.sh -m .config "$1" &&
			make -s "${kernel_make_args[@]}" olddefconfig &&
			make -s -j "$(nproc)" "${kernel_make_args[@]}" "${kernel_image_path##*/}") >"$3/build.log" 2>&1
	status=$?
	if [ "$status" != 0 ] || ! grep -qx "$2" "$tree/.config"; then
		tail -n 30 "$3/build.log" | sed 's/^/# /'
		bail_out "the kernel of ${1##*/} did not build, or lacks $2"
	fi
	cp "$tree/$kernel_image_path" "$3/" && cp "$tree/.config" "$3/config" && rm -rf "$tree" || return 1
	echo "# built in $((SECONDS - started)) s"
}
