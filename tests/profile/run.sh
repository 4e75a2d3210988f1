#!/bin/bash
# SPDX-License-Identifier: MIT
# The measurement script profile-nmi-off, as a member of perf runs it
# through the sudoers drop-in: in a private mount namespace with accounts
# and a sudo policy of the test's own (lib/sudo.bash), tarvel in
# /usr/local/sbin and a stand-in over the tunable.  perf runs the workload
# for real where this kernel lets a user count (perf_event_paranoid 2 or
# less); elsewhere a stand-in perf comes first on the script's PATH, and
# the output says which ran.  However the run ends (the workload failing,
# perf missing, each signal, to the script's group or to the script alone,
# a dead pipe, a second run beside it, a restore that fails), the tunable
# must end as it was booted, or the script must say it is not.
#
#   tests/profile/run.sh TARVEL SCRIPT       (as root)
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
script=$(realpath -e "${2:-}") || bail_out "no measurement script at '${2:-}'"
need_root
need_commands sudo setpriv setsid timeout
# A PID namespace of its own, whose init (this script) reaps at once what
# a stopped run leaves behind; its own /proc to match.
enter_private_mounts --pid "$0" "$@"
must mount -t proc proc /proc
deadline 200
make_work
must chmod 755 "$work"

member_machine "$work" "$tool"
must cp "$script" /usr/local/bin/profile-nmi-off
must mkdir -m 1777 /run/profile /run/profile/perf-bin
# The workload notes its pid and what the tunable held, then waits until
# it is let go (go.TAG) or stopped, and exits with the status asked for.
cat >/usr/local/bin/workload <<'WORKLOAD'
#!/bin/sh
echo $$ >"/run/profile/pid.$1"
cat /proc/sys/kernel/nmi_watchdog >"/run/profile/saw.$1"
until [ -e "/run/profile/go.$1" ]; do sleep 0.02; done
exit "$2"
WORKLOAD
must chmod 755 /usr/local/bin/workload
paranoid=$(cat /proc/sys/kernel/perf_event_paranoid 2>/dev/null)
if command -v perf >/dev/null && [ "${paranoid:-3}" -le 2 ]; then
	perf_used="the real perf ($(command -v perf)), perf_event_paranoid $paranoid"
else
	# A member cannot count here: a perf that runs the workload as
	# perf stat would, and says what it is.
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
# A PATH with what the script and the workload need, but no perf.
must mkdir /run/profile/no-perf-bin
for command in cat sleep sudo setsid; do
	must ln -s "$(command -v "$command")" /run/profile/no-perf-bin/
done
user_path=/run/profile/perf-bin:/usr/local/bin:/usr/bin:/bin

# as_member COMMAND...: COMMAND as perfuser, in a session of its own (a
# login's), with SIGINT and SIGQUIT as a login's foreground has them, not
# ignored as this background job would hand them on.
as_member() {
	exec setpriv --reuid=4001 --regid=4001 --init-groups env -i --default-signal=INT,QUIT \
		PATH="$user_path" setsid "$@" </dev/null
}
# start TAG STATUS [PATH]: the script measuring the workload TAG; its pid
# in $runner, its output in $work/out.TAG and $work/err.TAG.
start() {
	user_path=${3:-$user_path} as_member profile-nmi-off workload "$1" "$2" >"$work/out.$1" 2>"$work/err.$1" &
	runner=$!
}
# measuring TAG: waits until the workload TAG has noted what it saw.
measuring() {
	local i
	for ((i = 0; i < 250; i++)); do
		[ -s "/run/profile/saw.$1" ] && return 0
		sleep 0.02
	done
	bail_out "the workload $1 never ran: $(tr '\n' '|' <"$work/err.$1")"
}
# finished PID: waits for the script, at most 20 s; its status in $status.
finished() {
	local i
	for ((i = 0; i < 1000; i++)); do
		kill -0 "$1" 2>/dev/null || break
		sleep 0.02
	done
	kill -0 "$1" 2>/dev/null && bail_out "the script did not end"
	wait "$1"
	status=$?
}
# gone TAG: whether the workload TAG has ended.
gone() { ! kill -0 "$(cat "/run/profile/pid.$1")" 2>/dev/null; }
fresh() {
	rm -f /run/profile/pid.* /run/profile/saw.* /run/profile/go.*
	stand_in "$1" "$2\n"
}

# name | stand-in | booted at | what happens | the workload saw | the
# tunable after | exit status | what stderr says (extended pattern)
# What happens: done (the workload exits 0), fails (it exits 3), no-perf,
# group:SIG (SIG to the script's process group), alone:SIG (to the script
# alone), dead-pipe (stdout and stderr a pipe with no reader), ro-mid (the
# tunable made read-only during the run).  With its output to a dead pipe,
# perf dies of SIGPIPE as it prints its report: its status, 141.
cases=$(cat <<'CASES'
booted on, the workload ends|writable|1|done|0|1|0|NMI watchdog off$
booted on, the workload fails|writable|1|fails|0|1|3|NMI watchdog off$
booted on, no perf|writable|1|no-perf|-|1|127|perf
booted off|writable|0|done|0|0|0|NMI watchdog off already$
read-only at 0|read-only|0|done|0|0|0|NMI watchdog off already$
read-only at 1, stays on|read-only|1|done|1|1|0|NMI watchdog not switched off: it reads 1$
SIGINT to the group|writable|1|group:INT|0|1|130|
SIGTERM to the group|writable|1|group:TERM|0|1|143|
SIGHUP to the group|writable|1|group:HUP|0|1|129|
SIGQUIT to the group|writable|1|group:QUIT|0|1|131|
SIGPIPE to the group|writable|1|group:PIPE|0|1|141|
SIGUSR1 to the group|writable|1|group:USR1|0|1|138|
SIGUSR2 to the group|writable|1|group:USR2|0|1|140|
SIGALRM to the group|writable|1|group:ALRM|0|1|142|
SIGINT to the script alone|writable|1|alone:INT|0|1|130|
SIGTERM to the script alone|writable|1|alone:TERM|0|1|143|
SIGHUP to the script alone|writable|1|alone:HUP|0|1|129|
SIGQUIT to the script alone|writable|1|alone:QUIT|0|1|131|
SIGPIPE to the script alone|writable|1|alone:PIPE|0|1|141|
SIGUSR1 to the script alone|writable|1|alone:USR1|0|1|138|
SIGUSR2 to the script alone|writable|1|alone:USR2|0|1|140|
SIGALRM to the script alone|writable|1|alone:ALRM|0|1|142|
its output to a pipe with no reader|writable|1|dead-pipe|0|1|141|
the restore fails|writable|1|ro-mid|0|0|1|NMI watchdog not restored to 1: it reads 0$
CASES
)
plan "$(rows "$cases")"
while IFS='|' read -r name kind booted happens want_saw want_after want_exit want_err; do
	fresh "$kind" "$booted"
	case $happens in
	done | fails | ro-mid)
		code=0
		[ "$happens" = fails ] && code=3
		start a "$code"
		measuring a
		[ "$happens" != ro-mid ] || remount_read_only "$tunable"
		: >/run/profile/go.a
		;;
	no-perf) start a 0 /usr/local/bin:/run/profile/no-perf-bin ;;
	group:* | alone:*)
		start a 0
		measuring a
		target=$runner
		[ "${happens%%:*}" = alone ] || target=-$runner
		kill -s "${happens#*:}" -- "$target"
		;;
	dead-pipe)
		mkfifo "$work/pipe"
		# A reader that goes at once, before anything is written.
		(exec 3<"$work/pipe") &
		as_member profile-nmi-off workload a 0 >"$work/pipe" 2>&1 &
		runner=$!
		: >"$work/err.a"
		measuring a
		: >/run/profile/go.a
		;;
	esac
	finished "$runner"
	rm -f "$work/pipe"
	saw=$(cat /run/profile/saw.a 2>/dev/null || echo -)
	err=$(cat "$work/err.a")
	problems=""
	want "exit" "$status" "$want_exit"
	want "the workload saw" "$saw" "$want_saw"
	[ "$(cat "$tunable")" = "$want_after" ] || problems+=" afterwards '$(cat "$tunable")', not '$want_after';"
	[ -z "$want_err" ] || has "$err" "$want_err" || problems+=" stderr lacks '$want_err';"
	[ "$saw" = - ] || gone a || problems+=" the workload lives on;"
	verdict "$name: exit $status, the workload saw $saw, afterwards $(cat "$tunable")" \
		"$problems${problems:+ stderr: $(tr '\n' '|' <<<"$err")}"
done < <(table "$cases")

# ---- Two runs side by side -------------------------------------------------
# The second finds the watchdog off and leaves it alone; the first, which
# switched it off, puts it back on while the second still measures, and
# the second says so.  The node ends as booted: on.
plan 3
fresh writable 1
start a 0
first=$runner
measuring a
start b 0
second=$runner
measuring b
: >/run/profile/go.a
finished "$first"
verdict "two runs: the first puts the watchdog back on (exit $status)" \
	"$([ "$status" = 0 ] && [ "$(cat "$tunable")" = 1 ] || echo " afterwards $(cat "$tunable")")"
: >/run/profile/go.b
finished "$second"
verdict "two runs: the second found it off and restores nothing (exit $status)" \
	"$([ "$status" = 0 ] && [ "$(cat "$tunable")" = 1 ] && has "$(cat "$work/err.b")" 'off already' || echo " afterwards $(cat "$tunable"): $(tr '\n' '|' <"$work/err.b")")"
verdict "two runs: the second says the watchdog came back on during its run" \
	"$(has "$(cat "$work/err.b")" 'NMI watchdog back on during the run \(1\)' || echo " it said: $(tr '\n' '|' <"$work/err.b")")"
finish
