# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Part of the tests' library (harness.bash sources it): the Debian mirror
# that a machine's apt uses, for the tests and benchmarks that make a root
# or fetch kernels, on Debian 13 (trixie), 12 (bookworm) or testing
# (forky).  Debian's layouts: deb822 files in sources.list.d (a Debian
# installer writes debian.sources, mmdebstrap 0000debian.sources), or the
# one-line sources.list (mmdebstrap's too, given a line).

# debian_release [ROOT]: the codename of the Debian release under ROOT (by
# default /), as its os-release names it: trixie, bookworm, forky.
debian_release() {
	local file
	for file in "${1:-}/etc/os-release" "${1:-}/usr/lib/os-release"; do
		[ -r "$file" ] || continue
		sed -n 's/^VERSION_CODENAME=//p' "$file" | tr -d "\"'"
		return
	done
}

# debian_sources [ROOT]: the apt sources file under ROOT (by default /)
# that names ROOT's release, or nothing.
debian_sources() {
	local root=${1:-} file release
	release=$(debian_release "$root")
	[ -n "$release" ] || return 0
	for file in "$root"/etc/apt/sources.list.d/*.sources "$root"/etc/apt/sources.list.d/*.list "$root"/etc/apt/sources.list; do
		[ -r "$file" ] && [ -n "$(sources_mirror "$file" "$release")" ] && echo "$file" && return
	done
}

# sources_mirror FILE RELEASE: the first URI that FILE gives for the
# Debian packages (deb) of RELEASE, in either form.
sources_mirror() {
	case $1 in
	*.sources)
		# A stanza a paragraph, its comment lines left out.
		awk -v release="$2" 'BEGIN { RS = "" }
			function field(name,   i, line, text) {
				for (i = 1; i <= n; i++)
					if (lines[i] ~ "^" name ":") { text = lines[i]; sub(/^[^:]*:[ \t]*/, "", text); return " " text " " }
				return ""
			}
			{
				n = split($0, all, "\n"); m = 0
				for (i = 1; i <= n; i++) if (all[i] !~ /^#/) lines[++m] = all[i]
				n = m
				if (field("Types") !~ /[ \t]deb[ \t]/ || field("Suites") !~ "[ \t]" release "[ \t]" ||
					field("Enabled") ~ /[ \t]no[ \t]/) next
				# Split at blanks, the leading ones left out (mawk and gawk alike).
				if (split(field("URIs"), uris, " ") > 0) { print uris[1]; exit }
			}' "$1"
		;;
	*)
		awk -v release="$2" '$1 == "deb" {
			for (i = 2; i <= NF && $i ~ /^\[/; i++)
				while ($i !~ /\]$/ && i < NF) i++
			if ($(i + 1) == release) { print $i; exit }
		}' "$1"
		;;
	esac
}

# debian_mirror [ROOT]: the address of the mirror that ROOT's sources name
# for its release, or nothing.
debian_mirror() {
	local file
	file=$(debian_sources "${1:-}")
	[ -z "$file" ] || sources_mirror "$file" "$(debian_release "${1:-}")"
}

# debian_root SUITE NAME [MMDEBSTRAP_OPTION...] DIR: a root of Debian's
# SUITE (trixie, bookworm, forky) made by mmdebstrap from this machine's
# mirror as DIR/NAME (its ending decides the format: a folder, .tar,
# .tar.gz); made to be a builder for cached.  Its sources name SUITE alone
# (given this machine's sources file, mmdebstrap would take the suites it
# names).
# Skips where the mirror cannot be reached.
debian_root() {
	local suite=$1 name=$2 dir=${*: -1} mirror
	local options=("${@:3:$# - 3}")
	mirror=$(debian_mirror)
	[ -n "$mirror" ] || skip "no Debian mirror in this machine's apt sources (for $(debian_release))"
	# Testing's Release file, where a mirror serves a snapshot of it, is past
	# its Valid-Until: the root's apt, and its own later, take it anyway.
	case $suite in
	forky | testing) options+=(--aptopt='Acquire::Check-Valid-Until "false"') ;;
	esac
	mmdebstrap "${options[@]}" "$suite" "$dir/$name" "deb $mirror $suite main" >"$dir/mmdebstrap.log" 2>&1 ||
		skip "mmdebstrap could not make a $suite root (mirror out of reach?): $(tail -n 1 "$dir/mmdebstrap.log")"
}
