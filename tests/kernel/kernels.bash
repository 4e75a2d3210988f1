# shellcheck shell=bash disable=SC2034 # it sets variables for the scripts
# SPDX-License-Identifier: MIT
# Sourced by the kernel test and bench/kernels, after the library: finds, fetches or builds the
# kernel image of one kind and sets $kernel (the image) and $kernel_about
# (where it came from), or skips with the reason.
#   deb12  Debian 12's own kernel, the newest in /boot
#   deb13  Debian 13's distribution kernel, from the mirror this machine's
#          apt uses, through a private apt configuration: nothing from
#          Debian 13 is installed on the machine
#   buddy  built from Debian 13's linux-source-6.12 with buddy.config, for
#          the hard-lockup detector that needs no performance counters
# Downloads and builds are kept in CACHE, keyed by version (and for buddy
# by the configuration), so a second run costs seconds.

# trixie_apt DIR: a private apt configuration in DIR that knows Debian 13's
# main suite and nothing installed; sets APT_CONFIG for the caller.
trixie_apt() {
	local dir=$1 mirror
	mirror=$(debian_mirror)
	[ -n "$mirror" ] || skip "no Debian mirror in this machine's apt sources"
	mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/etc"
	: >"$dir/status"
	echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" >"$dir/etc/sources.list"
	cat >"$dir/apt.conf" <<CONF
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

kernel_deb12() {
	kernel=$(printf '%s\n' /boot/vmlinuz-* | sort -V | tail -n 1)
	[ -r "$kernel" ] || skip "no readable kernel image in /boot (package linux-image-amd64)"
	kernel_about="$kernel"
}

kernel_deb13() {
	local cache=$1/deb13 package
	trixie_apt "$cache/apt"
	package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
	[ -n "$package" ] || skip "no Debian 13 kernel package on the mirror"
	kernel=$cache/$package/vmlinuz
	kernel_about="$package from the mirror's trixie suite"
	[ -s "$kernel" ] && return
	mkdir -p "$cache/$package"
	fetch_deb "$package" "$cache/$package"
	dpkg-deb --fsys-tarfile "$cache/$package/"*.deb | tar -xOf - --wildcards './boot/vmlinuz-*' >"$kernel.part" &&
		mv "$kernel.part" "$kernel" && rm -f "$cache/$package/"*.deb
	[ -s "$kernel" ] || skip "no kernel image in $package"
}

kernel_buddy() {
	local cache=$1/buddy here version key tree need
	here=$(dirname "${BASH_SOURCE[0]}")
	for need in make gcc bc bison flex xz; do
		command -v "$need" >/dev/null || skip "no $need to build the kernel (the test packages of packages.txt)"
	done
	[ -e /usr/include/gelf.h ] || skip "no libelf headers to build the kernel (package libelf-dev)"
	trixie_apt "$cache/apt"
	version=$(apt-cache show --no-all-versions linux-source-6.12 2>/dev/null | awk '/^Version:/ { print $2; exit }')
	[ -n "$version" ] || skip "no linux-source-6.12 on the mirror"
	key=$version-$(sha256sum "$here/buddy.config" | cut -c 1-12)
	kernel=$cache/$key/bzImage
	kernel_about="linux-source-6.12 $version, built with buddy.config"
	[ -s "$kernel" ] && return
	mkdir -p "$cache/$key"
	tree=$cache/$key/src
	rm -rf "$tree"
	mkdir -p "$tree"
	fetch_deb linux-source-6.12 "$cache/$key"
	echo "# building the buddy-detector kernel from linux-source-6.12 $version"
	local started=$SECONDS
	dpkg-deb --fsys-tarfile "$cache/$key/"linux-source-6.12_*.deb |
		tar -xOf - ./usr/src/linux-source-6.12.tar.xz | tar -xJf - -C "$tree" --strip-components=1 &&
		rm -f "$cache/$key/"*.deb &&
		(cd "$tree" && make -s tinyconfig &&
			scripts/kconfig/merge_config.sh -m .config "$(realpath "$here/buddy.config")" &&
			make -s olddefconfig && make -s -j "$(nproc)" bzImage) >"$cache/$key/build.log" 2>&1
	local status=$?
	if [ "$status" != 0 ] || ! grep -qx 'CONFIG_HARDLOCKUP_DETECTOR_BUDDY=y' "$tree/.config"; then
		tail -n 30 "$cache/$key/build.log" | sed 's/^/# /'
		rm -rf "$tree"
		bail_out "the buddy-detector kernel did not build"
	fi
	cp "$tree/arch/x86/boot/bzImage" "$kernel.part" && mv "$kernel.part" "$kernel"
	rm -rf "$tree"
	echo "# built in $((SECONDS - started)) s"
}
