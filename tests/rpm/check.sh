#!/bin/bash
# SPDX-License-Identifier: MIT
# The RPM package, built as the README's "On Rocky, Alma, RHEL, Fedora or
# SUSE" builds it (its git archive and rpmbuild lines, run as they stand
# in a clone of the tree's committed state), on Debian's rpm: rpmbuild
# --nodeps, since its database knows none of the build's packages.  Built
# in both layouts, rpm's default sbin folder and Fedora 42's merged one,
# each with its %check, which runs the labels the Debian package's build
# runs, none skipped.  The package's build dependencies as each distribution
# names them; its calls of systemd's scriptlet macros, which Debian's rpm
# lacks, with stand-ins; its version, CMake's, which the Debian changelog
# shares; rpmlint under rpmlint.toml beside this script; and each binary
# package installed, installed again and erased with rpm --root in a root
# that holds only busybox (the scriptlets' shell and tools): its files where
# the unit and the sudoers example say, no instance of the unit enabled,
# the links "systemctl enable" made kept by an upgrade and removed with the
# package, and the warning where slurm.conf still names the prolog.
# Everything rpm writes stays in the work folder (HOME, rpm's database and
# temporary files there); rpmlint reads no configuration of the machine's.
#
#   tests/rpm/check.sh SOURCE        (as root; TARVEL_SECONDS, its budget in
#                                     tests/CMakeLists.txt, sets its deadline)
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
source=$(realpath -e "${1:-}") || bail_out "no source tree at '${1:-}'"
need_root
# rpmlint's BashismsCheck runs checkbashisms (devscripts); rpmlint 2.7
# stops where it is missing.
need_commands rpm rpmbuild rpmspec rpm2cpio rpmlint checkbashisms git busybox visudo dpkg-parsechangelog gzip cpio
git -C "$source" rev-parse --git-dir >/dev/null 2>&1 || skip "$source is not a git checkout"
deadline
make_work

section="On Rocky, Alma, RHEL, Fedora or SUSE"
commands=$(doc_block "$source/README.md" "$section" 1)
suse_commands=$(doc_block "$source/README.md" "$section" 2)
archive=$(grep '^git archive ' <<<"$commands")
build=$(grep '^rpmbuild -ta ' <<<"$commands")
installed_glob=$(grep -o ' dnf install .*' <<<"$commands" | awk '{ print $NF }')
# shellcheck disable=SC2016 # the README's $(...), as text
buildrequires=$(grep -o '\$(rpmspec [^)]*)' <<<"$suse_commands" | sed 's/^..//; s/.$//')
# The sudoers example's install line, for machines without documents.
sudoers_install=$(doc_block "$source/README.md" "$section" 3 | grep '^install .*/etc/sudoers\.d/' | awk '{ print $(NF - 1) }')
if [ -z "$archive" ] || [ -z "$build" ] || [ -z "$installed_glob" ] || [ -z "$buildrequires" ] || [ -z "$sudoers_install" ]; then
	bail_out "the README's '$section' lacks its git archive, rpmbuild, dnf install, rpmspec or sudoers install command"
fi

# The README's row of where the packages are checked, for this release:
# the rpm and rpmlint it names are the ones here.
release=$(debian_release)
checked=$(grep -E "^\| Debian [0-9a-z]+ \($release\) \|" "$source/README.md")
rpm_version=$(rpm --version | grep -oE '[0-9]+\.[0-9]+' | head -n 1)
rpmlint_version=$(rpmlint --version 2>/dev/null | grep -oE '[0-9]+\.[0-9]+' | head -n 1)
plan 1
verdict "the README's row for Debian $release names its rpm $rpm_version and rpmlint $rpmlint_version" \
	"$(has "$checked" "rpm ${rpm_version//./\\.} and rpmlint ${rpmlint_version//./\\.}([^0-9.]|$)" || echo " its row: '$checked'")"

# rpmlint reads no configuration of this machine's (XDG_CONFIG_DIRS).
export HOME=$work/home XDG_CONFIG_DIRS=$work/xdg XDG_CONFIG_HOME=$work/home/.config
must mkdir -p "$HOME" "$work/tmp"
# Debian's brp-compress reads with read -d, which Debian's /bin/sh (dash)
# does not take.  rpm 4.20 and later's unshare plugin gives scriptlets a
# private /tmp and /home, which it cannot under --root and says so at
# every install: not loaded here (rpm 4.18 has none, and ignores the
# macro).
cat >"$HOME/.rpmmacros" <<MACROS || bail_out "cannot write $HOME/.rpmmacros"
%_tmppath $work/tmp
%_dbpath $work/rpmdb
%__brp_compress bash /usr/lib/rpm/brp-compress %{_prefix}
%__transaction_unshare %{nil}
MACROS
must git clone -q "$source" "$work/tree"
tree=$work/tree

# ---- The build dependencies, as each distribution names them ------------
# the rpmspec defines (none: RHEL and its rebuilds) | the BuildRequires
requires=$(cat <<'REQUIRES'
|cmake gcc-c++ groff-base gtest-devel make sudo systemd-rpm-macros util-linux
fedora 42|cmake gcc-c++ groff-base gtest-devel make mandoc sudo systemd-rpm-macros util-linux
suse_version 1600|cmake gcc-c++ googletest-devel groff make sudo systemd-rpm-macros util-linux
_without_check 1|cmake gcc-c++ make systemd-rpm-macros
REQUIRES
)
plan "$(rows "$requires")"
while IFS='|' read -r define wanted; do
	defines=()
	[ -z "$define" ] || defines=(--define "$define")
	# shellcheck disable=SC2086 # the README's command, in words
	got=$(cd "$tree" && $buildrequires "${defines[@]}" 2>&1 | sort | xargs)
	verdict "BuildRequires${define:+ with $define}: $wanted" "$([ "$got" = "$wanted" ] || echo " rpmspec lists '$got'")"
done < <(table "$requires")

plan 1
parsed=$(cd "$tree" && rpmspec -P rpm/tarvel.spec --define '_without_check 1' 2>&1)
verdict "without check: no %check, and CMake builds no tests" \
	"$(! has "$parsed" '^%check' || echo " a %check;")$(has "$parsed" '-DBUILD_TESTING:BOOL=OFF' || echo " tests on")"

# ---- The systemd scriptlets ----------------------------------------------
# Debian's rpm has no systemd macros: the scriptlets call them
# where they are defined.  Stand-ins shaped like Fedora's (macros taking
# arguments) print their name and arguments.
macros=()
for name in systemd_post systemd_preun systemd_postun; do
	macros+=(--define "$name() $name %*")
done
parsed=$(cd "$tree" && rpmspec -P rpm/tarvel.spec "${macros[@]}" 2>&1)
awk '/^%[a-z]+( |$)/ { section = $1 } /^systemd_/ { print section, $0 }' <<<"$parsed" >"$work/calls"
units="tarvel-metrics.service tarvel-metrics.timer"
printf '%s\n' "%post systemd_post $units" "%preun systemd_preun $units" "%postun systemd_postun $units" >"$work/calls.wanted"
plan 1
problems=""
want_same "the scriptlets' calls" "$work/calls" "$work/calls.wanted"
verdict "with systemd's macros, %post, %preun and %postun call them for $units" "$problems"

# ---- The builds --------------------------------------------------------
(cd "$tree" && eval "$archive") || bail_out "the README's '$archive' failed"
[ -f "$work/tarvel.tar.gz" ] || bail_out "'$archive' made no $work/tarvel.tar.gz"
# the layout | rpmbuild's further arguments | the sbin folder
layouts=$(cat <<'LAYOUTS'
default||/usr/sbin
fedora42|--define '_topdir %{getenv:HOME}/fedora42' --define '_sbindir %{_bindir}'|/usr/bin
LAYOUTS
)
plan "$(rows "$layouts")"
while IFS='|' read -r layout arguments _; do
	(cd "$tree" && eval "rpmbuild --nodeps $arguments ${build#rpmbuild }") >"$work/$layout.log" 2>&1
	status=$?
	verdict "rpmbuild -ta, $layout layout" "$([ "$status" = 0 ] || printf ' exit %s, its last lines:\n%s' "$status" "$(tail -n 20 "$work/$layout.log")")"
done < <(table "$layouts")

# built LAYOUT: the layout's binary package.
built() {
	local top=$HOME/rpmbuild
	[ "$1" = default ] || top=$HOME/$1
	printf '%s\n' "$top"/RPMS/*/tarvel-[0-9]*.rpm
}
srpm=$(printf '%s\n' "$HOME"/rpmbuild/SRPMS/tarvel-*.src.rpm)
rpm=$(built default)
if [ ! -f "$srpm" ] || [ ! -f "$rpm" ] || [ ! -f "$(built fedora42)" ]; then
	bail_out "no source or binary packages were built: $(cd "$HOME" && find . -name '*.rpm' -printf '%p ')"
fi

plan 4
expect "the README's dnf install names the one binary package built" \
	test "$(compgen -G "${installed_glob/#\~/$HOME}")" = "$rpm"
expect "the source package holds tarvel.spec and the tarball" \
	test "$(rpm -qpl "$srpm" | xargs)" = "tarvel.spec tarvel.tar.gz"
version=$(rpm -qp --qf '%{VERSION}' "$rpm")
page=$(rpm2cpio "$rpm" | (cd "$work" && cpio -id --quiet ./usr/share/man/man8/tarvel.8.gz) && gzip -dc "$work/usr/share/man/man8/tarvel.8.gz")
expect "the version, $version, is the manual page's (CMake's)" has "$page" "^\.Os \"tarvel ${version//./\\.}\"$"
expect "the version is the Debian changelog's" test "$(cd "$tree" && dpkg-parsechangelog -SVersion)" = "$version"

# ---- rpmlint --------------------------------------------------------------
# What Debian's rpm and rpmlint 2.4 leave: a line of rpmlint's that these
# match is not a finding.
# the warning (an extended regular expression) | why it stays here
known=$(cat <<'KNOWN'
: W: unstripped-binary-or-object /usr/s?bin/tarvel(-counters)?$|Debian's rpm strips debug sections alone (strip -g) and makes no debuginfo package; Fedora's and EL's find-debuginfo strip the rest into one
: W: no-manual-page-for-binary [a-z-]+$|rpmlint 2.4 looks up each binary among the pages' sections, not their names, so that every binary warns: the package's own check below stands in
KNOWN
)
known_pattern=$(rows_in "$known" | while IFS= read -r row; do echo "${row%|*}"; done | paste -sd'|')
grep -qE -- "$known_pattern" </dev/null
[ "$?" = 1 ] || bail_out "the known warnings make no regular expression: $known_pattern"
# linted NAME FILE...: rpmlint's findings on FILE..., run from the top of
# the tree, where tarvel.spec reads the version from CMakeLists.txt.
linted() {
	local name=$1 out findings
	shift
	out=$(cd "$tree" && rpmlint -c "$tree/tests/rpm/rpmlint.toml" "$@" 2>&1)
	findings=$(grep -E ': [EW]: ' <<<"$out" | grep -vE -- "$known_pattern")
	verdict "rpmlint under tests/rpm/rpmlint.toml: $name: no error, no warning but the known" \
		"$(has "$out" ' 0 errors, ' || echo " not 0 errors;")${findings:+ its findings:$'\n'$findings}"
}
# The project's own words, which rpmlint 2.7 and later take for spelling
# errors: the ones rpmlint.toml lets pass are the README's.
toml_words=$(sed -n 's/.*spelling-error \\(\.(\([a-z|]*\))\..*/\1/p' "$tree/tests/rpm/rpmlint.toml" | tr '|' ' ')
readme_words=$(tr '\n' ' ' <"$tree/README.md" | grep -oE "the project's own words \([a-z, ]+:" | sed 's/^[^(]*(//; s/:$//; s/,//g')
plan 4
expect "the words tests/rpm/rpmlint.toml lets past the spell check ($toml_words) are the README's" \
	test "${toml_words:-none in rpmlint.toml}" = "$readme_words"
linted "the spec and the source package" rpm/tarvel.spec "$srpm"
while IFS='|' read -r layout _; do
	linted "the $layout layout's package" "$(built "$layout")"
done < <(table "$layouts")

# ---- Each layout's package ----------------------------------------------
# contents SBIN: the package's files (folders and files), with tarvel in
# SBIN.
contents() {
	printf '%s\n' /usr/bin/profile-nmi-off /usr/bin/tarvel-counters /usr/bin/tarvel-metrics \
		/usr/lib/systemd/system/tarvel@.service /usr/lib/systemd/system/tarvel-metrics.service \
		/usr/lib/systemd/system/tarvel-metrics.timer \
		/usr/libexec/tarvel /usr/libexec/tarvel/records.sh /usr/libexec/tarvel/removal-warning \
		/usr/libexec/tarvel/slurm-epilog /usr/libexec/tarvel/slurm-health /usr/libexec/tarvel/slurm-prolog \
		"$1/tarvel" /usr/share/bash-completion/completions/tarvel /usr/share/doc/tarvel \
		/usr/share/doc/tarvel/README.md /usr/share/licenses/tarvel /usr/share/tarvel /usr/share/tarvel/sudoers \
		/usr/share/licenses/tarvel/LICENSE /usr/share/man/man1/profile-nmi-off.1.gz \
		/usr/share/man/man1/tarvel-counters.1.gz /usr/share/man/man1/tarvel-metrics.1.gz \
		/usr/share/man/man8/tarvel.8.gz | sort
}

# The scriptlets' shell in a root that holds nothing else: a busybox that
# needs no C library.
ldd "$(command -v busybox)" >/dev/null 2>&1 && bail_out "$(command -v busybox) is linked dynamically: install busybox-static"
# in_root COMMAND...: rpm COMMAND... in the layout's root, with no
# dependencies (the root holds no package), and without Debian 12's rpm's
# advice to install RPM packages with alien (--force-debian, which only
# that rpm has).
quiet=()
! rpm --help 2>&1 | grep -q -- '--force-debian' || quiet=(--force-debian)
in_root() { rpm --root "$root" --dbpath /var/lib/rpm --nodeps "${quiet[@]}" "$@"; }
links() { (cd "$root" && find etc/systemd -path '*.wants/*' 2>/dev/null | sort | xargs); }
# said TEXT COMMAND...: in_root COMMAND..., which must succeed and print
# TEXT alone (nothing, where TEXT is empty); prints what went otherwise.
said() {
	local text=$1 out status
	shift
	out=$(in_root "$@" 2>&1)
	status=$?
	[ "$status" = 0 ] && [ "$out" = "$text" ] || printf ' rpm %s exit %s, and said:\n%s\n' "$*" "$status" "$out"
}
warning="tarvel: /etc/slurm/slurm.conf (slurmctld did not answer) still names /usr/libexec/tarvel/; remove them, or slurmd drains this node at its next job"

while IFS='|' read -r layout _ sbin; do
	package=$(built "$layout")
	plan 22
	log=$(cat "$work/$layout.log")
	labels=$(sed -n '/^Label Time Summary:/,/^$/p' <<<"$log" | awk 'NR > 1 && NF { print $1 }' | xargs)
	expect "$layout: %check ran the labels doc, e2e and unit, and no other" test "$labels" = "doc e2e unit"
	expect "$layout: %check passed every test it chose" has "$log" '^100% tests passed'
	verdict "$layout: %check skipped no test" "$(grep -E '^skipped: ' <<<"$log" | sed '1s/^/ /')"
	verdict "$layout: rpmbuild warned of nothing" "$(grep -E '^(warning|error): |Illegal option' <<<"$log" | sed '1s/^/ /')"
	files=$(rpm -qpl "$package" | grep -v '^/usr/lib/\.build-id')
	printf '%s\n' "$files" >"$work/files.$layout"
	contents "$sbin" >"$work/files.$layout.wanted"
	problems=""
	want_same "the files" "$work/files.$layout" "$work/files.$layout.wanted"
	verdict "$layout: the package's files, tarvel in $sbin" "$problems"
	expect "$layout: no %post without systemd's macros (no empty scriptlet)" lacks "$(rpm -qp --scripts "$package")" '^postinstall'
	pageless=$(grep -E '^/usr/s?bin/' <<<"$files" | while read -r binary; do
		grep -qE "^/usr/share/man/man[1-8]/${binary##*/}\.[1-8]\.gz\$" <<<"$files" || echo "${binary##*/}"
	done)
	verdict "$layout: every command has its manual page in the package" "${pageless:+ none for $(xargs <<<"$pageless")}"
	preun=$(rpm -qp --qf '%{PREUN}' "$package")
	# shellcheck disable=SC2016 # the scriptlet's $1, as text
	verdict "$layout: %preun runs the warning both packages share, at removal alone, and goes on whatever it meets" \
		"$(has "$preun" '^if \[ "\$1" -eq 0 \]; then$' || echo " no test of \$1;")$(has "$preun" '^    /usr/libexec/tarvel/removal-warning \|\| :$' || echo " no call of the warning;")$(lacks "$preun" '^#!|#DEBHELPER#' || printf ' a #! line or #DEBHELPER#:\n%s' "$preun")"
	expect "$layout: it recommends sudo (dnf installs it), suggests perf" \
		test "$(rpm -qp --recommends "$package" | xargs)|$(rpm -qp --suggests "$package" | xargs)" = "sudo|perf"
	needs=$(rpm -qpR "$package" | grep -vE '^(/bin/sh|/bin/bash|libc\.so\.6\(.*|rtld\(GNU_HASH\)|rpmlib\(.*)$')
	verdict "$layout: the package needs the shells and the C library alone" "${needs:+ and $(xargs <<<"$needs")}"

	root=$work/root-$layout
	must mkdir -p "$root/bin"
	must cp "$(command -v busybox)" "$root/bin/busybox"
	for tool in sh rm sed timeout tr; do must ln -s busybox "$root/bin/$tool"; done
	# For the scriptlets' redirections: a file will do.
	must mkdir -p "$root/dev"
	must touch "$root/dev/null"
	must rpm --root "$root" --dbpath /var/lib/rpm --initdb
	verdict "$layout: rpm --root -i installs it, its scriptlets quiet" "$(said "" -i "$package")"
	unit=$root/usr/lib/systemd/system/tarvel@.service
	started=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit" 2>/dev/null)
	verdict "$layout: the unit runs $sbin/tarvel, which the package installed" \
		"$([ "$started" = "$sbin/tarvel" ] && [ -x "$root$started" ] || echo " ExecStart= names '$started'")"
	sudoers=$root/usr/share/tarvel/sudoers
	expect "$layout: the sudoers example names $sbin/tarvel" \
		has "$(cat "$sudoers" 2>/dev/null)" " NOPASSWD: $sbin/tarvel -nmi 0, $sbin/tarvel -nmi 1\$"
	expect "$layout: the sudoers example passes visudo -cf" visudo -qcf "$sudoers"
	verdict "$layout: rpm -V finds every file as packaged" "$(in_root -V tarvel 2>&1 | sed '1s/^/ /')"
	expect "$layout: installing enabled nothing" test -z "$(links)"

	# Installed without documents (tsflags=nodocs, as EL's and Fedora's
	# images are), the sudoers example is there all the same.
	nodocs=$work/nodocs-$layout
	must mkdir -p "$nodocs/dev"
	must touch "$nodocs/dev/null"
	must cp -a "$root/bin" "$nodocs/bin"
	must rpm --root "$nodocs" --dbpath /var/lib/rpm --initdb
	problems=$(root=$nodocs said "" -i --excludedocs "$package")
	verdict "$layout: installed with --excludedocs, no document but the sudoers example, which passes visudo -cf" \
		"$problems$([ ! -e "$nodocs/usr/share/doc/tarvel/README.md" ] || echo " README.md installed;")$(visudo -qcf "$nodocs$sudoers_install" >/dev/null 2>&1 || echo " no sudoers example that visudo takes at the README's $sudoers_install")"

	# As "systemctl enable" links tarvel@0, tarvel@1 and the metrics
	# timer, beside a link of another unit and a file that is no link; and
	# a slurm.conf that still runs the prolog.
	must mkdir -p "$root/etc/systemd/system/sysinit.target.wants" "$root/etc/systemd/system/multi-user.target.wants" "$root/etc/slurm"
	must ln -s /usr/lib/systemd/system/tarvel@.service "$root/etc/systemd/system/sysinit.target.wants/tarvel@0.service"
	must ln -s /usr/lib/systemd/system/tarvel@.service "$root/etc/systemd/system/multi-user.target.wants/tarvel@1.service"
	must ln -s /usr/lib/systemd/system/other@.service "$root/etc/systemd/system/sysinit.target.wants/other@0.service"
	must mkdir -p "$root/etc/systemd/system/timers.target.wants"
	must ln -s /usr/lib/systemd/system/tarvel-metrics.timer "$root/etc/systemd/system/timers.target.wants/tarvel-metrics.timer"
	must touch "$root/etc/systemd/system/sysinit.target.wants/tarvel@2.service"
	echo "Prolog=/usr/libexec/tarvel/slurm-prolog" >"$root/etc/slurm/slurm.conf" || bail_out "cannot write the root's slurm.conf"
	# And the metrics that tarvel-metrics wrote, beside another exporter's.
	textfile_dir=$root/var/lib/prometheus/node-exporter
	must mkdir -p "$textfile_dir"
	echo 'tarvel_watchdog 1' >"$textfile_dir/tarvel.prom" || bail_out "cannot write in $textfile_dir"
	echo 'node_other 1' >"$textfile_dir/other.prom" || bail_out "cannot write in $textfile_dir"
	enabled=$(links)
	problems=$(said "" -U --replacepkgs "$package")
	verdict "$layout: installed again, the links kept and nothing said" \
		"$problems$([ "$(links)" = "$enabled" ] || echo " links: $(links)")"
	verdict "$layout: erased, with the warning that slurm.conf still names the prolog" "$(said "$warning" -e tarvel)"
	expect "$layout: erasing removed the units' links, and only those" \
		test "$(links)" = "etc/systemd/system/sysinit.target.wants/other@0.service etc/systemd/system/sysinit.target.wants/tarvel@2.service"
	expect "$layout: erasing removed tarvel.prom from node_exporter's folder, and only it" \
		test "$(cd "$textfile_dir" && echo *)" = other.prom
	left=$(while read -r file; do [ ! -e "$root$file" ] || echo "$file"; done <<<"$files")
	verdict "$layout: erasing removed every file of the package" "${left:+ left: $(xargs <<<"$left")}"
done < <(table "$layouts")
finish
