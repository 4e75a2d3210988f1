#!/bin/bash
# SPDX-License-Identifier: MIT
# The command profile-nmi-off, as a member of perf runs it through the
# sudoers drop-in: in a private mount namespace with accounts and a sudo
# policy of the test's own (lib/sudo.bash), tarvel in /usr/local/sbin
# (behind the library's stand-in, which can make its restore slow) and a
# stand-in over the tunable.  However the run ends (the command failing or missing, each
# signal of the script's own list, to the script alone or to its group, a
# second signal during the restore, Ctrl-Z and fg, a dead pipe, a helper
# that outlives the command, a restore that fails), the tunable must end
# as it was booted, or the script must say it is not, with an exit status
# of its own; where the watchdog stays on, the command must not run.  perf
# runs a command with its own arguments for real where this kernel lets a
# user count (perf_event_paranoid 2 or less) and perf runs it, a stand-in
# perf elsewhere.
#
# Last, the README's "Do I need it?": tarvel-counters as things are, then
# under profile-nmi-off, as its manual page PAGE has it too.
#
#   tests/profile/run.sh TARVEL SCRIPT TARVEL_COUNTERS PAGE     (as root)
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
script=$(realpath -e "${2:-}") || bail_out "no profile-nmi-off at '${2:-}'"
counters=$(realpath -e "${3:-}") || bail_out "no tarvel-counters at '${3:-}'"
page=$(realpath -e "${4:-}") || bail_out "no manual page of tarvel-counters at '${4:-}'"
need_root
need_commands sudo setpriv setsid timeout script flock c++
# A PID namespace of its own, whose init (this script) reaps at once what
# a stopped run leaves behind; its own /proc to match.
enter_private_mounts --pid "$0" "$@"
must mount -t proc proc /proc
deadline
make_work
must chmod 755 "$work"
# An installed page is compressed.
if [[ $page == *.gz ]]; then
	gzip -dc "$page" >"$work/page.1" || bail_out "cannot read $page"
	page=$work/page.1
fi

member_machine "$work" "$tool"
must mv /usr/local/sbin/tarvel /usr/local/sbin/tarvel.real
# The library's stand-in tarvel, its controls in /run/profile: each call
# noted in calls; a restore made slow where a case asks (slow-1), which
# notes that it has begun (switching); two runs that switch off together
# where a case asks (together-0), the first to come waiting for the other.
must mkdir -m 1777 /run/profile /run/profile/perf-bin
tarvel_stand_in /usr/local/sbin/tarvel /usr/local/sbin/tarvel.real /run/profile
printf -- '-nmi 0\n-nmi 1\n' >"$work/calls.off-on" || bail_out "cannot write $work/calls.off-on"
printf -- '-nmi 0\n-nmi 0\n-nmi 1\n' >"$work/calls.two-off-on" || bail_out "cannot write $work/calls.two-off-on"
must cp "$script" /usr/local/bin/profile-nmi-off
must cp "$counters" /usr/local/bin/tarvel-counters
# The workload notes its pid and what the tunable held, then waits until
# it is let go (go.TAG) or stopped, and exits with the status asked for.
# With "helper", it first leaves a helper behind that outlives it and
# ignores the signals that would end it (as nohup or "cmd &" leave one).
cat >/usr/local/bin/workload <<'WORKLOAD'
#!/bin/sh
[ "${3:-}" != helper ] || (trap '' HUP INT TERM; exec sleep 20) &
echo $$ >"/run/profile/pid.$1"
{ cat /proc/sys/kernel/nmi_watchdog 2>/dev/null || echo -; } >"/run/profile/saw.$1"
until [ -e "/run/profile/go.$1" ]; do sleep 0.02; done
exit "$2"
WORKLOAD
must chmod 755 /usr/local/bin/workload
# The README's first example, with the test's workload for ./workload.
example=$(doc_block "$(dirname "$(realpath "$0")")/../../README.md" "Using it" 1 | head -n 1)
has "$example" '^profile-nmi-off perf stat .* \./workload$' || bail_out "the README's first example is no perf stat: $example"
read -ra readme_example <<<"${example% ./workload} workload a 0"
readme_example=("${readme_example[@]:1}")
# The workload under a name that holds "=", as a command may be named.
must cp /usr/local/bin/workload /run/profile/run=fast
# with-environment N ENTRY_1..ENTRY_N PROGRAM ARG...: PROGRAM with exactly
# the N entries for its environment, as any parent may pass them: execve
# takes any string, one with no "=" or a name twice too, which no shell
# and no env can make.
c++ -x c++ -o /run/profile/with-environment - <<'WITH_ENVIRONMENT' || bail_out "cannot build the test's exec helper"
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(int argc, char **argv) {
	int count = argc > 2 ? atoi(argv[1]) : -1;
	if (count < 0 || count > argc - 3) return 127;
	// The entries one place down, a null after them: the environment.
	for (int i = 0; i < count; i++) argv[1 + i] = argv[2 + i];
	argv[1 + count] = nullptr;
	execve(argv[2 + count], argv + 2 + count, argv + 1);
	perror(argv[2 + count]);
	return 127;
}
WITH_ENVIRONMENT
paranoid=$(cat /proc/sys/kernel/perf_event_paranoid 2>/dev/null)
# Where the machine has no counter for the README's events (a virtual
# machine's), perf 6.1 counts them "<not supported>" and runs the command,
# perf 7 refuses to run it ("No supported events found").
if command -v perf >/dev/null && [ "${paranoid:-3}" -le 2 ] && "${readme_example[@]:0:${#readme_example[@]}-3}" true >/dev/null 2>&1; then
	perf_used="the real perf ($(command -v perf)), perf_event_paranoid $paranoid"
else
	# A member cannot count here: a perf that runs the command as perf
	# stat would, and says what it is.
	cat >/run/profile/perf-bin/perf <<'PERF'
#!/bin/sh
[ "$1" = stat ] || exit 129
shift
while [ "$1" != -- ]; do shift; done
shift
"$@"
status=$?
printf '\n Performance counter stats for %s:\n' "$*" >&2
exit "$status"
PERF
	must chmod 755 /run/profile/perf-bin/perf
	perf_used="a stand-in perf (perf_event_paranoid ${paranoid:-unknown}, or no perf)"
fi
echo "# perf: $perf_used"
user_path=/run/profile/perf-bin:/usr/local/bin:/usr/bin:/bin

# as_member COMMAND...: COMMAND as perfuser, in a session of its own (a
# login's), with SIGINT and SIGQUIT as a login's foreground has them, not
# ignored as this background job would hand them on.
as_member() {
	as_user perfuser --session "$@" </dev/null
}
# in_job COMMAND...: COMMAND as a job of a login's shell (bash with job
# control), in a process group of its own: Ctrl-Z stops such a group,
# where it would be discarded in a group with no parent in its session.
# Sets $runner to the shell, and $job to COMMAND's pid once it has one.
in_job() {
	rm -f /run/profile/job
	as_member bash -c 'set -m; "$@" & echo "$!" >/run/profile/job; wait -f "$!"' - "$@" >"$work/out.a" 2>"$work/err.a" &
	runner=$!
	awaiting "$runner" test -s /run/profile/job || bail_out "the job never started"
	job=$(cat /run/profile/job)
}
# as_root COMMAND...: COMMAND as root, as as_member runs it for the
# member; only in a background job, which it becomes.
as_root() {
	ulimit -c 0
	exec env -i "--default-signal=INT,QUIT" PATH="$user_path" setsid "$@" </dev/null
}
# start TAG COMMAND...: profile-nmi-off COMMAND as the member; its pid in
# $runner, its output in $work/out.TAG and $work/err.TAG.
start() {
	local tag=$1
	shift
	as_member profile-nmi-off "$@" >"$work/out.$tag" 2>"$work/err.$tag" &
	runner=$!
}
# The waits last until what they wait for has come, or can no longer come
# (the script it hangs on has ended), never a fixed time, which a loaded
# machine can pass: the one bound is the test's own time (its deadline, or
# CTest's budget where it runs without one), less a margin for the report.
waits_end=$((EPOCHSECONDS + ${deadline_seconds:-300} - 5))
# awaiting PID COMMAND...: waits until COMMAND succeeds, or PID has ended,
# or the test's time is out; then COMMAND's answer.
awaiting() {
	wait_until "$((waits_end - EPOCHSECONDS))" come_or_ended "$@"
	"${@:2}"
}
come_or_ended() { "${@:2}" || ended "$1"; }
# measuring TAG [PID]: waits until the workload TAG, which the script PID
# (by default $runner) runs, has noted what it saw.
measuring() {
	local script=${2:-$runner}
	awaiting "$script" test -s "/run/profile/saw.$1" && return
	sed 's/^/# /' "$work/err.$1"
	bail_out "the workload $1 never ran ($(ended "$script" && echo "the script ended" ||
		echo "the script shows $(states "$script")")), the script's stderr above"
}
# finished PID: waits for the script, which ends once it has put the
# watchdog back; its status in $status.
finished() {
	wait_until "$((waits_end - EPOCHSECONDS))" ended "$1" ||
		bail_out "the script did not end in the test's time: it shows $(states "$1")"
	wait "$1"
	status=$?
}
# gone TAG: whether the workload TAG has ended.
gone() { ! kill -0 "$(cat "/run/profile/pid.$1" 2>/dev/null)" 2>/dev/null; }
# state PID: its state letter (T, stopped).
state() { sed -n 's/^[0-9]* (.*) \([A-Za-z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null; }
# states PID: its state letter, then its children's: "D T".
states() {
	local seen child
	seen=$(state "$1")
	for child in $(children "$1"); do
		seen+=" $(state "$child")"
	done
	echo "$seen"
}
# stopped PID: whether PID is stopped, or waits in D for a stopped child:
# the workload's shell forks its sleep with vfork, and waits in D until the
# child has run exec, which a Ctrl-Z that comes in between stops first.
stopped() {
	local seen
	seen=$(states "$1")
	[ "${seen%% *}" = T ] || { [ "${seen%% *}" = D ] && has "$seen" ' T'; }
}
# ended PID, both_stopped (the script and the workload a): for wait_until.
ended() { ! kill -0 "$1" 2>/dev/null; }
both_stopped() { stopped "$job" && stopped "$(cat /run/profile/pid.a)"; }
fresh() {
	rm -rf /run/profile/pid.* /run/profile/saw.* /run/profile/go.* /run/profile/slow-* /run/profile/switching \
		/run/profile/calls /run/profile/together-* /run/profile/before* /run/profile/after*
	: >/run/profile/calls
	stand_in "$1" "$2\n"
}

# The script's own list of signals, each a row twice: to the script alone
# and to its process group (as a terminal or a batch system sends them).
list=$(sed -n 's/^signals="\(.*\)"$/\1/p' "$script")
[ -n "$list" ] || bail_out "no list of signals in $script"
signal_rows=$(for name in $list; do
	if [ "$name" = RTMIN-RTMAX ]; then
		for ((n = $(kill -l RTMIN); n <= $(kill -l RTMAX); n++)); do echo "$n"; done
	else
		kill -l "$name"
	fi
done | while read -r n; do
	for to in alone group; do
		whom="the script alone"
		[ "$to" = alone ] || whom="its process group"
		echo "SIG$(kill -l "$n") to $whom|writable|1|$to:$n|0|1|$((128 + n))|"
	done
done)

# name | stand-in | booted at | what happens | the workload saw (none: it
# never ran; -: no tunable) | the tunable after | exit status | what stderr says
# (extended pattern).  What happens: done (the workload exits 0), fails
# (it exits 3), refused (it must not run), perf (perf stat with its own arguments runs it), absent
# (no such command), group:N or alone:N (signal N to the script's
# process group or to the script alone), dead-pipe (stdout and stderr a
# pipe with no reader), ro-mid (the tunable made read-only during the
# run), second (a second signal, to the group and to the script, while
# the watchdog is put back), tstp (Ctrl-Z, then fg), stopped (the command
# stopped by SIGSTOP, then SIGTERM to the script), helper (the command
# leaves a helper that outlives it).
cases=$(cat <<'CASES'
booted on, the command ends|writable|1|done|0|1|0|NMI watchdog off$
booted on, the command fails|writable|1|fails|0|1|3|NMI watchdog off$
the README's perf stat, with its own arguments|writable|1|perf|0|1|0|NMI watchdog off$
no such command|writable|1|absent|none|1|127|no-such-command: command not found$
booted off|writable|0|done|0|0|0|NMI watchdog off already$
read-only at 0|read-only|0|done|0|0|0|NMI watchdog off already$
no tunable|missing|-|done|-|-|0|no NMI watchdog on this machine; workload runs as it is$
read-only at 1, stays on: the command does not run|read-only|1|refused|none|1|1|NMI watchdog not switched off, it reads 1: workload not run$
its output to a pipe with no reader (perf dies printing its report)|writable|1|dead-pipe|0|1|141|
the restore fails|writable|1|ro-mid|0|0|125|NMI watchdog not restored to 1: it reads 0$
a second signal while the watchdog is put back|writable|1|second|0|1|143|
Ctrl-Z, then fg|writable|1|tstp|0|1|0|
a stopped command, then SIGTERM|writable|1|stopped|0|1|143|
a helper that outlives the command|writable|1|helper|0|1|0|put back while parts of workload still run: [0-9]+ \(sleep\)$
CASES
)
plan $(($(rows "$cases") + $(rows "$signal_rows")))
while IFS='|' read -r name kind booted happens want_saw want_after want_exit want_err; do
	fresh "$kind" "$booted"
	problems=""
	case $happens in
	done | fails | ro-mid)
		code=0
		[ "$happens" = fails ] && code=3
		start a workload a "$code"
		measuring a
		[ "$happens" != ro-mid ] || remount_read_only "$tunable"
		: >/run/profile/go.a
		;;
	refused) start a workload a 0 ;;
	perf)
		: >/run/profile/go.a
		start a "${readme_example[@]}"
		;;
	absent) start a no-such-command ;;
	group:* | alone:*)
		start a workload a 0
		measuring a
		target=$runner
		[ "${happens%%:*}" = alone ] || target=-$runner
		kill -s "$(kill -l "${happens#*:}")" -- "$target"
		;;
	dead-pipe)
		mkfifo "$work/pipe"
		# A reader that goes at once, before anything is written.
		(exec 3<"$work/pipe") &
		as_member profile-nmi-off perf stat -e cycles -- workload a 0 >"$work/pipe" 2>&1 &
		runner=$!
		: >"$work/err.a"
		measuring a
		: >/run/profile/go.a
		;;
	second)
		start a workload a 0
		measuring a
		echo 2 >/run/profile/slow-1
		kill -TERM "$runner"
		awaiting "$runner" test -e /run/profile/switching || problems+=" the restore never began;"
		kill -INT -- "-$runner"
		kill -TERM "$runner"
		;;
	tstp)
		in_job profile-nmi-off workload a 0
		measuring a
		kill -TSTP -- "-$job"
		awaiting "$runner" both_stopped ||
			problems+=" Ctrl-Z did not stop both (each, then its children): $(states "$job"), $(states "$(cat /run/profile/pid.a)");"
		kill -CONT -- "-$job"
		: >/run/profile/go.a
		;;
	stopped)
		start a workload a 0
		measuring a
		kill -STOP "$(cat /run/profile/pid.a)"
		kill -TERM "$runner"
		;;
	helper)
		start a workload a 0 helper
		measuring a
		: >/run/profile/go.a
		;;
	esac
	finished "$runner"
	rm -f "$work/pipe"
	saw=$(cat /run/profile/saw.a 2>/dev/null || echo none)
	after=$(cat "$tunable" 2>/dev/null || echo -)
	err=$(cat "$work/err.a")
	want "exit" "$status" "$want_exit"
	want "the command saw" "$saw" "$want_saw"
	want "afterwards" "$after" "$want_after"
	[ -z "$want_err" ] || has "$err" "$want_err" || problems+=" stderr lacks '$want_err';"
	lacks "$err" '^(kill|wait|.*line [0-9]+):' || problems+=" a stray shell message;"
	[ "$saw" = none ] || gone a || problems+=" the command lives on;"
	verdict "$name: exit $status, the command saw $saw, afterwards $after" \
		"$problems${problems:+ stderr:$'\n'$err}"
done < <(table "$cases"; table "$signal_rows")

# ---- The caller's shell ------------------------------------------------------
# Nothing of the caller's shell environment changes what the script does,
# and the command gets that environment as it was given, with the run's
# mark beside it.  Each row four times: the member running the script
# (its sudo through the drop-in), the member running "bash profile-nmi-off"
# and "sh profile-nmi-off" (whose dash hands on an environment of its
# own), and root running it.  name | the caller's environment (shell words) |
# what happens (done, fails: the workload exits 3, helper: it leaves a
# helper behind) | exit status | what stderr says (extended pattern; every
# line must be the script's own).  What each would do to a script that
# took it: errexit ends it before the restore; monitor takes the command
# out of its process group, and the terminal; noglob and GLOBIGNORE hide
# the helper; allexport hands the script's variables to the command;
# BASH_ENV and the functions stand in for sudo and the commands it runs;
# FUNCNEST stops its functions; IFS, CDPATH and ENV show that nothing does.
environments=$(cat <<'ENVIRONMENTS'
SHELLOPTS errexit, the command fails|SHELLOPTS=errexit|fails|3|NMI watchdog off$
SHELLOPTS of "set -o vi; export SHELLOPTS" (monitor)|SHELLOPTS=braceexpand:hashall:histexpand:history:interactive-comments:monitor:vi|done|0|NMI watchdog off$
SHELLOPTS noglob, a helper outlives the command|SHELLOPTS=noglob|helper|0|put back while parts of workload still run: [0-9]+ \(sleep\)$
SHELLOPTS xtrace, nounset, pipefail|SHELLOPTS=xtrace:nounset:pipefail|done|0|NMI watchdog off$
SHELLOPTS allexport|SHELLOPTS=allexport|done|0|NMI watchdog off$
BASHOPTS|BASHOPTS=nullglob:failglob:xpg_echo:lastpipe:localvar_inherit|done|0|NMI watchdog off$
BASH_ENV|BASH_ENV=/run/profile/shell-env|fails|3|NMI watchdog off$
ENV|ENV=/run/profile/shell-env|fails|3|NMI watchdog off$
GLOBIGNORE, a helper outlives the command|GLOBIGNORE=/proc/*|helper|0|put back while parts of workload still run: [0-9]+ \(sleep\)$
CDPATH|CDPATH=/run/profile|done|0|NMI watchdog off$
exported functions sudo, setsid, kill|'BASH_FUNC_sudo%%=() { echo "exported sudo" >&2; }' 'BASH_FUNC_setsid%%=() { echo "exported setsid" >&2; }' 'BASH_FUNC_kill%%=() { echo "exported kill" >&2; builtin kill "$@"; }'|done|0|NMI watchdog off$
exported functions cat, grep, sleep, env|'BASH_FUNC_cat%%=() { echo "exported cat" >&2; command cat "$@"; }' 'BASH_FUNC_grep%%=() { echo "exported grep" >&2; command grep "$@"; }' 'BASH_FUNC_sleep%%=() { echo "exported sleep" >&2; command sleep "$@"; }' 'BASH_FUNC_env%%=() { echo "exported env" >&2; command env "$@"; }'|done|0|NMI watchdog off$
IFS|IFS=0123456789|done|0|NMI watchdog off$
FUNCNEST|FUNCNEST=1|fails|3|NMI watchdog off$
ENVIRONMENTS
)
environment_rows=$(rows_in "$environments" | while IFS='|' read -r name rest; do
	for route in member bash sh root; do
		echo "$name, $route|$route|$rest"
	done
done)
# What BASH_ENV and ENV name: a sudo that does nothing, and the options.
cat >/run/profile/shell-env <<'SHELL_ENV'
sudo() { :; }
set -o errexit -o noglob -o monitor
SHELL_ENV
# pgid PID: the process group of PID.
pgid() { sed -n 's/^[0-9]* (.*) [A-Za-z] [0-9]* \([0-9]*\) .*/\1/p' "/proc/$1/stat" 2>/dev/null; }
plan "$(rows "$environment_rows")"
while IFS='|' read -r name route assignments happens want_exit want_err; do
	fresh writable 1
	problems=""
	eval "caller=($assignments)"
	code=0 extra=()
	[ "$happens" = fails ] && code=3
	[ "$happens" = helper ] && extra=(helper)
	run=(env "${caller[@]}" profile-nmi-off workload a "$code" "${extra[@]}")
	[ "$route" = bash ] || [ "$route" = sh ] &&
		run=(env "${caller[@]}" "$route" /usr/local/bin/profile-nmi-off workload a "$code" "${extra[@]}")
	if [ "$route" = root ]; then
		as_root "${run[@]}" >"$work/out.a" 2>"$work/err.a" &
	else
		as_member "${run[@]}" >"$work/out.a" 2>"$work/err.a" &
	fi
	runner=$!
	measuring a
	command_pid=$(cat /run/profile/pid.a)
	group=$(pgid "$command_pid")
	given=$(printf '%s\n' "PATH=$user_path" "${caller[@]}" | sort)
	got=$(tr '\0' '\n' <"/proc/$command_pid/environ" | grep -v '^PROFILE_NMI_OFF_RUN=' | sort)
	: >/run/profile/go.a
	finished "$runner"
	saw=$(cat /run/profile/saw.a)
	after=$(cat "$tunable")
	err=$(cat "$work/err.a")
	want "exit" "$status" "$want_exit"
	want "the command saw" "$saw" 0
	want "afterwards" "$after" 1
	want_same "tarvel's calls" /run/profile/calls "$work/calls.off-on"
	want "the command's process group" "$group" "$runner"
	echo "$given" >"$work/environment.given"
	echo "$got" >"$work/environment.got"
	want_same "the command's environment" "$work/environment.got" "$work/environment.given"
	has "$err" "$want_err" || problems+=" stderr lacks '$want_err';"
	lacks "$(grep -v '^profile-nmi-off: ' <<<"$err")" . || problems+=" a line not its own;"
	gone a || problems+=" the command lives on;"
	verdict "$name: exit $status, the command saw $saw, afterwards $after" \
		"$problems${problems:+ stderr:$'\n'$err}"
done < <(table "$environment_rows")

# ---- The environment and the command, as given ---------------------------
# A parent may hand the script any environment: the command gets it entry
# for entry, in its order, and the run's mark after it, and nothing of a
# shell's own (PWD, SHLVL, _), whether the script runs as a command
# (through its first line), as "bash profile-nmi-off" (which imports the
# functions and would run them in place of the script's commands) or as
# "sh profile-nmi-off" (whose dash holds no name such as a-b, nor an
# exported function).  What env cannot pass on as given (an entry with no
# "=", which it would run in the command's place; a name twice, of which
# it keeps the last) is refused before anything changes: exit 2, one
# line, tarvel never called, the command never run.  A command whose name
# holds "=" runs as that command, where env would take it for an entry.
# With no /proc to read the environment from, the script refuses too.
# Each row under the three routes, from the member's working folder
# /run/profile.  name | the entries after PATH (shell words) | the command
# (which takes the workload's arguments) | /proc (the test's, or none: an
# empty tmpfs over it while the script runs) | exit status | what stderr
# says (extended pattern; every line must be the script's own).
given_cases=$(cat <<'GIVEN'
a command whose name holds "=", ./run=fast||./run=fast|proc|0|^profile-nmi-off: NMI watchdog off$
an entry with no "=", from a parent (true, which env would run in the command's place)|true|workload|proc|2|^profile-nmi-off: its environment holds an entry with no "=", 'true', which env cannot pass on as given: nothing run$
a name twice|twice=1 twice=2|workload|proc|2|^profile-nmi-off: its environment holds 'twice' twice, which env cannot pass on as given: nothing run$
names no shell holds, and any value|a-b=1 '=no name' $'value=it\'s "$(x)" `y` \\ and a\nsecond line' $'bytes=\xff\xfe'|workload|proc|0|^profile-nmi-off: NMI watchdog off$
exported functions, as module setups leave them, and of the commands the start uses|'BASH_FUNC_module%%=() { echo module; }' 'BASH_FUNC_sed%%=() { echo exported sed >&2; }' 'BASH_FUNC_printf%%=() { echo exported printf >&2; }'|workload|proc|0|^profile-nmi-off: NMI watchdog off$
nothing added (no PWD, SHLVL or _)||workload|proc|0|^profile-nmi-off: NMI watchdog off$
no /proc to read the environment from||workload|none|2|^profile-nmi-off: cannot read the environment it was given from /proc: nothing run$
GIVEN
)
# given_run ROUTE COMMAND: the member runs profile-nmi-off COMMAND a 0 by
# ROUTE (script, bash, sh) with the environment $entries, from
# /run/profile, through with-environment; its pid in $runner.
given_run() {
	local run=(/usr/local/bin/profile-nmi-off)
	[ "$1" = script ] || run=("/bin/$1" /usr/local/bin/profile-nmi-off)
	(cd /run/profile && as_member /run/profile/with-environment "${#entries[@]}" "${entries[@]}" "${run[@]}" "$2" a 0) \
		>"$work/out.a" 2>"$work/err.a" &
	runner=$!
}
# given_got PID: PID's environment but its last entry, which must be the
# run's mark: NUL-terminated, into $work/got.
# It is read once, into a file: tail cannot read /proc's files from their
# end (coreutils 9.10 prints nothing of them).
given_got() {
	cat "/proc/$1/environ" >"$work/environ"
	head -z -n -1 "$work/environ" >"$work/got"
	LC_ALL=C grep -qzE '^PROFILE_NMI_OFF_RUN=[0-9]+\.[0-9]+$' <(tail -z -n 1 "$work/environ") ||
		echo " the run's mark is not the last entry;"
}
# without_proc: an empty tmpfs over /proc, which must show nothing of it;
# with_proc: the test's /proc back.  Nothing the row runs meanwhile reads
# /proc but the script.
without_proc() {
	must mount -t tmpfs -o mode=755 tmpfs /proc
	[ ! -e /proc/self ] || bail_out "the tmpfs over /proc does not cover it"
}
with_proc() {
	must umount /proc
	[ -e /proc/self/stat ] || bail_out "/proc is not back"
}
# readable FILE: FILE's NUL-terminated entries one a line, as cat -v shows
# them (a newline within one as ^).
readable() { tr '\0\n' '\n^' <"$1" | cat -v; }
# given_route ROUTE: runs the row's case by ROUTE; its problems in
# $found, its exit status in $status.
given_route() {
	# want_same's, added to $found at the end
	local saw err problems=''
	found=""
	fresh writable 1
	[ "$proc" = proc ] || without_proc
	given_run "$1" "$command"
	if [ "$want_exit" = 0 ] && awaiting "$runner" test -s /run/profile/saw.a; then
		found+=$(given_got "$(cat /run/profile/pid.a)")
		readable "$work/given" >"$work/given.lines"
		readable "$work/got" >"$work/got.lines"
		want_same "the command's environment" "$work/got.lines" "$work/given.lines"
	fi
	: >/run/profile/go.a
	finished "$runner"
	[ "$proc" = proc ] || with_proc
	saw=$(cat /run/profile/saw.a 2>/dev/null || echo none)
	err=$(cat "$work/err.a")
	[ "$status" = "$want_exit" ] || found+=" exit $status, not $want_exit;"
	if [ "$want_exit" = 0 ]; then
		want_same "tarvel's calls" /run/profile/calls "$work/calls.off-on"
		[ "$saw" = 0 ] || found+=" the command saw $saw;"
	else
		[ ! -s /run/profile/calls ] || want_same "tarvel's calls" /run/profile/calls /dev/null
		[ "$saw" = none ] || found+=" the command saw $saw;"
		[ "$(grep -c '' <<<"$err")" = 1 ] || found+=" not one line;"
	fi
	[ "$(cat "$tunable")" = 1 ] || found+=" afterwards $(cat "$tunable");"
	has "$err" "$want_err" || found+=" stderr lacks the line;"
	lacks "$(grep -v '^profile-nmi-off: ' <<<"$err")" . || found+=" a line not its own;"
	gone a || found+=" the command lives on;"
	found+=$problems
}
plan "$(rows "$given_cases")"
entries=()
while IFS='|' read -r name words command proc want_exit want_err; do
	eval "entries=(\"PATH=\$user_path\" $words)"
	printf '%s\0' "${entries[@]}" >"$work/given"
	problems="" exits=""
	for route in script bash sh; do
		given_route "$route"
		exits+=" $route $status"
		[ -z "$found" ] || problems+=" $route:$found it said:"$'\n'"$(cat "$work/err.a")"$'\n'
	done
	verdict "$name: exits$exits" "$problems"
done < <(table "$given_cases")

# ---- A command that prompts, on the terminal --------------------------------
# As under plain perf stat, the command keeps the terminal: one that asks
# on /dev/tty (as sudo and ssh do) gets its answer, typed ahead while the
# watchdog is switched off.  Twice: under this sudo's default, and with
# use_pty (Debian 13's default), where a sudo that had the terminal would
# read the answer for tarvel.
for pty in default use_pty; do
	[ -n "$(table "$pty")" ] || continue
	plan 1
	fresh writable 1
	[ "$pty" = default ] || printf 'Defaults use_pty\n' >"$work/policy/etc/sudoers.d/pty" || bail_out "cannot write the policy's use_pty"
	as_user perfuser --session script -qec "profile-nmi-off sh -c 'read -r answer </dev/tty && echo \"got \$answer\"'" /dev/null \
		<<<yes >"$work/out.tty" 2>&1
	status=$?
	rm -f "$work/policy/etc/sudoers.d/pty"
	verdict "a command that asks on the terminal gets its answer, sudo $pty (exit $status)" \
		"$([ "$status" = 0 ] && grep -q 'got yes' "$work/out.tty" && [ "$(cat "$tunable")" = 1 ] ||
			echo " it printed: $(tr '\r\n' '||' <"$work/out.tty"), afterwards $(cat "$tunable")")"
done

# ---- Two runs side by side -------------------------------------------------
# The second finds the watchdog off and leaves it alone; the first, which
# switched it off, puts it back on while the second still runs, and the
# second says so.  The node ends as booted: on.
plan 3
fresh writable 1
start a workload a 0
first=$runner
measuring a
start b workload b 0
second=$runner
measuring b
: >/run/profile/go.a
finished "$first"
verdict "two runs: the first puts the watchdog back on (exit $status)" \
	"$([ "$status" = 0 ] && [ "$(cat "$tunable")" = 1 ] || echo " afterwards $(cat "$tunable")")"
: >/run/profile/go.b
finished "$second"
verdict "two runs: the second found it off and restores nothing (exit $status)" \
	"$([ "$status" = 0 ] && [ "$(cat "$tunable")" = 1 ] && has "$(cat "$work/err.b")" 'off already' || echo " afterwards $(cat "$tunable"), it said:"$'\n'"$(cat "$work/err.b")")"
verdict "two runs: the second says the watchdog came back on during its run" \
	"$(has "$(cat "$work/err.b")" 'NMI watchdog back on during the run \(1\)' || echo " it said:"$'\n'"$(cat "$work/err.b")")"

# ---- Two runs that start together --------------------------------------------
# Both read the watchdog on and switch it off (the stand-in tarvel holds
# the first until the second has come); the first to end puts it back on
# while the other still runs; that one finds it on before its own restore,
# says so, and writes nothing.  The node ends as booted: on.
plan 3
fresh writable 1
: >/run/profile/together-0
start a workload a 0
first=$runner
start b workload b 0
second=$runner
measuring a "$first"
measuring b "$second"
: >/run/profile/go.a
finished "$first"
first_status=$status
: >/run/profile/go.b
finished "$second"
verdict "two runs together: both switch the watchdog off" \
	"$(has "$(cat "$work/err.a")" 'NMI watchdog off$' && has "$(cat "$work/err.b")" 'NMI watchdog off$' &&
		[ "$(cat /run/profile/saw.a /run/profile/saw.b | tr -d '\n')" = 00 ] ||
		echo " the first said, then the second:"$'\n'"$(cat "$work/err.a")"$'\n--\n'"$(cat "$work/err.b")")"
verdict "two runs together: the first to end puts it back on, and says nothing of it (exit $first_status)" \
	"$([ "$first_status" = 0 ] && lacks "$(cat "$work/err.a")" 'back on' || echo " it said:"$'\n'"$(cat "$work/err.a")")"
problems=""
want "exit" "$status" 0
want "afterwards" "$(cat "$tunable")" 1
has "$(cat "$work/err.b")" 'NMI watchdog back on during the run \(1\)$' || problems+=" it does not say it came back on;"
want_same "tarvel's calls" /run/profile/calls "$work/calls.two-off-on"
verdict "two runs together: the other says it came back on during its run, and writes nothing (exit $status)" \
	"$problems${problems:+ it said:$'\n'$(cat "$work/err.b")}"

# ---- "Do I need it?" ---------------------------------------------------------
# The README's two commands, as the member it names: tarvel-counters sees
# the watchdog as it is, then off; the node ends as booted.  What it counts is this
# machine's (the kernel tests judge the counts).
plan 2
needed=$(doc_block "$(dirname "$(realpath "$0")")/../../README.md" "Do I need it?" 1)
has "$needed" '^tarvel-counters$' || bail_out "the README's \"Do I need it?\" does not begin with tarvel-counters: $needed"
fresh writable 1
(cd "$work" && as_member timeout 60 bash -c "$needed") >"$work/out.needed" 2>"$work/err.needed"
problems=""
grep '^nmi_watchdog: ' "$work/out.needed" >"$work/needed.got"
printf 'nmi_watchdog: 1 (mode 0644)\nnmi_watchdog: 0 (mode 0644)\n' >"$work/needed.wanted"
want_same "tarvel-counters, then under profile-nmi-off" "$work/needed.got" "$work/needed.wanted"
want "afterwards" "$(cat "$tunable")" 1
verdict "the README's \"Do I need it?\": the watchdog as it is, then off" "$problems"
verdict "the manual page's examples are the README's" \
	"$([ "$(doc_block "$page" EXAMPLES 1)" = "$needed" ] || echo " the page has:"$'\n'"$(doc_block "$page" EXAMPLES 1)")"
finish
