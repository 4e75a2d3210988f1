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
#     private mount namespace, stand-ins for the tunable and the FIFO server
#     (standin.bash), the Debian mirror (mirror.bash), the cache that
#     tests running side by side share (cache.bash), and accounts and a
#     sudo policy of the tests' own (sudo.bash).
# Scripts use set -u, not set -e: every step that can fail is checked here.
harness_lib=$(dirname "${BASH_SOURCE[0]}")
tunable=/proc/sys/kernel/nmi_watchdog
passed=0 failed=0
harness_planned=0 harness_state=running harness_mode=test
harness_pid=$BASHPID harness_cleanups=() harness_row_cleanups=() harness_work=""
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

# table TABLE: the rows of TABLE, without its blank lines and "#" lines:
# what every loop over a table of cases reads (done < <(table "$cases")),
# and what rows counts, so that the plan and the loop read the same rows.
# With TARVEL_ROWS set, only the rows that match it (an extended regular
# expression), so that one case runs alone, its plan following.
table() {
	rows_in "$1" | grep -E -- "${TARVEL_ROWS:-.}"
}

# rows_in TABLE: every row of TABLE, for a look-up in a table of facts
# (kernels, architectures, host roles), which TARVEL_ROWS leaves whole.
rows_in() {
	grep -vE '^[[:space:]]*(#|$)' <<<"$1"
}

# rows TABLE: the number of rows of TABLE.
rows() {
	table "$1" | grep -c ''
}

# verdict NAME PROBLEMS: the check passed where PROBLEMS is empty.  A
# PROBLEMS of several lines (a dump, a diff) keeps TAP whole: its first
# line ends the "not ok" line, the others follow as "#" lines.
verdict() {
	local name=${1//[$'\n\r']/ } first rest
	if [ -z "$2" ]; then
		passed=$((passed + 1))
		echo "ok $((passed + failed)) - $name"
		return
	fi
	failed=$((failed + 1))
	first=${2%%$'\n'*} rest=${2#"$first"}
	echo "not ok $((passed + failed)) - $name:${first//$'\r'/ }"
	rest=${rest#$'\n'}
	while [ "${rest%$'\n'}" != "$rest" ]; do rest=${rest%$'\n'}; done
	[ -z "$rest" ] || printf '%s\n' "$rest" | sed 's/^/#   /'
}

# want LABEL GOT WANTED: adds to the caller's $problems, where GOT is not
# WANTED, what was seen and what was wanted; for a check's verdict.
want() {
	[ "$2" = "$3" ] || problems+=" $1 '$2', not '$3';"
}

# want_same LABEL GOT WANTED: adds to the caller's $problems, where the
# file GOT is not the file WANTED byte for byte, the lines that differ, a
# line each, the wanted ones marked "wanted:", those that came "got:" (or,
# where only a last line break differs, the bytes of both); for texts of
# several lines, which verdict shows as "#" lines.
want_same() {
	cmp -s "$2" "$3" && return 0
	local lines
	lines=$(harness_differing "$3" "$2")
	[ "$(cat "$2")" != "$(cat "$3")" ] || lines="wanted bytes: $(file_bytes "$3")"$'\n'"got bytes:    $(file_bytes "$2")"
	problems+=" $1 differs:"$'\n'"$lines"$'\n'
}

# want_text LABEL GOT WANTED: as want_same, for two texts (what a command
# printed, a list a line each) in place of two files.
want_text() {
	[ "$2" = "$3" ] && return 0
	local lines
	if [ "$(printf '%s' "$2")" = "$(printf '%s' "$3")" ]; then
		lines="wanted bytes: $(file_bytes <(printf '%s' "$3"))"$'\n'"got bytes:    $(file_bytes <(printf '%s' "$2"))"
	else
		lines=$(harness_differing <([ -z "$3" ] || printf '%s\n' "$3") <([ -z "$2" ] || printf '%s\n' "$2"))
	fi
	problems+=" $1 differs:"$'\n'"$lines"$'\n'
}

# harness_differing WANTED GOT: the lines of the two files that differ, a
# line each, "wanted: " or "got:    " before it.
harness_differing() {
	diff --old-line-format='wanted: %l
' --new-line-format='got:    %l
' --unchanged-line-format='' "$1" "$2"
}

# show_lines LABEL FILE...: adds to the caller's $problems LABEL and the
# lines of the FILEs as they are, which verdict shows as "#" lines (or
# " LABEL: nothing;"): what a command printed or logged, beside the
# problem it explains.
show_lines() {
	local lines
	lines=$(cat -- "${@:2}" 2>&1)
	if [ -z "$lines" ]; then
		problems+=" $1: nothing;"
	else
		problems+=" $1:"$'\n'"$lines"$'\n'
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
# TAP's form: "1..0 # SKIP REASON" where no check was made.  With
# TARVEL_NO_SKIP set (CI sets it, where everything a test needs is
# installed), a skip is a failure that keeps its reason.
skip() {
	[ "$harness_mode" = bench ] && refuse "$*"
	local made=$((passed + failed))
	if [ "$made" = 0 ]; then echo "1..0 # SKIP $*"; else echo "# SKIP $*"; echo "1..$made"; fi
	if [ -n "${TARVEL_NO_SKIP:-}" ]; then
		harness_state=bailed
		echo "Bail out! a skip, which TARVEL_NO_SKIP makes a failure: $*"
		exit 99
	fi
	harness_state=skipped
	exit 77
}

# bail_out REASON: the harness could not make the conditions a check needs.
# A REASON of several lines (what a command printed) keeps TAP whole, as
# verdict's problems do.
bail_out() {
	[ "$harness_mode" = bench ] && refuse "$*"
	local reason="$*"
	harness_state=bailed
	echo "Bail out! ${reason%%$'\n'*}"
	[ "${reason%%$'\n'*}" = "$reason" ] || printf '%s\n' "${reason#*$'\n'}" | sed 's/^/#   /'
	exit 99
}

# handed_off: this run made no checks of its own, for another run of the
# script (inside namespaces) made them: it ends, with that run's status,
# without a plan of its own.
handed_off() {
	harness_state=finished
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
	local status=$?
	[ "$BASHPID" = "$harness_pid" ] || return
	trap - EXIT
	if [ "$harness_state" = running ] && [ "$harness_mode" = test ]; then
		echo "Bail out! stopped early (exit $status) after $((passed + failed)) of $harness_planned planned checks"
		status=99
	fi
	run_cleanups
	harness_remove_work || status=99
	exit "$status"
}

# at_row_end COMMAND [ARG...]: undoes a row's set-up when the row ends
# (end_row), the last registered first; if the script stops first, at
# exit, before the at_exit commands.
at_row_end() {
	local quoted
	printf -v quoted '%q ' "$@"
	harness_row_cleanups+=("$quoted")
}

# end_row: the end of a row of a table: its at_row_end commands, each of
# which must succeed, so that the next row starts where this one did.
end_row() {
	local command
	while [ "${#harness_row_cleanups[@]}" -gt 0 ]; do
		command=${harness_row_cleanups[-1]}
		unset 'harness_row_cleanups[-1]'
		eval "$command" >/dev/null 2>&1 </dev/null || bail_out "a row's clean-up failed: $command"
	done
}

# at_exit COMMAND [ARG...]: run at exit, the last registered first.
at_exit() {
	local quoted
	printf -v quoted '%q ' "$@"
	harness_cleanups+=("$quoted")
}

# run_cleanups: runs the clean-ups registered so far, the last first, and
# forgets them; the exit trap runs those registered after.
run_cleanups() {
	local i
	harness_cleanups+=("${harness_row_cleanups[@]}")
	harness_row_cleanups=()
	for ((i = ${#harness_cleanups[@]} - 1; i >= 0; i--)); do
		eval "${harness_cleanups[i]}" >/dev/null 2>&1 </dev/null
	done
	harness_cleanups=()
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

# deadline [SECONDS]: the script stops itself (and what it started) after
# SECONDS, as a bail-out whose clean-ups run.  Without SECONDS, a little
# before the budget in TARVEL_SECONDS, which tarvel_test in CMake sets
# beside the test's TIMEOUT: one number for each test; with neither, no
# deadline.  Sets $deadline_seconds, for the caps of what the script runs.
deadline() {
	local pid_in_proc
	deadline_seconds=${1:-}
	if [ -z "$deadline_seconds" ] && [ -n "${TARVEL_SECONDS:-}" ]; then
		deadline_seconds=$((TARVEL_SECONDS - (TARVEL_SECONDS / 20 > 10 ? TARVEL_SECONDS / 20 : 10)))
	fi
	[ -n "$deadline_seconds" ] || return 0
	# The watcher finds what to stop through /proc, which must be this PID
	# namespace's own.
	read -r pid_in_proc _ </proc/self/stat
	[ "$pid_in_proc" = "$BASHPID" ] || bail_out "/proc is not this PID namespace's; mount one first"
	(
		trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
		sleep "$deadline_seconds" &
		sleeper=$!
		wait "$sleeper" || exit 0
		# Past the deadline, the script's own ending must not cut this
		# short, and the script is signalled before what it waits on: the
		# signal is then pending as that command ends, and the script
		# cannot go on to pass in between.
		trap '' TERM
		pids=$(descendants "$harness_pid")
		kill -TERM "$harness_pid"
		for pid in $pids; do
			[ "$pid" = "$BASHPID" ] || kill -TERM "$pid" 2>/dev/null
		done
	) </dev/null >/dev/null 2>&1 &
	at_exit kill -TERM "$!"
}

# wait_until SECONDS COMMAND...: runs COMMAND every twentieth of a second
# until it succeeds (status 0) or SECONDS have passed (status 1).
wait_until() {
	local now=${EPOCHREALTIME/./} end
	end=$((now + $1 * 1000000))
	shift
	until "$@"; do
		[ "${EPOCHREALTIME/./}" -lt "$end" ] || return 1
		sleep 0.05
	done
}

# children PID: the processes PID started, their pids on one line.
children() { cat /proc/"$1"/task/*/children 2>/dev/null; }

# descendants PID: every process below PID, parents first.
descendants() {
	local child
	for child in $(children "$1"); do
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

# copy_tree SOURCE DIR: the tree at SOURCE as git sees it (tracked files,
# and untracked ones it does not ignore: no build folders), into DIR.
copy_tree() {
	mkdir -p "$2" || return 1
	git -C "$1" ls-files -z --cached --others --exclude-standard |
		(cd "$1" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$2" -xf -
}

# package_built SOURCE DIR [DEB_BUILD_OPTIONS [ARG...]]: the Debian package
# of the tree at SOURCE as git sees it, built by dpkg-buildpackage -us -uc
# ARG... in a copy, DIR/tarvel-1.0.0; the package lands beside it in DIR,
# the build's output in DIR/build.log.  The build's own tests are
# Debian's: CI's switch that makes a skip a failure does not reach them.
package_built() {
	local tree=$2/tarvel-1.0.0
	copy_tree "$1" "$tree" || return 1
	(cd "$tree" && DEB_BUILD_OPTIONS=${3:-} env -u TARVEL_NO_SKIP dpkg-buildpackage -us -uc "${@:4}") >"$2/build.log" 2>&1
}

# ---- Preconditions -----------------------------------------------------

# need_commands COMMAND...: skips, naming the first command not installed.
need_commands() {
	local command
	for command in "$@"; do
		command -v "$command" >/dev/null || skip "needs $command, which is not installed"
	done
}

# need_root: skips unless run as root.
need_root() {
	[ "$(id -u)" = 0 ] || skip "needs root"
}

# ---- Text ------------------------------------------------------------------

# The usage text, byte for byte, as the tests want it: written here, not
# read from the tool's source, so that a changed text fails them.
# shellcheck disable=SC2034 # for the scripts
usage_text=$'Usage: tarvel -nmi 0 \n\n'

# doc_block FILE SECTION [N]: the Nth (by default the first) code block of
# SECTION in FILE, as a reader sees it.  In Markdown, SECTION is a heading
# ("## SECTION" or "### SECTION", to the next heading) and a block is a
# fenced one or one indented by four blanks (the indent taken off); in a
# manual page, SECTION is a .Sh and a block is a .Bd -literal one (\e
# shown as the backslash it stands for).
doc_block() {
	case $1 in
	*.md)
		awk -v want="$2" -v n="${3:-1}" '
			/^```/ { if (!inside) { fence = !fence; next }
				if (fenced) { fenced = 0; if (seen == n) exit } else { fenced = 1; seen++ } next }
			fenced { if (seen == n) print; next }
			fence { next }
			/^#+ / { heading = $0; sub(/^#+ /, "", heading); inside = heading == want; next }
			!inside { next }
			/^    / { if (!indented) { indented = 1; seen++ } if (seen == n) print substr($0, 5); next }
			/^$/ && indented { if (seen == n) print; next }
			{ if (indented && seen == n) exit; indented = 0 }' "$1" |
			awk 'NF { for (; held > 0; held--) print ""; print; next } { held++ }'
		;;
	*)
		awk -v want=".Sh $2" -v n="${3:-1}" '/^\.Sh / { inside = $0 == want }
			inside && /^\.Bd -literal/ { seen++; take = seen == n; next }
			take && /^\.Ed$/ { exit } take { gsub(/\\e/, "\\"); print }' "$1"
		;;
	esac
}

# doc_item_block FILE SECTION KEY: the fenced code block inside the item
# of a Markdown list in SECTION whose first line holds KEY (a fixed
# string), with the item's indent taken off.
doc_item_block() {
	awk -v want="$2" -v key="$3" '
		/^#+ / { heading = $0; sub(/^#+ /, "", heading); inside = heading == want; next }
		!inside { next }
		!armed && /^- / && index($0, key) { armed = 1 }
		armed && /^ *```/ { if (fenced) exit; fenced = 1; indent = match($0, /[^ ]/) - 1; next }
		fenced { print substr($0, indent + 1) }' "$1"
}

# has TEXT PATTERN, lacks TEXT PATTERN: whether TEXT matches the extended
# regular expression PATTERN.
has() { grep -qE -- "$2" <<<"$1"; }
lacks() { ! grep -qE -- "$2" <<<"$1"; }

# quoted TEXT: the pieces of TEXT in backquotes, as Markdown marks code,
# one a line, without the quotes.
quoted() {
	# shellcheck disable=SC2016 # the backquotes are Markdown's
	grep -oE '`[^`]+`' <<<"$1" | tr -d '`'
}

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
# shellcheck source=tests/lib/sudo.bash
. "$harness_lib/sudo.bash"
