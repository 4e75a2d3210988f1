#!/bin/bash
# SPDX-License-Identifier: MIT
# The package in clean roots of this machine's Debian release (13 or 12,
# what the package was built for): piuparts installs, purges and installs
# it again; then its own tests (debian/tests/control), where Debian runs
# them: autopkgtest against the installed package in a fresh testbed,
# with its unshare backend (no daemon, no virtual machine).  The package is
# built from a copy of the tree; the testbed, a tarball made with
# mmdebstrap, is kept in CACHE (made once, as the library's cached makes
# what it keeps).  Every test must pass: a skipped one fails.
# The unshare backend needs subordinate ids for root: where /etc/subuid or
# /etc/subgid gives none, this says so and gives a range in a private
# mount namespace alone, a copy with it bound over the file (or, where
# there is no such file, a copy of /etc over /etc): the machine's own
# files stay as they are.
#
#   tests/package/autopkgtest.sh SOURCE CACHE        (as root)
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
source=$(realpath -e "${1:-}") || bail_out "no source tree at '${1:-}'"
cache=${2:?the folder for the testbed}
need_root
need_commands autopkgtest autopkgtest-virt-unshare mmdebstrap newuidmap dpkg-buildpackage git piuparts
enter_private_mounts "$0" "$@"
deadline 1500
make_work

for ids in /etc/subuid /etc/subgid; do
	grep -q '^root:' "$ids" 2>/dev/null && continue
	echo "# no range for root in $ids: root:1000000:65536 given in this mount namespace, for the unshare backend"
	copy=$work/${ids##*/}
	{ cat "$ids" 2>/dev/null; echo "root:1000000:65536"; } >"$copy" || bail_out "cannot write $copy"
	must chmod 644 "$copy"
	if [ ! -e "$ids" ] && [ ! -d "$work/etc" ]; then
		must cp -a /etc "$work/etc"
		bind_over "$work/etc" /etc
	fi
	if [ -e "$ids" ]; then bind_over "$copy" "$ids"; else must cp "$copy" "$work/etc/${ids##*/}"; fi
	grep -q '^root:' "$ids" || bail_out "no range for root in $ids, though one was given"
done

must mkdir -p "$cache"
cache=$(realpath "$cache")
release=$(debian_release)
[ -n "$release" ] || skip "this machine's os-release names no Debian release"
cached "$cache" "$release-testbed" debian_root "$release" "$release.tar" --variant=apt --include=apt-utils
testbed=$cache/$release-testbed/$release.tar

# The package, from the tree as git sees it; its build's own tests ran in
# the package test.
package_built "$source" "$work" nocheck ||
	bail_out "the package did not build: $(tail -n 5 "$work/build.log")"
changes=$(printf '%s\n' "$work"/tarvel_*.changes)
[ -f "$changes" ] || bail_out "no .changes beside the package"
tests=$(grep -cE '^(Test-Command|Tests):' "$source/debian/tests/control")

# piuparts: installed, purged and installed again in a clean root
# (minbase), made once and kept in CACHE.
plan 1
cached "$cache" "$release-minbase" debian_root "$release" "$release.tar.gz" --variant=minbase
started=$SECONDS
timeout 900 piuparts --install-purge-install -d "$release" -m "$(debian_mirror "")" \
	-b "$cache/$release-minbase/$release.tar.gz" -t "$work" "$work"/tarvel_*.deb >"$work/piuparts.log" 2>&1
status=$?
echo "# piuparts exit $status after $((SECONDS - started)) s"
verdict "piuparts: installs, purges and installs again in a clean $release root" \
	"$(has "$(tail -n 3 "$work/piuparts.log")" 'PASS: All tests' || { echo " exit $status:"; grep -E 'ERROR|FAIL' "$work/piuparts.log" | head -n 5; })"

plan $((tests + 1))
expect "the source package declares its tests" grep -qx 'Testsuite: autopkgtest' "$work"/tarvel_*.dsc
started=$SECONDS
# The switch that makes skips failures is CI's, not the testbed's.
timeout 1200 env -u TARVEL_NO_SKIP autopkgtest -U --summary-file="$work/summary" --output-dir="$work/out" "$changes" \
	-- unshare --tarball "$testbed" >"$work/autopkgtest.log" 2>&1
status=$?
echo "# autopkgtest exit $status after $((SECONDS - started)) s; its summary:"
sed 's/^/# /' "$work/summary" 2>/dev/null
while read -r name result rest; do
	verdict "autopkgtest $name: $result${rest:+ $rest}" \
		"$([ "$result" = PASS ] || { echo " its failures:"; grep -E '^(not ok|Bail out!|1\.\.0 # SKIP)' "$work/out/$name-stdout" 2>/dev/null; })"
done <"$work/summary"
[ -s "$work/summary" ] || { echo "# autopkgtest's last lines:"; tail -n 20 "$work/autopkgtest.log" | sed 's/^/#   /'; }
finish
