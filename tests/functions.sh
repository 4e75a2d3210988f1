# SPDX-License-Identifier: MIT
# Sourced by the test scripts: a line for each check and the closing count,
# skipping with a reason, and the private mount namespace that keeps the
# machine's own tunable out of reach.
passed=0 failed=0

# verdict NAME PROBLEMS: the check passed where PROBLEMS is empty.
verdict() {
	if [ -z "$2" ]; then
		passed=$((passed + 1))
		echo "ok   $1"
	else
		failed=$((failed + 1))
		echo "FAIL $1:$2"
	fi
}

# expect NAME COMMAND...: the check passed where COMMAND succeeds.
expect() {
	local name=$1
	shift
	if "$@"; then
		verdict "$name" ""
	else
		verdict "$name" " not so"
	fi
}

# Prints the count; its status is whether every check passed.
finish() {
	echo "$passed passed, $failed failed"
	[ "$failed" = 0 ]
}

# has TEXT PATTERN, lacks TEXT PATTERN: whether TEXT matches the extended
# regular expression PATTERN.
has() { grep -qE -- "$2" <<<"$1"; }
lacks() { ! grep -qE -- "$2" <<<"$1"; }

# file_bytes FILE: FILE's bytes as od -c shows them, blanks squeezed, so
# that a trailing newline stays visible as \n.
file_bytes() {
	od -An -c "$1" | tr -s ' ' | sed 's/^ //;s/ $//'
}

# refuse REASON: a benchmark that cannot measure says why on standard error,
# and prints no figure.
refuse() {
	echo "bench/$(basename "$0"): $*" >&2
	exit 1
}

# skip REASON: the test cannot run here; CTest reports exit 77 as skipped.
skip() {
	echo "SKIPPED: $*"
	exit 77
}

# need_commands COMMAND...: skips, naming the first command not installed.
need_commands() {
	local command
	for command in "$@"; do
		command -v "$command" >/dev/null || skip "no $command command (not installed)"
	done
}

# need_root: skips unless run as root.
need_root() {
	[ "$(id -u)" = 0 ] || skip "needs root"
}

# enter_private_mounts [--net] SCRIPT ARGS...: runs SCRIPT again in a
# private mount namespace (and with --net, a network namespace of its own),
# where mounts reach no other process; as a user, inside a user namespace
# of its own.  Returns only to the script that is already inside: the
# namespace it left is remembered, and a script that finds itself still in
# it stops rather than mount over the machine's own files.  Skips where no
# namespace can be made.
enter_private_mounts() {
	local flags=() why
	[ "${1:-}" = --net ] && flags=(--net) && shift
	if [ -n "${TARVEL_OUTER_MOUNTS:-}" ]; then
		stop_unless_private_mounts
		return 0
	fi
	need_commands unshare mount umount
	local ns=(unshare --mount --propagation private "${flags[@]}")
	[ "$(id -u)" = 0 ] || ns=(unshare --user --map-root-user --mount --propagation private "${flags[@]}")
	why=$("${ns[@]}" true 2>&1) || skip "no private mount namespace here: $why"
	TARVEL_OUTER_MOUNTS=$(mount_namespace) exec "${ns[@]}" "$@"
}

# mount_namespace: this process's mount namespace; a script about to leave
# it for a private one passes it on in TARVEL_OUTER_MOUNTS.
mount_namespace() {
	readlink /proc/self/ns/mnt
}

# stop_unless_private_mounts: stops where this process is still in the
# mount namespace named in TARVEL_OUTER_MOUNTS.
stop_unless_private_mounts() {
	[ -n "${TARVEL_OUTER_MOUNTS:-}" ] && [ "$(mount_namespace)" != "$TARVEL_OUTER_MOUNTS" ] && return 0
	echo "FAIL: not in a private mount namespace; stopping"
	exit 1
}

# bind_over FILE TARGET: bind-mounts FILE over TARGET and makes sure the
# mount really covers it, so that a test never reaches the real TARGET.
bind_over() {
	local why
	why=$(mount --bind "$1" "$2" 2>&1) || skip "cannot bind-mount over $2 here: $why"
	if [ "$(stat -c %d:%i "$2")" != "$(stat -c %d:%i "$1")" ]; then
		echo "FAIL: the bind mount does not cover $2; stopping"
		exit 1
	fi
}
