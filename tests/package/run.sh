#!/bin/bash
# SPDX-License-Identifier: MIT
# Installing puts the binary in sbin, the manual page in man8 and the bash
# completion where bash-completion looks.  The Debian package, built from
# debian/ on copies of the tree (dpkg-buildpackage writes into the tree and
# beside it, never into the checkout): it holds those under /usr with the
# copyright and changelog, is clean under lintian --pedantic, carries the
# hardening with the distribution's flags, runs only the self-contained
# test labels during its build, and is bit-identical when built again in
# another folder under another umask.
#
#   tests/package/run.sh SOURCE BUILD
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
source=$(realpath -e "${1:-}") || bail_out "no source tree at '${1:-}'"
build=$(realpath -e "${2:-}") || bail_out "no build tree at '${2:-}'"
need_commands dpkg-buildpackage dh lintian git cmake pkg-config dpkg blhc hardening-check checkbashisms man objcopy
git -C "$source" rev-parse --git-dir >/dev/null 2>&1 || skip "$source is not a git checkout"
deadline
make_work
arch=$(dpkg --print-architecture)

plan 3
# packages.txt and the package's Build-Depends name the same packages.
build_depends=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$source/debian/control" | grep -oE '^ [a-z0-9][a-z0-9+.-]*' | tr -d ' ' | grep -v '^debhelper-compat$' | sort)
listed=$(awk '!/^#/ && ($2 == "build" || $2 == "test") { print $1 }' "$source/packages.txt" | sort)
unlisted=$(comm -23 <(echo "$build_depends") <(echo "$listed"))
verdict "every Build-Depends is in packages.txt ($build_depends)" "${unlisted:+ not listed: $unlisted}"
DESTDIR=$work/root cmake --install "$build" --prefix /usr/local >/dev/null
installed=$(cd "$work/root" && find . -type f | sort)
expect "install: the binaries, the Slurm scripts and their library, the systemd units, the manual pages, the completion, the examples" test "$installed" = "$(printf '%s\n' \
	./usr/local/bin/profile-nmi-off \
	./usr/local/bin/tarvel-counters \
	./usr/local/bin/tarvel-metrics \
	./usr/local/lib/systemd/system/tarvel-metrics.service \
	./usr/local/lib/systemd/system/tarvel-metrics.timer \
	./usr/local/lib/systemd/system/tarvel@.service \
	./usr/local/libexec/tarvel/records.sh \
	./usr/local/libexec/tarvel/removal-warning \
	./usr/local/libexec/tarvel/slurm-epilog \
	./usr/local/libexec/tarvel/slurm-health \
	./usr/local/libexec/tarvel/slurm-prolog \
	./usr/local/sbin/tarvel \
	./usr/local/share/bash-completion/completions/tarvel \
	./usr/local/share/doc/tarvel/examples/sudoers \
	./usr/local/share/man/man1/profile-nmi-off.1.gz \
	./usr/local/share/man/man1/tarvel-counters.1.gz \
	./usr/local/share/man/man1/tarvel-metrics.1.gz \
	./usr/local/share/man/man8/tarvel.8.gz)"
expect "completion: installed where bash-completion looks" \
	test "$(pkg-config --variable=completionsdir bash-completion)" = /usr/share/bash-completion/completions

# package NAME UMASK [DEB_BUILD_OPTIONS]: copies the tree and builds the
# package under UMASK in a folder of its own, $work/NAME; prints the
# build's output where it fails.
package() {
	if ! (umask "$2" && package_built "$source" "$work/$1" "${3:-}"); then
		echo "dpkg-buildpackage failed in $1; its output:"
		cat "$work/$1/build.log"
		return 1
	fi
}
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(cd "$source" && dpkg-parsechangelog -STimestamp)
# the folder | the umask | DEB_BUILD_OPTIONS | what the build is
# The first build runs one job at a time: blhc matches each "Building CXX
# object" line with its compiler command among the few lines that follow,
# and a parallel make can print more than that in between.
builds=$(cat <<'BUILDS'
a|022|parallel=1|the package
other/folder|077||the package again elsewhere
nocheck|022|nocheck|the package with nocheck
BUILDS
)
plan "$(rows "$builds")"
while IFS='|' read -r folder mask options what; do
	problems=""
	package "$folder" "$mask" "$options" || problems=" dpkg-buildpackage failed"
	verdict "$what built (umask $mask)" "$problems"
done < <(table "$builds")

deb=$work/a/tarvel_1.0.0_$arch.deb
[ -f "$deb" ] || bail_out "no $(basename "$deb") was built: $(ls "$work/a")"
plan 4
expect "a -dbgsym package beside it" test -f "$work/a/tarvel-dbgsym_1.0.0_$arch.deb"
expect "a source package beside it" test -f "$work/a/tarvel_1.0.0.dsc"
for name in tarvel tarvel-dbgsym; do
	expect "reproducible: $name is bit-identical across folders and umasks" \
		cmp "$work/a/${name}_1.0.0_$arch.deb" "$work/other/folder/${name}_1.0.0_$arch.deb"
done

plan 3
problems=""
want_text "its labels" "$(sed -n '/^Label Time Summary:/,/^$/p' "$work/a/build.log" | awk 'NR > 1 && NF { print $1 }')" $'doc\ne2e\nunit'
verdict "the build ran the labels doc, e2e and unit, and no other" "$problems"
expect "the build ran every test it chose" has "$(cat "$work/a/build.log")" '100% tests passed'
# The pattern that finds no test in the nocheck build finds them where
# tests ran.
[ "$(grep -c 'Test #' "$work/a/build.log")" -gt 0 ] || bail_out "no 'Test #' line in the build that ran its tests"
expect "nocheck runs no test" test "$(grep -c 'Test #' "$work/nocheck/build.log")" = 0

plan 15
# lintian leaves temporary files behind: in the work folder, not in /tmp.
# The Standards-Version is Debian 12's newest (its lintian tags any later
# one), which Debian 13's lintian notes as out of date, and nothing else.
tags=$(TMPDIR=$work lintian --pedantic -I -E --display-experimental --info "$work/a/tarvel_1.0.0_$arch.changes" 2>&1 | grep -E '^[EWIPX]: ')
[ "$(debian_release)" = bookworm ] ||
	tags=$(grep -vx 'I: tarvel source: out-of-date-standards-version 4\.6\.2 (released 2022-12-17) (current is [0-9.]*)' <<<"$tags")
# Testing's lintian alone notes what Debian 12 needs: the debhelper compat
# level 13, the highest that Debian 12's and 13's debhelper hold stable
# (neither provides debhelper-compat (= 14)), and the fields Priority:
# optional and Rules-Requires-Root: no, which testing's dpkg takes as its
# defaults and Debian 12's dpkg does not (it requires root by default).
[ "$(debian_release)" != forky ] ||
	tags=$(grep -vxE 'P: tarvel source: (package-uses-old-debhelper-compat-version 13|redundant-priority-optional-field \[debian/control:[0-9]+\]|redundant-rules-requires-root-no-field \[debian/control:[0-9]+\])' <<<"$tags")
# lintian's spelling check reads every string of a binary, its machine code
# too: a word that no string of its read-only data holds is code that
# spells it (g++ 16 makes tarvel-counters spell "wtH"), not a text of ours.
while read -r word binary; do
	if ! { dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./$binary" >"$work/binary" &&
		objcopy -O binary --only-section=.rodata "$work/binary" "$work/rodata"; }; then
		bail_out "cannot read $binary's read-only data from $(basename "$deb")"
	fi
	grep -qaF -- "$word" "$work/rodata" ||
		tags=$(grep -vxE "X: tarvel: spelling-error-in-binary $word [^ ]+ \[$binary\]" <<<"$tags")
done < <(sed -nE 's/^X: tarvel: spelling-error-in-binary ([^ ]+) [^ ]+ \[([^]]+)\]$/\1 \2/p' <<<"$tags")
verdict "lintian --pedantic -I -E --display-experimental: no tag" "${tags:+ $tags}"

# The units go where the release's systemd keeps its own: Debian 12's in
# /lib, Debian 13's in /usr/lib (its packages ship nothing under an
# aliased folder).
units=usr/lib/systemd/system
[ "$(debian_release)" != bookworm ] || units=lib/systemd/system
contents=$(dpkg-deb -c "$deb")
files=$(awk '/^-/ { print $1, $2, $6 }' <<<"$contents" | sort)
expect "package: its files, owned by root, with their modes (the units in /$units)" test "$files" = "$(printf '%s\n' \
	"-rw-r--r-- root/root ./$units/tarvel-metrics.service" \
	"-rw-r--r-- root/root ./$units/tarvel-metrics.timer" \
	"-rw-r--r-- root/root ./$units/tarvel@.service" \
	'-rwxr-xr-x root/root ./usr/bin/profile-nmi-off' \
	'-rwxr-xr-x root/root ./usr/bin/tarvel-counters' \
	'-rwxr-xr-x root/root ./usr/bin/tarvel-metrics' \
	'-rwxr-xr-x root/root ./usr/libexec/tarvel/records.sh' \
	'-rwxr-xr-x root/root ./usr/libexec/tarvel/removal-warning' \
	'-rwxr-xr-x root/root ./usr/libexec/tarvel/slurm-epilog' \
	'-rwxr-xr-x root/root ./usr/libexec/tarvel/slurm-health' \
	'-rwxr-xr-x root/root ./usr/libexec/tarvel/slurm-prolog' \
	'-rwxr-xr-x root/root ./usr/sbin/tarvel' \
	'-rw-r--r-- root/root ./usr/share/bash-completion/completions/tarvel' \
	'-rw-r--r-- root/root ./usr/share/doc/tarvel/README.md.gz' \
	'-rw-r--r-- root/root ./usr/share/doc/tarvel/changelog.gz' \
	'-rw-r--r-- root/root ./usr/share/doc/tarvel/copyright' \
	'-rw-r--r-- root/root ./usr/share/doc/tarvel/examples/sudoers' \
	'-rw-r--r-- root/root ./usr/share/man/man1/profile-nmi-off.1.gz' \
	'-rw-r--r-- root/root ./usr/share/man/man1/tarvel-counters.1.gz' \
	'-rw-r--r-- root/root ./usr/share/man/man1/tarvel-metrics.1.gz' \
	'-rw-r--r-- root/root ./usr/share/man/man8/tarvel.8.gz' | sort)"
expect "package: every folder 0755" test "$(grep '^d' <<<"$contents" | grep -vc '^drwxr-xr-x root/root')" = 0
fields=$(dpkg-deb -f "$deb")
expect "package: section admin" has "$fields" '^Section: admin$'
expect "package: depends on libc" has "$fields" '^Depends: .*libc6 \(>= '
expect "package: manual page renders" has "$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man8/tarvel.8.gz | gzip -dc | groff -mandoc -Tutf8 2>&1)" 'NMI watchdog'

must dpkg-deb -x "$deb" "$work/unpacked"
sudoers=$work/unpacked/usr/share/doc/tarvel/examples/sudoers
expect "package: the sudoers example names /usr/sbin/tarvel" has "$(cat "$sudoers")" ' NOPASSWD: /usr/sbin/tarvel -nmi 0, /usr/sbin/tarvel -nmi 1$'
expect "package: the sudoers example passes visudo -cf" visudo -qcf "$sudoers"
expect "package: the unit runs /usr/sbin/tarvel" has "$(cat "$work/unpacked/$units/tarvel@.service")" '^ExecStart=/usr/sbin/tarvel -nmi %i$'
expect "package: tarvel-metrics.service writes node_exporter's textfile folder" has "$(cat "$work/unpacked/$units/tarvel-metrics.service")" \
	'^ExecStart=/usr/bin/tarvel-metrics --textfile /var/lib/prometheus/node-exporter$'
expect "package: tarvel-metrics sources the Slurm scripts' /usr/libexec/tarvel/records.sh" \
	has "$(cat "$work/unpacked/usr/bin/tarvel-metrics")" "^slurm_scripts='/usr/libexec/tarvel'$"

# Its removal, its maintainer scripts run as dpkg runs them (removal.sh):
# the metrics timer and service stopped, the metrics file removed; the
# warning where Slurm's configuration still names the scripts the shared
# one, which the prerm runs and whose failure never stops the removal.
plan 2
must dpkg-deb -e "$deb" "$work/control"
"$here/removal.sh" "$work/unpacked" "$work/control" >"$work/removal.log" 2>&1
status=$?
verdict "removal: the metrics timer and service stopped, tarvel.prom removed (removal.sh)" \
	"$([ "$status" = 0 ] || { echo " exit $status:"; grep -E '^(not ok|Bail out!|1\.\.0)' "$work/removal.log"; })"
expect "removal: the prerm runs the shared warning, and goes on whatever it meets" \
	has "$(cat "$work/control/prerm")" '^	/usr/libexec/tarvel/removal-warning \|\| true$'

# The distribution's flags and the project's hardening together.
plan 1
for binary in usr/sbin/tarvel usr/bin/tarvel-counters; do
	"$here/hardening.sh" "$work/unpacked/$binary" "$work/a/tarvel-1.0.0/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)" >"$work/hardening.log" 2>&1
	status=$?
	verdict "hardening of the packaged /$binary" "$([ "$status" = 0 ] || echo " exit $status: $(grep -E '^(not ok|Bail out!)' "$work/hardening.log" || tail -n 3 "$work/hardening.log")")"
done
commands=$(cat "$work/a/tarvel-1.0.0/obj-"*/compile_commands.json)
expect "distribution build: no -U_FORTIFY_SOURCE" test "$(grep -c -- '-U_FORTIFY_SOURCE' <<<"$commands")" = 0
expect "distribution build: no -Werror" test "$(grep -c -- '-Werror ' <<<"$commands")" = 0
expect "distribution build: switches recorded" has "$commands" '-frecord-gcc-switches'

# ---- Debian's QA tools ----------------------------------------------------
# hardening-check finds no stack protector (it looks for an import of
# __stack_chk_fail, which a binary none of whose functions needs a canary
# lacks; hardening.sh reads the recorded -fstack-protector-strong instead),
# and neither stack-clash protection nor CFI, which Debian 12's build flags
# do not ask for: those three lines are expected.
plan 5
expect "blhc --all: the build log shows the distribution's flags everywhere" test -z "$(blhc --all "$work/a/build.log" 2>&1)"
hardening=$(hardening-check "$work/unpacked/usr/sbin/tarvel" 2>&1)
verdict "hardening-check: PIE, fortified functions, read-only relocations, immediate binding" \
	"$(for feature in 'Position Independent Executable' 'Fortify Source functions' 'Read-only relocations' 'Immediate binding'; do
		has "$hardening" "^ $feature: yes" || echo " $feature: $(grep "$feature" <<<"$hardening")"
	done)"
mapfile -t shell_scripts < <(cd "$work/unpacked" && grep -rlE '^#! ?/bin/sh' usr)
verdict "checkbashisms: nothing in the /bin/sh scripts it ships (${shell_scripts[*]})" \
	"$([ "${#shell_scripts[@]}" -gt 0 ] || echo " none found"; (cd "$work/unpacked" && checkbashisms "${shell_scripts[@]}" 2>&1))"
warnings=$(MANWIDTH=80 man --warnings -l "$work/unpacked/usr/share/man/man8/tarvel.8.gz" 2>&1 >/dev/null)
verdict "man --warnings: none" "${warnings:+ $warnings}"
expect "the package's files need no other package (Depends: libc6 only)" \
	test "$(dpkg-deb -f "$deb" Depends)" = "$(dpkg-deb -f "$deb" Depends | grep -oE '^libc6 \(>= [0-9.]+\)$')"

finish
