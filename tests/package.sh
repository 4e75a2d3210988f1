#!/bin/bash
# Installing puts the binary in sbin and the manual page in man8, and the
# Debian package holds the same under /usr, in section admin, with its
# library dependencies worked out from the binary.
set -u
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/functions.sh"

has() { grep -qE -- "$2" <<<"$1"; }

DESTDIR=$work/root cmake --install "$build" --prefix /usr/local >/dev/null
installed=$(cd "$work/root" && find . -type f | sort)
expect "install: binary in sbin" test -x "$work/root/usr/local/sbin/tarvel"
expect "install: manual page in man8" test -s "$work/root/usr/local/share/man/man8/tarvel.8.gz"
expect "install: nothing else" test "$installed" = "$(printf '%s\n' ./usr/local/sbin/tarvel ./usr/local/share/man/man8/tarvel.8.gz)"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1)
deb=$(ls "$work"/*.deb 2>/dev/null | head -n 1)
expect "package built" test -n "$deb"
[ -n "$deb" ] || deb=/dev/null
contents=$(dpkg-deb -c "$deb" 2>/dev/null)
fields=$(dpkg-deb -f "$deb" 2>/dev/null)
expect "package: binary in /usr/sbin" has "$contents" '^-rwxr-xr-x root/root .* \./usr/sbin/tarvel$'
expect "package: manual page in man8" has "$contents" '^-rw-r--r-- root/root .* \./usr/share/man/man8/tarvel\.8\.gz$'
expect "package: files are these two" test "$(grep -c '^-' <<<"$contents")" = 2
expect "package: section admin" has "$fields" '^Section: admin$'
expect "package: depends on libc" has "$fields" '^Depends: .*libc6 \(>= '
expect "package: manual page renders" has "$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man8/tarvel.8.gz | gzip -dc | groff -mandoc -Tutf8 2>&1)" 'NMI watchdog'

finish
