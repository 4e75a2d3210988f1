# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Part of the tests' library (harness.bash sources it): private mount
# namespaces, where the mounts that cover the machine's tunable and files
# reach no other process.

# enter_private_mounts [--net] [--pid] SCRIPT ARGS...: runs SCRIPT again in
# a private mount namespace (with --net, a network namespace of its own;
# with --pid, a PID namespace whose end ends everything started in it); as
# a user, inside a user namespace of its own.  Where the root is no mount
# point (a chroot, a package testbed), mount propagation cannot be made
# private and is left as it is: the namespace's mounts are its own all the
# same.  Returns only to the script that is already inside: the namespace
# it left is remembered, and a script that finds itself still in it bails
# out rather than mount over the machine's own files.  Skips where no
# namespace can be made.
enter_private_mounts() {
	local flags=() why propagation
	while [ "${1:-}" = --net ] || [ "${1:-}" = --pid ]; do
		flags+=("$1")
		[ "$1" = --pid ] && flags+=(--fork --kill-child)
		shift
	done
	if [ -n "${TARVEL_OUTER_MOUNTS:-}" ]; then
		stop_unless_private_mounts
		return 0
	fi
	need_commands unshare mount umount findmnt
	local ns=(unshare --mount)
	[ "$(id -u)" = 0 ] || ns=(unshare --user --map-root-user --mount)
	for propagation in private unchanged; do
		why=$("${ns[@]}" --propagation "$propagation" "${flags[@]}" true 2>&1) && break
	done || skip "no private mount namespace here: $why"
	TARVEL_OUTER_MOUNTS=$(mount_namespace) exec "${ns[@]}" --propagation "$propagation" "${flags[@]}" "$@"
}

# mount_namespace: this process's mount namespace; a script about to leave
# it for a private one passes it on in TARVEL_OUTER_MOUNTS.
mount_namespace() {
	readlink /proc/self/ns/mnt
}

# stop_unless_private_mounts: bails out where this process is still in the
# mount namespace named in TARVEL_OUTER_MOUNTS.
stop_unless_private_mounts() {
	[ -n "${TARVEL_OUTER_MOUNTS:-}" ] && [ "$(mount_namespace)" != "$TARVEL_OUTER_MOUNTS" ] && return 0
	bail_out "not in a private mount namespace; nothing is mounted"
}

# bind_over FILE TARGET: bind-mounts FILE over TARGET and makes sure the
# mount really covers it, so that a test never reaches the real TARGET.
bind_over() {
	stop_unless_private_mounts
	[ -e "$1" ] || bail_out "nothing to bind at $1"
	[ "$(realpath "$1")" != "$(realpath "$2")" ] || bail_out "$1 is $2 itself"
	must mount --bind "$1" "$2"
	covers "$1" "$2" || bail_out "the bind mount does not cover $2"
}

# covers FILE TARGET: whether TARGET now shows FILE itself.
covers() {
	[ "$(stat -L -c %d:%i "$2" 2>/dev/null)" = "$(stat -L -c %d:%i "$1" 2>/dev/null)" ]
}

# mount_on_top COLUMN DIR: findmnt's COLUMN for the mount on top at DIR,
# empty where DIR is no mount point.  On a booted machine mounts stack (a
# test's tmpfs over the machine's /run), and findmnt lists every mount at
# DIR: the one on top is the one that no other mount at DIR stands on.
mount_on_top() {
	findmnt -rn -o ID,PARENT,"$1" --mountpoint "$2" | awk '
		{ id[NR] = $1; below[$2] = 1; value[NR] = $3 }
		END { for (i = NR; i > 0; i--) if (!(id[i] in below)) { print value[i]; exit } }'
}

# new_tmpfs OPTIONS DIR: mounts a tmpfs with OPTIONS over DIR, and makes
# sure that a new, empty tmpfs is now on top there: a mount that did
# nothing would leave DIR as it was, perhaps the machine's own tmpfs.
new_tmpfs() {
	local before
	stop_unless_private_mounts
	before=$(mount_on_top ID "$2")
	must mount -t tmpfs -o "$1" tmpfs "$2"
	if [ "$(mount_on_top ID "$2")" = "$before" ] || [ "$(mount_on_top FSTYPE "$2")" != tmpfs ] ||
		[ -n "$(ls -A "$2" 2>&1)" ]; then
		bail_out "no new tmpfs over $2"
	fi
}

# mount_tmpfs DIR: an empty tmpfs of mode 0755 over DIR, made sure of.
mount_tmpfs() {
	new_tmpfs mode=755 "$1"
}

# mount_empty DIR: an empty folder of the test's own at DIR: a tmpfs over
# it, or where the machine has no DIR, a copy of the nearest folder above
# it that it has, with DIR made empty in the copy, bound over that folder
# (before any other mount below that folder, which the bind would hide).
mount_empty() {
	local above=$1
	if [ -d "$1" ]; then
		mount_tmpfs "$1"
		return
	fi
	while [ ! -d "$above" ]; do above=$(dirname "$above"); done
	must mkdir -p "$(dirname "${work:?}/copy$above")"
	must cp -a "$above" "$work/copy$above"
	must mkdir -p "$work/copy$1"
	bind_over "$work/copy$above" "$above"
}

# remount_read_only TARGET: remounts the bind mount at TARGET read-only,
# and makes sure it is: by the options of the mount on top and by a write
# that fails.
remount_read_only() {
	must mount -o remount,bind,ro "$1"
	has "$(mount_on_top OPTIONS "$1")" '(^|,)ro(,|$)' || bail_out "$1 is not mounted read-only"
	if (: >>"$1") 2>/dev/null; then
		bail_out "$1 opens for writing though mounted read-only"
	fi
}
