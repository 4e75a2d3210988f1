#!/bin/bash
# SPDX-License-Identifier: MIT
# The README's set-up commands, exactly as the README shows them, on a
# fresh Debian 13 (trixie), testing (forky) or 12 (bookworm) machine
# booted with systemd: a minimal root of that release made with mmdebstrap
# (apt, systemd, D-Bus and mount) from this machine's mirror, booted with
# systemd-nspawn.  There
# systemd is PID 1, /run, /tmp and /dev/shm are tmpfs, /proc/sys is
# read-only, journald runs, and the daemons that packages start on install
# (sshd, munged) are started.  A unit of the machine's runs guest.sh, which
# binds a file holding "1\n" over the machine's tunable (the host's own is
# never written) and runs the release's steps below in turn:
#   - the two Quick start commands (the first must leave the stand-in
#     holding 0, the second pass with no test skipped; on Debian 13, the
#     first platform, and testing: every test on Debian 12, where the build
#     leaves out the one of PrologFlags=RunInJob, is CI's release stage's,
#     on the host); on
#     Debian 13 then the Slurm test again, in the
#     same root entered by chroot;
#   - every package of packages.txt (build, test, ci) known to the
#     release's apt, by name (a simulated install);
#   - on Debian 13, the rpm test (tests/rpm/check.sh) on the release's rpm
#     and rpmlint, through the suite;
#   - the Install section's three blocks: the package route, the route
#     without tests, the cmake route, each in a clean clone of its own; on
#     Debian 13, after the package route, the metrics timer enabled by the
#     README's line, and its first run;
#   - on Debian 13, a node set up as a site has it (the sudo drop-in as
#     "Letting users switch the watchdog" installs it, a Slurm setting, a
#     job's records made by the installed prolog), where the package route
#     runs again and must keep that set-up; then the unit enabled, the
#     package removed, purged and installed again: no enablement may be
#     left behind.
# The machine keeps all of root's capabilities (the fleet tests make
# network namespaces and links) and may call perf_event_open (the profile
# test's perf), which nspawn withholds by default.  The checkout is cloned,
# so what is tested is what is committed.
#
#   tests/fresh/run.sh RELEASE [KERNEL_CACHE]      (as root)
#     RELEASE: trixie, forky or bookworm (CI's fresh stage runs the three,
#     in turn);
#     KERNEL_CACHE: the kernel cache that the machine's Quick start 2
#     starts from, where one is there (an earlier run's), and where its
#     kernel tests' cache is kept afterwards;
#     TARVEL_ROWS=REGEX picks steps (TARVEL_ROWS='^quick1\|' runs Quick
#     start 1 alone; a step that needs an earlier one needs it picked too)
#   tests/fresh/run.sh RELEASE --install N         (as root)
#     the Install section's Nth block (1 or 2, its package routes) alone,
#     on a fresh machine of its own: what it costs (the packages it
#     installs, their download and size on disk, its time), as the
#     README's Install section says it
# Exits 77 (skipped) where it is not root, or mmdebstrap, systemd-nspawn
# or the package mirror cannot be reached.
set -u
here=$(dirname "$(realpath "$0")")
checkout=$(git -C "$here" rev-parse --show-toplevel)
. "$here/../lib/harness.bash"
need_root
need_commands mmdebstrap systemd-nspawn git timeout
release=${1:-}
case $release in
trixie | bookworm | forky) shift ;;
*) bail_out "the release to boot, trixie, bookworm or forky, comes first, not '$release'" ;;
esac
# The one budget of the whole test (TARVEL_SECONDS: 3600 unless set), at
# least 1.5 times what the slowest run took on 2 cores; the boot ends a
# little before the script's deadline.
TARVEL_SECONDS=${TARVEL_SECONDS:-3600} deadline
seconds=$((deadline_seconds - 100))
# A root is large: under /var/tmp, not a tmpfs /tmp.
TMPDIR=/var/tmp make_work
root=$work/root fresh=$work/root/root/fresh
# What is tested is what is committed: the README too.
must git clone -q "$checkout" "$work/tree"
readme=$work/tree/README.md
started=$SECONDS
# mount, for the stand-in that guest.sh binds before any step: testing's
# minimal root lacks it.
debian_root "$release" root --variant=apt --include=systemd-sysv,dbus,mount --format=directory "$work"
echo "# fresh $release root made in $((SECONDS - started)) s from $(debian_mirror)"

# ---- The steps ---------------------------------------------------------------
# the releases that run it | name | the folder it runs in (a clone of the
# checkout where it ends in tarvel) | its cap in seconds | what it runs: a
# README block (SECTION N), or a snippet of this test's own (the names
# below)
steps=$(cat <<'STEPS' | awk -F'|' -v release="$release" '(" " $1 " ") ~ (" " release " ")' | cut -d'|' -f2-
trixie bookworm forky|quick1|/root/tarvel|900|Quick start 1
trixie forky|quick2|/root/tarvel|2800|Quick start 2
trixie bookworm forky|packages|/root/tarvel|300|known_packages
trixie|rpm|/root/tarvel|900|rpm_check
trixie bookworm|install|/root/package/tarvel|900|Install 1
trixie|metrics|/root|300|metrics_timer
trixie bookworm|nocheck|/root/nocheck/tarvel|900|Install 2
trixie bookworm|cmake|/root/cmake/tarvel|900|Install 3
trixie|node|/root|120|set_up_node
trixie|reinstall|/root/node/tarvel|900|Install 1
trixie|kept|/root|60|node_snapshot
trixie|purge|/root/node/tarvel|600|enable_and_purge
STEPS
)
if [ "${1:-}" = --install ]; then
	case ${2:-} in
	1 | 2) steps=$(grep -m1 -E "\|Install $2$" <<<"$steps") ;;
	*) bail_out "--install takes 1 or 2, the Install section's package routes, not '${2:-}'" ;;
	esac
fi

# The snippets of this test's own, run in the machine as the steps are.
declare -A snippets
# Every package of packages.txt that the README's commands and CI install,
# by the name the list gives it: apt resolves them all, installing nothing.
# shellcheck disable=SC2016 # expanded in the machine
snippets[known_packages]='apt-get update -qq && apt-get install -s --no-install-recommends $(awk '"'"'!/^#/ && NF && $2 ~ /^(build|test|ci)$/ { print $1 }'"'"' packages.txt)'
# The RPM package's test on this release's rpm and rpmlint, as CI's rpm
# stage runs it on the host's: with the packages of the build, the tests
# and the rpm stage, the build configured again, which then finds rpmbuild
# and holds the test.  The machine's name in /etc/hosts, as Debian's
# installer puts it (rpmbuild warns where it cannot resolve it).
# shellcheck disable=SC2016 # expanded in the machine
snippets[rpm_check]='{ grep -qw "$(hostname)" /etc/hosts || echo "127.0.1.1 $(hostname)" >>/etc/hosts; } && apt-get update -qq && apt-get install -y -qq --no-install-recommends $(awk '"'"'!/^#/ && NF && ($2 ~ /^(build|test)$/ || / rpm stage/) { print $1 }'"'"' packages.txt) >/dev/null && cmake -S . -B build -DBUILD_TESTING=ON >/dev/null && tests/suite.sh build -L "^rpm\$"'
# What a node keeps: the settings, the records, the tunable.
# shellcheck disable=SC2016 # expanded in the machine
snippets[node_snapshot]='{ sha256sum /etc/default/tarvel-slurm /etc/sudoers.d/tarvel; getent group perf;
	stat -c "%n %a %u" /run/tarvel /run/tarvel/*; tail -n +1 /run/tarvel/saved /run/tarvel/job.*;
	cat /proc/sys/kernel/nmi_watchdog; } >/root/fresh/out/node.$(cat /root/fresh/snapshot)'
# A node as a site sets it up: booted at 1, the README's sudo set-up for a
# user, a Slurm setting, and job 7's records, made by the installed prolog.
snippets[set_up_node]="useradd -m alice && printf '1\n' >/proc/sys/kernel/nmi_watchdog &&
	$(doc_block "$readme" "Letting users switch the watchdog" 1 | sed 's/$/ \&\&/')
	printf 'PARTITIONS=\"perf\"\n' >/etc/default/tarvel-slurm &&
	env -i SLURM_JOB_ID=7 SLURM_JOB_PARTITION=perf /usr/libexec/tarvel/slurm-prolog &&
	echo before >/root/fresh/snapshot && ${snippets[node_snapshot]} && echo after >/root/fresh/snapshot"
# The README's line that enables the metrics timer, under the machine's
# systemd: until its first run (the minute after the next, at the latest:
# each machine runs it at a second of its own, up to 30 s past the
# minute), what it wrote and what systemd says of the service; then the
# timer as it was.  node_exporter
# (Quick start 2's, where it ran) makes the folder it writes.
textfile=/var/lib/prometheus/node-exporter
snippets[metrics_timer]="apt-get install -y -qq --no-install-recommends prometheus-node-exporter &&
	was=\$(systemctl is-enabled tarvel-metrics.timer); echo \"\$was\" >/root/fresh/out/metrics.before &&
	$(doc_block "$readme" Monitoring 1) &&
	for _ in \$(seq 300); do [ ! -s $textfile/tarvel.prom ] || break; sleep 0.5; done &&
	sleep 1 && cp $textfile/tarvel.prom /root/fresh/out/metrics.prom &&
	{ stat -c %a $textfile/tarvel.prom; ls -A $textfile; } >/root/fresh/out/metrics.files &&
	systemctl show -p Result --value tarvel-metrics.service >/root/fresh/out/metrics.result &&
	systemctl disable --now tarvel-metrics.timer"
# The unit enabled, then the package removed, purged and installed again:
# what each leaves of the enablement.
# shellcheck disable=SC2016 # expanded in the machine
snippets[enable_and_purge]='wants() { find /etc/systemd -name "tarvel@*" >"/root/fresh/out/enabled.$1"; }
	systemctl enable tarvel@0 && wants enabled && apt-get remove -y tarvel && wants removed &&
	apt-get purge -y tarvel && wants purged && apt-get install -y ../tarvel_*.deb &&
	{ systemctl is-enabled tarvel@0 >/root/fresh/out/enabled.reinstalled; true; }'
must mkdir -p "$fresh"
while IFS='|' read -r name folder cap what; do
	echo "$name|$folder|$cap" >>"$fresh/steps"
	if [ -n "${snippets[$what]+set}" ]; then
		printf '%s\n' "${snippets[$what]}" >"$fresh/step.$name"
	else
		doc_block "$readme" "${what% *}" "${what##* }" >"$fresh/step.$name"
		[ -s "$fresh/step.$name" ] || bail_out "the README's $what holds no command"
	fi
	if [ "${folder##*/}" = tarvel ] && [ ! -d "$root$folder" ]; then
		must git clone -q "$checkout" "$root$folder"
	fi
done < <(table "$steps")
# The kernel tests judge kernels, not the machine's userland: a cache that
# an earlier machine's kernel tests made spares this one their downloads
# and builds.
cache_from=${1:-}
if [ "$cache_from" != --install ] && [ -d "$cache_from" ] && [ -d "$root/root/tarvel" ]; then
	must mkdir -p "$root/root/tarvel/build"
	must cp -a "$cache_from" "$root/root/tarvel/build/kernel-cache"
	echo "# Quick start 2 starts from the kernel cache in $cache_from"
fi
[ -z "$(doc_block "$readme" "Quick start" 3)" ] || bail_out "the README's Quick start holds more than 2 commands"
[ -z "$(doc_block "$readme" "Install" 4)" ] || bail_out "the README's Install section holds more than 3 blocks"
printf '1\n' >"$fresh/nmi_watchdog"
must install -m 755 "$here/guest.sh" "$fresh/guest.sh"
must install -m 644 "$here/tarvel-fresh.service" "$root/etc/systemd/system/tarvel-fresh.service"
must ln -s /etc/systemd/system/tarvel-fresh.service "$root/etc/systemd/system/multi-user.target.wants/"
own_tunable=$(cat "$tunable" 2>&1)

# ---- The boot ------------------------------------------------------------------
# systemd-nspawn runs as the first process of a PID namespace of its own:
# however it ends, the machine's processes end with it (a machine whose
# nspawn was killed would otherwise run on).  The machine's /etc/localtime
# is its own (--timezone=off), as on an installed machine: over the one
# nspawn binds from the host, Debian 13's tzdata cannot be set up ("Device
# or resource busy").
echo "== the machine boots; its steps:"
cut -d'|' -f1 "$fresh/steps" | xargs
booted=$SECONDS
# systemd 258 and later boot on the unified cgroup hierarchy alone, which
# nspawn gives the machine when told to, on a host of either hierarchy.
[ "$release" != forky ] || export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
timeout --kill-after=60 "$seconds" unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
	systemd-nspawn -q -D "$root" -b --register=no --keep-unit --capability=all \
	--system-call-filter=perf_event_open --timezone=off </dev/null >"$work/console.log" 2>&1
nspawn=$?
echo "== the machine ran $((SECONDS - booted)) s, and systemd-nspawn exited $nspawn"
[ ! -e "$fresh/out/bail" ] || bail_out "in the machine: $(cat "$fresh/out/bail")"
while IFS='|' read -r name _; do
	[ -e "$fresh/out/$name.status" ] || break
	echo "== $name: exit $(cat "$fresh/out/$name.status") after $(cat "$fresh/out/$name.took") s:"
	cat "$fresh/step.$name"
	echo "-- its failures, then its last lines:"
	grep -E -A 40 '^(not ok|Bail out!|1\.\.0 # SKIP|skipped: )' "$fresh/out/$name.log" | head -n 200
	# A package that failed to set up says why in the lines before dpkg's.
	grep -B 15 -A 2 '^dpkg: error processing' "$fresh/out/$name.log" | head -n 60
	tail -n 25 "$fresh/out/$name.log"
done <"$fresh/steps"
if [ ! -e "$fresh/out/done" ]; then
	echo "-- the machine's console, last lines:"
	tail -n 40 "$work/console.log"
	bail_out "the machine's steps did not all run (systemd-nspawn exited $nspawn)"
fi
[ ! -e "$fresh/out/booted-again" ] || echo "# the machine booted again after its steps, $(grep -c '' "$fresh/out/booted-again") time(s)"
# Quick start 2's kernel tests ran side by side on an empty cache: each
# artefact must have been built once.
twice=$(sort "$root/root/tarvel/build/kernel-cache/built.log" 2>/dev/null | uniq -d)
if [ "${1:-}" != --install ] && [ -n "${1:-}" ] && [ -d "$root/root/tarvel/build/kernel-cache" ]; then
	if ! { rm -rf "$1" && mkdir -p "$(dirname "$1")" && mv "$root/root/tarvel/build/kernel-cache" "$1"; }; then
		bail_out "could not keep the kernel cache in $1"
	fi
	echo "# its kernel cache kept in $1"
fi
echo "# fresh-machine test took $((SECONDS - started)) s"

# slowest_tests LOG: the slowest tests of the CTest runs in LOG, as CTest
# timed them, a line each: what the tests' budgets are measured against.
slowest_tests() {
	sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' "$1" | sort -rn | head -n 10 |
		while read -r took test; do echo "#   $test: $took s"; done
}

# What each step cost, as the README says it: its first install's packages,
# download and disk (what the steps before it installed is not counted),
# and its time; and its slowest tests.
while IFS='|' read -r name _ _ what; do
	log=$fresh/out/$name.log
	echo "# $name ($what): $(grep -m1 -oE '[0-9]+ newly installed' "$log") packages," \
		"$(grep -m1 -oE 'Need to get [0-9.,]+ [kMG]?B' "$log" | sed 's/Need to get //') to download," \
		"$(grep -m1 -oE 'After this operation, [0-9.,]+ [kMG]?B' "$log" | sed 's/.*, //') on disk," \
		"$(cat "$fresh/out/$name.took") s"
	slowest_tests "$log"
done < <(table "$steps")

# ---- The verdicts ---------------------------------------------------------------
status() { cat "$fresh/out/$1.status"; }
out() { cat "$fresh/out/$1" 2>/dev/null; }
echo "# verdict"
plan "$(rows "$steps")"
while IFS='|' read -r name _ _ what; do
	verdict "$name ($what) exits 0" "$([ "$(status "$name")" = 0 ] || echo " exit $(status "$name")")"
done < <(table "$steps")
# What the Install section's prose names in backquotes (its fences are no
# quotes), and what each package route left beside its tree.
said=$(quoted "$(sed -n '/^## Install/,/^## /p' "$readme" | grep -v '^```' | tr '\n' ' ')" |
	grep -E '^tarvel[-_a-z0-9.]*\.(deb|buildinfo|changes)$' | sort)
while read -r folder; do
	plan 1
	left=$(find "$root${folder%/tarvel}" -mindepth 1 -maxdepth 1 ! -name tarvel -printf '%f\n' | sort)
	problems=""
	want_text "what it left" "$left" "$said"
	verdict "the package route in ${folder%/tarvel} leaves beside the tree what the README says ($said)" "$problems"
done < <(table "$steps" | grep -E '\|Install [12]$' | cut -d'|' -f2 | sort -u)

# What each step leaves, checked where the step ran (TARVEL_ROWS may pick
# some alone).
ran() { [ -e "$fresh/out/$1.status" ]; }
if ran quick1; then
	plan 1
	after=$(file_bytes "$fresh/out/quick1.tunable")
	verdict "Quick start 1 leaves the stand-in holding 0" "$([ "$after" = 0 ] || echo " it holds '$after'")"
fi
if ran quick2; then
	plan 2
	skips=$(grep -cE '\*\*\*Skipped|^1\.\.0 # SKIP|^skipped: ' "$fresh/out/quick2.log")
	verdict "Quick start 2 skips no test" "$([ "$skips" = 0 ] || echo " $skips skipped")"
	verdict "Quick start 2 builds each cached kernel artefact once" "$([ -z "$twice" ] || echo " twice: $twice")"
fi
# The same root entered by chroot, as package builders and many who try a
# release enter one: the Slurm test again, from Quick start 2's build, on
# Debian 13.  The chroot's root a mount of its own (unshare cannot make a
# root private that is none), with /proc, /sys and /dev, in a private mount
# and PID namespace.
if ran quick2 && [ "$release" = trixie ]; then
	plan 1
	entering=$SECONDS
	# shellcheck disable=SC2016 # expanded by the namespace's shell
	timeout --kill-after=10 600 unshare --mount --propagation private --pid --fork --kill-child bash -c '
		mount --bind "$0" "$0" && mountpoint -q "$0" && mount -t proc proc "$0/proc" &&
		mount --rbind /sys "$0/sys" && mount --rbind /dev "$0/dev" && mountpoint -q "$0/dev" &&
		[ "$(stat -f -c %T "$0/proc")" = proc ] && [ "$(stat -f -c %T "$0/sys")" = sysfs ] || exit 99
		exec chroot "$0" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 TARVEL_NO_SKIP=1 \
			PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
			/bin/bash -c "cd /root/tarvel && tests/suite.sh build -R \"^fleet:slurm\$\""' "$root" </dev/null >"$work/chroot.log" 2>&1
	entered=$?
	echo "# fleet:slurm in the root entered by chroot: exit $entered after $((SECONDS - entering)) s"
	[ "$entered" != 99 ] || bail_out "cannot enter the root by chroot with /proc, /sys and /dev: $(tail -n 3 "$work/chroot.log")"
	verdict "fleet:slurm passes in the root entered by chroot" \
		"$([ "$entered" = 0 ] && grep -q "100% tests passed" "$work/chroot.log" || echo " exit $entered: $(tail -n 15 "$work/chroot.log")")"
fi
if ran cmake; then
	plan 1
	verdict "the cmake route installs /usr/local/sbin/tarvel" \
		"$(chroot "$root" /usr/local/sbin/tarvel | cmp -s - <(printf '%s' "$usage_text") || echo " it does not print the usage")"
fi
if ran node; then
	plan 1
	verdict "the node's set-up holds job 7's records" \
		"$(grep -q '^/run/tarvel/job.7 ' <<<"$(out node.before)" || { echo " it holds:"; out node.before; })"
fi
if ran kept; then
	plan 1
	problems=""
	[ -n "$(out node.before)" ] || problems+=" no snapshot of the node;"
	want_text "the node's set-up" "$(out node.after)" "$(out node.before)"
	verdict "the package route again keeps the node's set-up" "$problems"
fi
if ran metrics; then
	plan 1
	problems=""
	want "before, the timer" "$(out metrics.before)" disabled
	want "its service's result" "$(out metrics.result)" success
	want_text "tarvel.prom's mode and the folder's files" "$(out metrics.files)" $'644\ntarvel.prom'
	for line in 'tarvel_nmi_watchdog [012]' 'tarvel_nmi_watchdog_switchable 1' 'tarvel_records_readable 1' 'tarvel_health_ok [01]'; do
		grep -qx "$line" <<<"$(out metrics.prom)" || problems+=" no line /$line/;"
	done
	[ -z "$problems" ] || show_lines "it wrote" <(out metrics.prom | grep -v '^#')
	verdict "the README's line enables the metrics timer, whose first run writes tarvel.prom" "$problems"
fi
if ran purge; then
	plan 1
	problems=""
	[ -n "$(out enabled.enabled)" ] || problems+=" enabling made no link;"
	for state in removed purged; do
		[ -z "$(out "enabled.$state")" ] || show_lines "$state, it leaves" <(out "enabled.$state")
	done
	want "installed again, the unit is" "$(out enabled.reinstalled)" disabled
	verdict "removing and purging the package leave no enablement of tarvel@0" "$problems"
fi
if ran install || ran nocheck; then
	plan 2
	# shellcheck disable=SC2016 # a dpkg-query field, not the shell's
	installed=$(chroot "$root" dpkg-query -W -f '${Status}' tarvel 2>&1)
	verdict "the package is installed" "$([ "$installed" = "install ok installed" ] || echo " $installed")"
	chroot "$root" /usr/sbin/tarvel >"$work/usage"
	verdict "the installed tarvel prints its usage" \
		"$(printf '%s' "$usage_text" | cmp -s - "$work/usage" || echo " it prints: $(od -An -c "$work/usage")")"
fi
plan 1
verdict "the machine's own tunable is as it was" "$([ "$(cat "$tunable" 2>&1)" = "$own_tunable" ] || echo " it reads $(cat "$tunable")")"
finish
