# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Part of the tests' library (harness.bash sources it): the Debian 12 mirror
# that a machine's apt uses, for the tests and benchmarks that make a root
# or fetch kernels.  Debian's layouts: deb822 files in sources.list.d (a
# Debian installer writes debian.sources, mmdebstrap 0000debian.sources),
# or the one-line sources.list.

# debian_sources [ROOT]: the apt sources file under ROOT (by default /)
# that names bookworm, or nothing.
debian_sources() {
	local root=${1:-} file
	for file in "$root"/etc/apt/sources.list.d/*.sources; do
		[ -r "$file" ] && grep -qE '^Suites:.* bookworm( |$)' "$file" && echo "$file" && return
	done
	file=$root/etc/apt/sources.list
	[ -r "$file" ] && grep -qE '^deb .* bookworm( |$)' "$file" && echo "$file"
}

# debian_mirror [ROOT]: the address of the mirror that file names for
# bookworm, or nothing.
debian_mirror() {
	local file
	file=$(debian_sources "${1:-}")
	case $file in
	"") ;;
	*.sources)
		# A stanza a paragraph: the URIs of the one whose Suites name bookworm.
		awk 'BEGIN { RS = "" }
			/(^|\n)Suites:[^\n]* bookworm( |\n|$)/ && match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/) {
				uri = substr($0, RSTART, RLENGTH); sub(/^\n?URIs:[ \t]*/, "", uri); print uri; exit
			}' "$file"
		;;
	*) awk '$1 == "deb" && / bookworm( |$)/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$file" ;;
	esac
}

# bookworm_root NAME [MMDEBSTRAP_OPTION...] DIR: a Debian 12 root made by
# mmdebstrap from this machine's mirror as DIR/NAME (its ending decides the
# format: a folder, .tar, .tar.gz); made to be a builder for cached.
# Skips where the mirror cannot be reached.
bookworm_root() {
	local name=$1 dir=${*: -1} sources
	local options=("${@:2:$# - 2}")
	sources=$(debian_sources)
	[ -n "$sources" ] || skip "no apt sources on this machine name Debian 12 (bookworm)"
	mmdebstrap "${options[@]}" bookworm "$dir/$name" "$sources" >"$dir/mmdebstrap.log" 2>&1 ||
		skip "mmdebstrap could not make a Debian 12 root (mirror out of reach?): $(tail -n 1 "$dir/mmdebstrap.log")"
}
