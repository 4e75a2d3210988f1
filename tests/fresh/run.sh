#!/bin/bash
# SPDX-License-Identifier: MIT
# The README's two Quick start commands and its package route (the first
# block under "Install"), exactly as the README shows them, on a fresh
# Debian 12 machine: a minimal root made with mmdebstrap (apt and
# nothing else), entered with chroot inside private mount and PID
# namespaces.  A file holding "1\n" is bind-mounted over the root's
# /proc/sys/kernel/nmi_watchdog, so the machine's own tunable is never
# written.  The first command must exit 0 and leave the stand-in holding 0;
# the second must pass with no test skipped; the package route must
# install the package.  The checkout is cloned, so
# what is tested is what is committed.  Everything mounted or started in
# there ends with the PID namespace.
#
#   tests/fresh/run.sh [KERNEL_CACHE]      (as root)
#     KERNEL_CACHE: where to keep the kernels the root's kernel tests
#     fetched and built, for a later run's kernel cache (CI's release
#     stage boots them rather than building them a second time)
#   tests/fresh/run.sh --install           (as root)
#     the package route alone, on a fresh root of its own: what it costs
#     (the packages it installs, their download and size on disk, its
#     time), as the README's Install section says it
# Exits 77 (skipped) where it is not root, or mmdebstrap or the package
# mirror cannot be reached.
set -u
here=$(dirname "$(realpath "$0")")
checkout=$(git -C "$here" rev-parse --show-toplevel)
. "$here/../lib/harness.bash"

if [ -z "${TARVEL_FRESH_INSIDE:-}" ]; then
	need_root
	need_commands mmdebstrap git unshare mount chroot timeout findmnt
	sources=$(debian_sources)
	[ -n "$sources" ] || skip "no apt sources on this machine name Debian 12 (bookworm)"
	deadline 3000
	# A root is large: under /var/tmp, not a tmpfs /tmp.
	TMPDIR=/var/tmp make_work
	started=$SECONDS
	bookworm_root root --variant=apt --format=directory "$work"
	echo "# fresh root made in $((SECONDS - started)) s from $sources"
	must git clone -q "$checkout" "$work/root/root/tarvel"
	must git clone -q "$checkout" "$work/root/root/package/tarvel"
	printf '1\n' >"$work/nmi_watchdog"
	TARVEL_FRESH_INSIDE=$work TARVEL_FRESH_COMMANDS=${1:-all} TARVEL_OUTER_MOUNTS=$(mount_namespace) \
		unshare --mount --propagation private --pid --fork --kill-child "$0"
	status=$?
	echo "# fresh-machine test took $((SECONDS - started)) s"
	if [ -n "${1:-}" ] && [ "$1" != --install ] && [ -d "$work/root/root/tarvel/build/kernel-cache" ]; then
		if ! { rm -rf "$1" && mkdir -p "$(dirname "$1")" &&
			mv "$work/root/root/tarvel/build/kernel-cache" "$1"; }; then
			bail_out "could not keep the kernel cache in $1"
		fi
		echo "# its kernel cache kept in $1"
	fi
	# The inner run made the checks; this one only cleans up after it.
	handed_off
	exit "$status"
fi

# ---- Inside the namespaces: make the root a machine of its own ----------
work=$TARVEL_FRESH_INSIDE
root=$work/root
stop_unless_private_mounts
must mount --bind "$root" "$root"
must mount -t proc proc "$root/proc"
must mount -t sysfs sysfs "$root/sys"
# A booted machine has its control groups mounted (slurmd needs them).
must mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup"
must mount -t tmpfs -o mode=755 tmpfs "$root/dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
	IFS=: read -r name major minor <<<"$node"
	must mknod -m 666 "$root/dev/$name" c "$major" "$minor"
done
must mkdir "$root/dev/pts" "$root/dev/shm"
must mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
must ln -s pts/ptmx "$root/dev/ptmx"
must ln -s /proc/self/fd "$root/dev/fd"
for fd in 0:stdin 1:stdout 2:stderr; do
	must ln -s "/proc/self/fd/${fd%%:*}" "$root/dev/${fd#*:}"
done
stand_in_file=$work/nmi_watchdog stand_in_target=$root$tunable
bind_over "$stand_in_file" "$stand_in_target"

# The README's Quick start commands and its package route, as it stands.
readme=$root/root/tarvel/README.md
commands=()
for block in "Quick start 1" "Quick start 2" "Install 1"; do
	commands+=("$(doc_block "$readme" "${block% *}" "${block##* }")")
	[ -n "${commands[-1]}" ] || bail_out "the README's $block holds no command"
done
[ -z "$(doc_block "$readme" "Quick start" 3)" ] || bail_out "the README's Quick start holds more than 2 commands"

# in_root SECONDS DIR COMMAND: runs COMMAND as root's login shell would, in
# DIR, with a bare environment.
in_root() {
	timeout --kill-after=10 "$1" chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
		PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
		/bin/bash -c "cd $2 && $3" </dev/null
}

# The package route builds in a clean clone of its own: it writes beside
# the tree.  With --install, it runs alone.
dirs=(/root/tarvel /root/tarvel /root/package/tarvel)
which=(0 1 2)
[ "${TARVEL_FRESH_COMMANDS:-all}" = --install ] && which=(2)
for i in "${which[@]}"; do
	echo "== command $((i + 1)) (Quick start 1, Quick start 2, Install):"
	printf '%s\n' "${commands[$i]}"
	start=$SECONDS
	in_root 2800 "${dirs[i]}" "${commands[$i]}" >"$work/command$i.log" 2>&1
	status[i]=$?
	took[i]=$((SECONDS - start))
	echo "== exit ${status[i]} after ${took[i]} s; its failures, then its last lines:"
	grep -E -A 40 '^(not ok|Bail out!|1\.\.0 # SKIP|skipped: )' "$work/command$i.log" | head -n 200
	tail -n 25 "$work/command$i.log"
	[ "$i" = 0 ] && after_first=$(file_bytes "$work/nmi_watchdog")
done

# What each command cost, as the README says it: its first install's
# packages, download and disk (what the commands before it installed
# already is not counted), and its time.
names=("Quick start 1" "Quick start 2" "the package route")
for i in "${which[@]}"; do
	echo "# ${names[i]}: $(grep -m1 -oE '[0-9]+ newly installed' "$work/command$i.log") packages," \
		"$(grep -m1 -oE 'Need to get [0-9.,]+ [kMG]?B' "$work/command$i.log" | sed 's/Need to get //') to download," \
		"$(grep -m1 -oE 'After this operation, [0-9.,]+ [kMG]?B' "$work/command$i.log" | sed 's/.*, //') on disk, ${took[i]} s"
done
left=$(find "$root/root/package" -mindepth 1 -maxdepth 1 ! -name tarvel -printf '%f\n' | sort)
# What the Install section's prose names in backquotes (its fences are no
# quotes).
said=$(quoted "$(sed -n '/^## Install/,/^## /p' "$readme" | grep -v '^```' | tr '\n' ' ')" |
	grep -E '^tarvel[-_a-z0-9.]*\.(deb|buildinfo|changes)$' | sort)
plan 1
verdict "the package route leaves beside the tree what the README says ($(xargs <<<"$said"))" \
	"$([ "$left" = "$said" ] || echo " it left: $(xargs <<<"$left")")"

# quick_start_verdicts: the checks of the Quick start's two commands.
quick_start_verdicts() {
	local skips twice
	verdict "command 1 exits 0" "$([ "${status[0]}" = 0 ] || echo " exit ${status[0]}")"
	verdict "command 1 leaves the stand-in holding 0" "$([ "$after_first" = 0 ] || echo " holds '$after_first'")"
	verdict "command 2 passes" "$([ "${status[1]}" = 0 ] || echo " exit ${status[1]}")"
	skips=$(grep -cE '\*\*\*Skipped|^1\.\.0 # SKIP|^skipped: ' "$work/command1.log")
	verdict "command 2 skips no test" "$([ "$skips" = 0 ] || echo " $skips skipped")"
	# Its kernel tests ran side by side on an empty cache: each artefact once.
	twice=$(sort "$root/root/tarvel/build/kernel-cache/built.log" 2>/dev/null | uniq -d)
	verdict "command 2 builds each cached kernel artefact once" "$([ -z "$twice" ] || echo " twice: $twice")"
}

echo "# verdict"
if [ "${#which[@]}" = 1 ]; then
	plan 3
else
	plan 8
	quick_start_verdicts
fi
verdict "the package route exits 0" "$([ "${status[2]}" = 0 ] || echo " exit ${status[2]}")"
# shellcheck disable=SC2016 # a dpkg-query field, not the shell's
installed=$(chroot "$root" dpkg-query -W -f '${Status}' tarvel 2>&1)
verdict "the package is installed" "$([ "$installed" = "install ok installed" ] || echo " $installed")"
chroot "$root" /usr/sbin/tarvel >"$work/usage"
verdict "the installed tarvel prints its usage" \
	"$(printf '%s' "$usage_text" | cmp -s - "$work/usage" || echo " it prints: $(od -An -c "$work/usage")")"
finish
