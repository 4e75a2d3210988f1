# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# The one library of the test and benchmark scripts.  Sourcing it sets up:
#   - checks and their plan: "ok N - what" or "not ok N - what: why", the
#     plan line "1..N" and "N passed, N failed" at the end; a script that
#     stops before finish, or makes fewer checks than it planned (none
#     included), fails;
#   - three other endings: skip (exit 77, the test cannot run here),
#     bail_out (exit 99, the harness itself went wrong: never a pass, never
#     a skip) and, for benchmarks, refuse;
#   - one exit trap that runs the clean-ups registered with at_exit in
#     reverse order, then removes the work folder (never across a mount);
#   - a deadline, background helpers in process groups of their own, the
#     private mount namespace, stand-ins for the tunable and the FIFO kernel
#     (standin.bash), the Debian mirror (mirror.bash), and the cache that
#     tests running side by side share (cache.bash).
# Scripts use set -u, not set -e: every step that can fail is checked here.
harness_lib=$(dirname "${BASH_SOURCE[0]}")
tunable=/proc/sys/kernel/nmi_watchdog
passed=0 failed=0
harness_planned=0 harness_state=running harness_mode=test
harness_pid=$BASHPID harness_cleanups=() harness_work=""
trap harness_exit EXIT
trap 'harness_signal TERM 143' TERM
trap 'harness_signal INT 130' INT
trap 'harness_signal HUP 129' HUP

# ---- Checks, the plan and the endings -----------------------------------

# plan N: N more checks to come.  Computed from the tables (see rows), so
# that a table read short shows.
plan() {
	harness_planned=$((harness_planned + $1))
}

# rows TABLE: the number of rows of TABLE, blank lines and "#" lines left out.
rows() {
	grep -cvE '^[[:space:]]*(#|$)' <<<"$1"
}

# verdict NAME PROBLEMS: the check passed where PROBLEMS is empty.
verdict() {
	if [ -z "$2" ]; then
		passed=$((passed + 1))
		echo "ok $((passed + failed)) - $1"
	else
		failed=$((failed + 1))
		echo "not ok $((passed + failed)) - $1:$2"
	fi
}

# expect NAME COMMAND...: the check passed where COMMAND succeeds.
expect() {
	local name=$1
	shift
	if "$@"; then
		verdict "$name" ""
	else
		verdict "$name" " not so: $*"
	fi
}

# finish: the plan line and the count; the script's status is whether every
# planned check was made and passed.
finish() {
	local made=$((passed + failed))
	harness_state=finished
	echo "1..$harness_planned"
	if [ "$made" != "$harness_planned" ] || [ "$made" = 0 ]; then
		echo "Bail out! $made checks made, $harness_planned planned"
		harness_state=bailed
		exit 99
	fi
	echo "$passed passed, $failed failed"
	[ "$failed" = 0 ] && exit 0
	exit 1
}

# skip REASON: the test cannot run here; CTest reports exit 77 as skipped.
skip() {
	[ "$harness_mode" = bench ] && refuse "$*"
	harness_state=skipped
	echo "SKIPPED: $*"
	exit 77
}

# bail_out REASON: the harness could not make the conditions a check needs.
bail_out() {
	[ "$harness_mode" = bench ] && refuse "$*"
	harness_state=bailed
	echo "Bail out! $*"
	exit 99
}

# must COMMAND...: runs a step of the harness; bails out where it fails.
must() {
	local why
	why=$("$@" 2>&1) || bail_out "$*: ${why:-failed}"
}

# bench_mode: for benchmarks, which make no checks: a skip or a bail-out is
# a refusal, on standard error with no figure.
bench_mode() {
	harness_mode=bench
}

# refuse REASON: a benchmark that cannot measure says why, and prints no
# figure.
refuse() {
	harness_state=refused
	echo "bench/$(basename "$0"): $*" >&2
	exit 1
}

harness_signal() {
	[ "$BASHPID" = "$harness_pid" ] || exit "$2"
	harness_state=bailed
	echo "Bail out! stopped by SIG$1"
	exit "$2"
}

harness_exit() {
	local status=$? i
	[ "$BASHPID" = "$harness_pid" ] || return
	trap - EXIT
	if [ "$harness_state" = running ] && [ "$harness_mode" = test ]; then
		echo "Bail out! stopped early (exit $status) after $((passed + failed)) of $harness_planned planned checks"
		status=99
	fi
	for ((i = ${#harness_cleanups[@]} - 1; i >= 0; i--)); do
		eval "${harness_cleanups[i]}" >/dev/null 2>&1 </dev/null
	done
	harness_remove_work || status=99
	exit "$status"
}

# at_exit COMMAND [ARG...]: run at exit, the last registered first.
at_exit() {
	local quoted
	printf -v quoted '%q ' "$@"
	harness_cleanups+=("$quoted")
}

# ---- The work folder ------------------------------------------------------

# make_work: sets $work to a new folder under $TMPDIR (or /tmp), removed at
# exit unless TARVEL_KEEP_WORK is set.
make_work() {
	local made
	made=$(mktemp -d -t tarvel.XXXXXX 2>&1) || bail_out "cannot make a work folder under ${TMPDIR:-/tmp}: $made"
	case $made in
	/?*/tarvel.??????) ;;
	*) bail_out "mktemp gave '$made' as a work folder" ;;
	esac
	if [ ! -d "$made" ] || [ -L "$made" ]; then
		bail_out "the work folder $made is not a folder"
	fi
	work=$made harness_work=$made
}

# Removes the work folder, unless something is still mounted in it: then it
# is left in place and the script fails.
harness_remove_work() {
	[ -n "$harness_work" ] || return 0
	if [ -n "${TARVEL_KEEP_WORK:-}" ]; then
		echo "# work folder kept: $harness_work"
		return 0
	fi
	local mounted
	mounted=$(findmnt -rn -o TARGET | grep -F -- "$harness_work" | head -n 3)
	if [ -n "$mounted" ]; then
		echo "Bail out! still mounted in $harness_work, left in place: $mounted"
		return 1
	fi
	rm -rf --one-file-system -- "$harness_work"
}

# ---- Time and background processes ---------------------------------------

# deadline SECONDS: the script stops itself (and what it started) after
# SECONDS, as a bail-out whose clean-ups run; set below the test's TIMEOUT.
deadline() {
	local pid_in_proc
	# The watcher finds what to stop through /proc, which must be this PID
	# namespace's own.
	read -r pid_in_proc _ </proc/self/stat
	[ "$pid_in_proc" = "$BASHPID" ] || bail_out "/proc is not this PID namespace's; mount one first"
	(
		trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
		sleep "$1" &
		sleeper=$!
		wait "$sleeper" || exit 0
		for pid in $(descendants "$harness_pid"); do
			[ "$pid" = "$BASHPID" ] || kill -TERM "$pid" 2>/dev/null
		done
		kill -TERM "$harness_pid"
	) </dev/null >/dev/null 2>&1 &
	at_exit kill -TERM "$!"
}

# descendants PID: every process below PID, parents first.
descendants() {
	local child
	# shellcheck disable=SC2013 # the files hold pids, words on one line
	for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
		echo "$child"
		descendants "$child"
	done
}

# background SECONDS LOG COMMAND...: starts COMMAND under timeout, which
# gives it a process group of its own, with its output in LOG; sets
# $background_pid (the group's id).  It is stopped at exit if still running.
background() {
	local seconds=$1 log=$2
	shift 2
	timeout --kill-after=5 "$seconds" "$@" </dev/null >"$log" 2>&1 &
	background_pid=$!
	at_exit stop_group "$background_pid"
}

# stop_group PID...: stops each process group that background started.
stop_group() {
	local pid
	for pid in "$@"; do
		kill -TERM -- "-$pid" 2>/dev/null
	done
	wait "$@" 2>/dev/null
	return 0
}

# ---- Preconditions -----------------------------------------------------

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

# ---- Text ------------------------------------------------------------------

# has TEXT PATTERN, lacks TEXT PATTERN: whether TEXT matches the extended
# regular expression PATTERN.
has() { grep -qE -- "$2" <<<"$1"; }
lacks() { ! grep -qE -- "$2" <<<"$1"; }

# file_bytes FILE: FILE's bytes as od -c shows them, blanks squeezed, so
# that a trailing newline stays visible as \n.
file_bytes() {
	od -An -c "$1" | tr -s ' ' | sed 's/^ //;s/ $//'
}

# shellcheck source=tests/lib/namespace.bash
. "$harness_lib/namespace.bash"
# shellcheck source=tests/lib/standin.bash
. "$harness_lib/standin.bash"
# shellcheck source=tests/lib/mirror.bash
. "$harness_lib/mirror.bash"
# shellcheck source=tests/lib/cache.bash
. "$harness_lib/cache.bash"
