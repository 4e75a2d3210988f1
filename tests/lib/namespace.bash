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

# mount_tmpfs DIR: an empty tmpfs of mode 0755 over DIR, made sure of.
mount_tmpfs() {
	stop_unless_private_mounts
	must mount -t tmpfs -o mode=755 tmpfs "$1"
	[ "$(findmnt -n -o FSTYPE --mountpoint "$1")" = tmpfs ] || bail_out "no tmpfs over $1"
}

# remount_read_only TARGET: remounts the bind mount at TARGET read-only,
# and makes sure it is: by its mount options and by a write that fails.
remount_read_only() {
	must mount -o remount,bind,ro "$1"
	has "$(findmnt -n -o OPTIONS --mountpoint "$1")" '(^|,)ro(,|$)' || bail_out "$1 is not mounted read-only"
	if (: >>"$1") 2>/dev/null; then
		bail_out "$1 opens for writing though mounted read-only"
	fi
}
