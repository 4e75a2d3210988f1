# shellcheck shell=bash disable=SC2034 # it sets variables for the scripts
# SPDX-License-Identifier: MIT
# Sourced by the kernel test and bench/kernels, after the library: finds,
# fetches or builds the kernel image of one kind, or skips with the reason.
# Downloads and builds are kept in CACHE, keyed by version (and for a build
# by its configuration), so a second run costs seconds.  Tests run side by
# side: each artefact is made once, under its lock, aside, then renamed into
# place (cached, in the library), so that no test sees one half made.

# The kinds: name | architecture | the hard-lockup detector that runs on it
# under QEMU (none, buddy: each CPU watches another, perf: it holds one
# performance counter on each CPU it watches) | where it comes from.
kernel_kinds='deb12|amd64|none|Debian 12 own kernel, the newest in /boot
deb13|amd64|none|Debian 13 kernel from the mirror (its perf detector finds no counters under QEMU)
buddy|amd64|buddy|built from Debian 13 linux-source-6.12 with buddy.config
arm64-deb12|arm64|none|Debian 12 arm64 kernel from the mirror
arm64-deb13|arm64|buddy|Debian 13 arm64 kernel from the mirror
arm64-perf|arm64|perf|built from Debian 13 linux-source-6.12 with perf.config'

# kind_row KIND: sets $arch and $detector from the table.
kind_row() {
	local row
	row=$(grep "^$1|" <<<"$kernel_kinds") || bail_out "no kernel of the kind '$1'"
	IFS='|' read -r _ arch detector _ <<<"$row"
}

# kernel_kind KIND CACHE: sets $arch, $detector, $kernel (the image),
# $kernel_about and $kernel_append (what its command line needs).
kernel_kind() {
	kind_row "$1"
	kernel_append=""
	case $1 in
	deb12) kernel_from_boot ;;
	deb13) kernel_from_mirror "$2" trixie amd64 ;;
	buddy) kernel_built "$2" amd64 buddy.config CONFIG_HARDLOCKUP_DETECTOR_BUDDY=y ;;
	arm64-deb12) kernel_from_mirror "$2" bookworm arm64 ;;
	arm64-deb13) kernel_from_mirror "$2" trixie arm64 ;;
	arm64-perf)
		kernel_built "$2" arm64 perf.config CONFIG_HARDLOCKUP_DETECTOR_PERF=y
		# The perf detector's interrupt is a pseudo-NMI, which GICv3
		# gives only when asked.
		kernel_append=irqchip.gicv3_pseudo_nmi=1
		;;
	esac
}

# locked FILE: holds the lock FILE until unlocked (or the script ends);
# one lock at a time.
locked() {
	exec {lock_fd}>"$1" || bail_out "cannot open the lock $1"
	flock "$lock_fd" || bail_out "cannot take the lock $1"
}
unlocked() { exec {lock_fd}>&-; }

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
	kernel=$(printf '%s\n' /boot/vmlinuz-* | sort -V | tail -n 1)
	[ -r "$kernel" ] || skip "no readable kernel image in /boot (package linux-image-amd64)"
	kernel_about="$kernel"
}

# kernel_from_mirror CACHE SUITE ARCH: the distribution kernel of SUITE for
# ARCH (an arm64 vmlinuz is a plain Image, which QEMU boots as it is).
kernel_from_mirror() {
	local package
	private_apt "$1" "$2" "$3"
	package=$(apt-cache depends "linux-image-$3" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
	[ -n "$package" ] || skip "no $2 $3 kernel package on the mirror"
	cached "$1" "kernels/$package" unpack_kernel "$package"
	kernel=$1/kernels/$package/vmlinuz
	kernel_about="$package from the mirror's $2 suite"
	unlocked
}

# unpack_kernel PACKAGE DIR: PACKAGE's kernel image as DIR/vmlinuz.
unpack_kernel() {
	fetch_deb "$1" "$2"
	dpkg-deb --fsys-tarfile "$2/"*.deb | tar -xOf - --wildcards './boot/vmlinuz-*' >"$2/vmlinuz" || return 1
	rm -f "$2/"*.deb
	[ -s "$2/vmlinuz" ] || skip "no kernel image in $1"
}

# linux_source CACHE: sets $source_deb, Debian 13's linux-source-6.12,
# downloaded once for every build; its version in $source_version.
linux_source() {
	private_apt "$1" trixie amd64
	source_version=$(apt-cache show --no-all-versions linux-source-6.12 2>/dev/null | awk '/^Version:/ { print $2; exit }')
	[ -n "$source_version" ] || skip "no linux-source-6.12 on the mirror"
	cached "$1" "source/linux-source-6.12_$source_version" fetch_deb linux-source-6.12
	source_deb=$1/source/linux-source-6.12_$source_version/linux-source-6.12_${source_version}_all.deb
	[ -s "$source_deb" ] || bail_out "no $source_deb in the cache"
	unlocked
}

# The build tools, and make's arguments and the image, per architecture.
build_tools_amd64=(make gcc bc bison flex xz)
build_tools_arm64=(make aarch64-linux-gnu-gcc bc bison flex xz)
make_args_amd64=(ARCH=x86_64)
make_args_arm64=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-)
image_amd64=arch/x86/boot/bzImage
image_arm64=arch/arm64/boot/Image

# kernel_built CACHE ARCH CONFIG WANT: builds linux-source-6.12 for ARCH
# from "make tinyconfig" and the fragment CONFIG, and checks that the
# resulting configuration has the line WANT.
kernel_built() {
	local cache=$1 here key need
	local -n tools=build_tools_$2 image=image_$2
	here=$(realpath "$(dirname "${BASH_SOURCE[0]}")")
	for need in "${tools[@]}"; do
		command -v "$need" >/dev/null || skip "no $need to build the kernel (the test packages of packages.txt)"
	done
	[ -e /usr/include/gelf.h ] || skip "no libelf headers to build the kernel (package libelf-dev)"
	linux_source "$cache"
	key=${3%.config}-$source_version-$(sha256sum "$here/$3" | cut -c 1-12)
	cached "$cache" "kernels/$key" build_kernel "$2" "$here/$3" "$4"
	kernel=$cache/kernels/$key/${image##*/}
	kernel_about="linux-source-6.12 $source_version, built with $3"
}

# build_kernel ARCH CONFIG WANT DIR: the build itself, in DIR/src; leaves
# the image and the build's log in DIR.
build_kernel() {
	local tree=$4/src started status
	local -n make_args=make_args_$1 image=image_$1
	mkdir -p "$tree" || return 1
	echo "# building the $1 kernel of ${2##*/} from linux-source-6.12 $source_version"
	started=$SECONDS
	dpkg-deb --fsys-tarfile "$source_deb" |
		tar -xOf - ./usr/src/linux-source-6.12.tar.xz | tar -xJf - -C "$tree" --strip-components=1 &&
		(cd "$tree" && make -s "${make_args[@]}" tinyconfig &&
			scripts/kconfig/merge_config.sh -m .config "$2" &&
			make -s "${make_args[@]}" olddefconfig && make -s -j "$(nproc)" "${make_args[@]}" "${image##*/}") >"$4/build.log" 2>&1
	status=$?
	if [ "$status" != 0 ] || ! grep -qx "$3" "$tree/.config"; then
		tail -n 30 "$4/build.log" | sed 's/^/# /'
		bail_out "the kernel of ${2##*/} did not build, or lacks $3"
	fi
	cp "$tree/$image" "$4/" && cp "$tree/.config" "$4/config" && rm -rf "$tree" || return 1
	echo "# built in $((SECONDS - started)) s"
}
