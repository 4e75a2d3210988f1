#!/bin/bash
# SPDX-License-Identifier: MIT
# The Slurm prolog, epilog and health check on their own, without Slurm:
# run as Slurm runs them (a bare environment but SLURM_JOB_ID and
# SLURM_JOB_PARTITION), in a private mount namespace with a stand-in over
# the tunable, a /run, /etc/default and /etc/systemd/system of their own,
# and in /usr/local/sbin a logger that writes to the test's folder and a
# tarvel that runs the one under test (and, for a case that asks, is slow
# or fails once to put the watchdog back on).  For each kind of node: the
# prolog's exit status, the value the job would see, the epilog's exit
# status, the value after it and the lines logged.  Then jobs that share a
# node, in every order that matters: the node ends as it was booted, and
# the watchdog stays off until the last job ends; records that cannot be
# kept (a file, a symlink, the wrong mode or owner, a read-only or full
# /run): the watchdog is not switched off and the prolog fails; the
# partitions a site lists, in each way it may write them; what a site
# meets day to day (an edit of the setting, a user beside a job, an
# epilog stopped or a restore failed, no inodes, a stale holder); what
# the health check says of each state of a node, by hand and under slurmd
# (squeue and scontrol stand-ins: a job Slurm lists, squeue failing, a
# check that meets a prolog or epilog at work), and the README's lines
# after each drain; and the package's warning at removal where Slurm's
# configuration still names the scripts.  Also run against the installed
# package.
#
#   tests/fleet/examples.sh TARVEL SCRIPTS        (as root)
#     SCRIPTS: the folder of slurm-prolog, slurm-epilog and slurm-health
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
folder=$(realpath -e "${2:-}") || bail_out "no folder of the Slurm scripts at '${2:-}'"
declare -A scripts
for script in prolog epilog health; do
	scripts[$script]=$folder/slurm-$script
	[ -x "${scripts[$script]}" ] || bail_out "no executable slurm-$script in $folder"
done
set -- "$tool" "$folder"
need_root
enter_private_mounts "$0" "$@"
need_commands timeout env flock setsid
[ -d /etc/default ] || skip "no /etc/default to put a setting in"
deadline
make_work
# Before the first case, everything the scripts read is the test's own: a
# node set up by its site has its settings, records, units and tools there.
mount_empty /etc/systemd/system
mount_tmpfs /run
mount_tmpfs /etc/default
mount_tmpfs /usr/local/sbin
must cp "$tool" "$work/tarvel"
# A shell named slurmstepd, which runs a prolog as the job's own
# slurmstepd does under PrologFlags=RunInJob.
must mkdir "$work/stepd"
must cp "$(command -v bash)" "$work/stepd/slurmstepd"
control=$work/control
must mkdir "$control"
tarvel_stand_in /usr/local/sbin/tarvel "$work/tarvel" "$control"
logger_stand_in /usr/local/sbin/logger "$work/logged"
# Slurm's commands, as the health check meets them under slurmd: squeue
# lists the jobs of $work/squeue-jobs, or fails where $work/squeue-fails
# is, or hangs (as with slurmctld frozen) where $work/squeue-hangs is,
# until $work/squeue-go is there (30 s at most), having noted
# $work/squeue-asked; sinfo says the node's "STATE|REASON" from
# $work/node (idle and none where there is none); scontrol notes what it
# was asked to do beside the check's line, and a drain or resume in
# $work/node (a resume keeps the reason, as Slurm 24.11 shows it).
cat >/usr/local/sbin/squeue <<SQUEUE
#!/bin/sh
if [ -e $work/squeue-hangs ]; then
	: >$work/squeue-asked
	for _ in \$(seq 300); do [ ! -e $work/squeue-go ] || break; sleep 0.1; done
	: >$work/squeue-answered
fi
[ ! -e $work/squeue-fails ] || { echo "squeue: error: Socket timed out on send/recv operation" >&2; exit 1; }
cat $work/squeue-jobs 2>/dev/null
exit 0
SQUEUE
cat >/usr/local/sbin/sinfo <<SINFO
#!/bin/sh
cat $work/node 2>/dev/null || echo 'idle|none'
SINFO
cat >/usr/local/sbin/scontrol <<SCONTROL
#!/bin/sh
echo "scontrol \$*" >>$work/health
case "\$*" in
*State=DRAIN\ Reason=*) echo "drained|\${*#*Reason=}" >$work/node ;;
*State=RESUME*) [ ! -e $work/node ] || sed -i 's/^[^|]*|/idle|/' $work/node ;;
esac
SCONTROL
must chmod 755 /usr/local/sbin/squeue /usr/local/sbin/sinfo /usr/local/sbin/scontrol

# slurm SCRIPT JOB [PARTITION [CONSTRAINTS]]: runs the example with
# Slurm's bare environment, for a job of PARTITION (debug by default) that
# asked for CONSTRAINTS (none by default).
slurm() {
	local asked=()
	[ -z "${4:-}" ] || asked=(SLURM_JOB_CONSTRAINTS="$4")
	timeout 20 env -i SLURM_JOB_ID="$2" SLURM_JOB_PARTITION="${3:-debug}" "${asked[@]}" "${scripts[$1]}" </dev/null >>"$work/out" 2>&1
}
seen() { if [ -e "$tunable" ]; then tr -d '\n' <"$tunable"; else echo -; fi; }
logged() { wc -l <"$work/logged"; }
# row_node: a node as at boot, for one row: a /run of its own (no
# records), and nothing logged; at the row's end, its /run goes, and what
# it set up (the setting, tarvel@N, Slurm's answers, the stand-in
# tarvel's controls) with it.
row_node() {
	mount_tmpfs /run
	at_row_end umount /run
	at_row_end find "$control" /etc/systemd/system -mindepth 1 -delete
	at_row_end rm -f /etc/default/tarvel-slurm "$work"/squeue-* "$work/node"
	: >"$work/logged"
	script_shell=''
}

# ---- One job, on each kind of node ---------------------------------------
# node | stand-in | booted at | prolog exit | the job sees | epilog exit |
# afterwards | lines logged (each switch and restore is one; a node found
# off with nothing holding it one more) | FIFO opens (prolog: keep,
# tarvel, check; a job whose prolog failed holds nothing, and its epilog
# opens nothing)
cases=$(cat <<'CASES'
writable, on|writable|1|0|0|0|1|2|
writable, off|writable|0|0|0|0|0|3|
writable at 2|writable|2|0|0|0|2|2|
read-only, off|read-only|0|0|0|0|0|3|
read-only, on|read-only|1|1|1|0|1|2|
mode 0444, off|mode-0444|0|0|0|0|0|3|
keeps the old value|kept-old|1|1|-|0|-|2|r r w r r
missing|missing|-|0|-|0|-|1|
CASES
)
plan "$(rows "$cases")"
job=100
while IFS='|' read -r name kind booted want_prolog want_job want_epilog want_after want_logged opens; do
	job=$((job + 1))
	row_node
	stand_in "$kind" "$booted\n"
	if [ -n "$opens" ]; then
		answering "$booted\n" "$opens"
		serve_fifo "$stand_in_file" "$work" 30 "${answered[@]}"
	fi
	slurm prolog "$job"
	prolog=$?
	# A FIFO would take a look as one more open.
	saw_job=- after=-
	[ -n "$opens" ] || saw_job=$(seen)
	slurm epilog "$job"
	epilog=$?
	[ -n "$opens" ] || after=$(seen)
	problems=""
	want "prolog exit" "$prolog" "$want_prolog"
	want "the job would see" "$saw_job" "$want_job"
	want "epilog exit" "$epilog" "$want_epilog"
	want "afterwards" "$after" "$want_after"
	want "lines logged" "$(logged)" "$want_logged"
	left=$(find /run/tarvel -name 'job.*' -o -name 'saved*' 2>/dev/null)
	[ -z "$left" ] || problems+=" records left: $left;"
	[ -z "$opens" ] || fifo_served || problems+="$fifo_problem"
	[ -z "$problems" ] || show_lines logged "$work/logged"
	verdict "$name: prolog $prolog, job sees '$saw_job', epilog $epilog, afterwards '$after', $(logged) logged" "$problems"
	end_row
done < <(table "$cases")

# ---- Steps on one node ----------------------------------------------------
# pN, the prolog of job N; eN, its epilog; pN+M, the prologs of jobs N and
# M at once; and what else happens to a node: set:P, PARTITIONS="P" set;
# user:N, a user's "tarvel -nmi N"; boot:N, tarvel@N enabled; slow and
# fast, the restore's tarvel made slow or fast; fail-once, its next run
# failing; hold:N, the next "tarvel -nmi N" held until release; bg:STEP,
# STEP started in the background; switching, until a held tarvel has
# started; lock, the records' lock held (as by a prolog at work) until
# release; release, the held tarvel and lock let go, and every bg:STEP
# waited for;
# stopped:eN and stopped:pN, the epilog or prolog of job N stopped by
# SIGTERM to its process group a second in, as slurmd stops it at
# PrologEpilogTimeout; shell:bash, the stopped scripts run by bash, /bin/sh
# on some distributions, which runs an EXIT trap on SIGTERM; typo, a PARTITIONS line the scripts cannot read
# (one the README calls wrong), and mend, the line mended; inodes, /run
# left with no inode free; fifo-lock, a FIFO where the lock was; stale:N,
# job N's record from a slurmd that no longer runs, holding the watchdog
# off (1 kept); stepd:pN, job N's prolog run by a process named slurmstepd,
# as under PrologFlags=RunInJob, which then stays; stepd-gone, that
# process ended; ended:N, job N marked ended by an epilog that waits for
# the lock; mode-0755, the records folder's mode; squeue:N,M,...,
# the jobs Slurm lists on the node (none where the list is empty);
# squeue:fails, squeue failing; squeue:hangs, squeue answering only once
# told to (answer), as with slurmctld frozen; asked, until the check has
# asked it; unanswered, whether it has not answered yet; node:admin and
# node:epilog, the node drained already, by an administrator ("admin:
# DIMM swap ticket 4711") or by slurmd ("Epilog error"); node:resumed:N,
# the node resumed, Slurm keeping the check's own reason for job N's
# stale record (as 24.11 does); health:VERDICT, the health check run by
# hand, which must give VERDICT (ok, not_ok or unknown: the tests'
# library reads its exit status from records.sh), and
# slurmd-health:VERDICT, the same under slurmd (its line,
# and what it asked of scontrol, go to $work/health); repair:REASON[:N],
# the README's lines after a drain for REASON (a key of repair_keys), for
# job N.  Sets $status; 0 where the step went as it should.
declare -A repair_keys=([stale]="no longer runs here" [restore]="did not finish" [on]="is on (1) while"
	[off]="is off with no job holding it" [records]="is not a folder of root's" [epilog]="Epilog error"
	[setting]="cannot read")
step() {
	local first other pid node=()
	status=0
	case $1 in
	p*+*)
		first=${1%+*} first=${first#p}
		slurm prolog "$first" &
		other=$!
		slurm prolog "${1#*+}"
		status=$?
		wait "$other" || status=$?
		;;
	p*) slurm prolog "${1#p}" "$partition" || status=$? ;;
	ended:*) : >"/run/tarvel/ended.${1#ended:}" || status=$? ;;
	e*) slurm epilog "${1#e}" "$partition" || status=$? ;;
	set:*) printf 'PARTITIONS="%s"\n' "${1#set:}" >/etc/default/tarvel-slurm || status=$? ;;
	user:*) "$work/tarvel" -nmi "${1#user:}" || status=$? ;;
	boot:*)
		mkdir -p /etc/systemd/system/sysinit.target.wants &&
			ln -sf /lib/systemd/system/tarvel@.service "/etc/systemd/system/sysinit.target.wants/tarvel@${1#boot:}.service" ||
			status=$?
		;;
	slow) echo "30 fail" >"$control/slow-1" ;;
	fast) rm -f "$control/slow-1" ;;
	fail-once) : >"$control/fail-once-1" ;;
	hold:*) : >"$control/hold-${1#hold:}" ;;
	bg:*)
		(
			step "${1#bg:}"
			exit "$status"
		) &
		in_background+=" $!"
		;;
	switching) wait_until 20 test -e "$control/switching" || status=1 ;;
	lock)
		{ [ -d /run/tarvel ] || mkdir -m 700 /run/tarvel; } && flock /run/tarvel sh -c ": >$control/locked; until [ -e $control/go ]; do sleep 0.1; done" &
		in_background+=" $!"
		wait_until 20 test -e "$control/locked" || status=1
		;;
	release)
		# Time for a step started meanwhile to meet the held switch.
		sleep 1
		: >"$control/go"
		for pid in $in_background; do wait "$pid" || status=$?; done
		in_background=''
		rm -f "$control"/*
		;;
	stopped:[pe]*)
		first=${1#stopped:?}
		[ "${1#stopped:p}" = "$first" ] && other=prolog || other=epilog
		setsid env -i SLURM_JOB_ID="$first" SLURM_JOB_PARTITION="$partition" $script_shell "${scripts[$other]}" \
			</dev/null >>"$work/out" 2>&1 &
		pid=$!
		sleep 1
		kill -TERM -- "-$pid"
		wait "$pid"
		[ "$?" = 143 ] || status=1
		# Its line comes from outside the process group, a moment later.
		wait_until 5 grep -q "job $first: $other stopped by a signal" "$work/logged" || status=1
		;;
	inodes) mount -o "remount,nr_inodes=$(df --output=iused /run | tail -n 1 | tr -d ' ')" /run || status=$? ;;
	fifo-lock) mkdir -m 700 /run/tarvel && mkfifo -m 600 /run/tarvel/lock || status=$? ;;
	stale:*)
		{ mkdir -m 700 /run/tarvel && echo "999999999 0" >"/run/tarvel/job.${1#stale:}" &&
			echo 1 >/run/tarvel/saved && "$work/tarvel" -nmi 0; } || status=$?
		;;
	stepd:p*)
		# It stays, as the job's slurmstepd does while the job runs.
		# shellcheck disable=SC2016 # expanded by that shell
		env -i SLURM_JOB_ID="${1#stepd:p}" SLURM_JOB_PARTITION=debug "$work/stepd/slurmstepd" -c \
			'"$0"; echo "$?" >"$1"; exec sleep 600' "${scripts[prolog]}" "$control/stepd-ran" </dev/null >>"$work/out" 2>&1 &
		stepd=$!
		at_row_end sh -c "kill $stepd 2>/dev/null; true"
		wait_until 20 test -s "$control/stepd-ran" && [ "$(cat "$control/stepd-ran")" = 0 ] || status=1
		;;
	stepd-gone) kill "$stepd" && wait "$stepd"; [ ! -e "/proc/$stepd" ] || status=1 ;;
	mode-0755) mkdir -p /run/tarvel && chmod 755 /run/tarvel || status=$? ;;
	squeue:fails) : >"$work/squeue-fails" ;;
	squeue:hangs) : >"$work/squeue-hangs" ;;
	asked) wait_until 20 test -e "$work/squeue-asked" || status=1 ;;
	unanswered) [ ! -e "$work/squeue-answered" ] || status=1 ;;
	answer) : >"$work/squeue-go" ;;
	node:admin) echo 'drained|admin: DIMM swap ticket 4711' >"$work/node" ;;
	node:epilog) echo 'drained|Epilog error' >"$work/node" ;;
	shell:bash) script_shell=bash ;;
	node:resumed:*) echo "idle|tarvel: job ${1#node:resumed:} holds the NMI watchdog off but no longer runs here; the NMI watchdog reads 0" >"$work/node" ;;
	typo) echo 'PARTITIONS=perf debug' >/etc/default/tarvel-slurm ;;
	mend) echo 'PARTITIONS="perf debug"' >/etc/default/tarvel-slurm ;;
	squeue:*) rm -f "$work/squeue-fails" && tr ',' '\n' <<<"${1#squeue:}" >"$work/squeue-jobs" || status=$? ;;
	repair:*) repair "${1#repair:}" ;;
	health:* | slurmd-health:*)
		health_status "$folder/records.sh" "${1#*health:}"
		[ "${1%%health:*}" != slurmd- ] || node=(SLURMD_NODENAME=node01)
		timeout 20 env -i "${node[@]}" "${scripts[health]}" </dev/null >>"$work/health" 2>&1
		[ "$?" = "$verdict_status" ] || status=1
		;;
	*) bail_out "no step '$1'" ;;
	esac
}

# repair REASON[:JOB]: the README's lines after a drain for REASON, run as
# root on the node, with this tree's scripts for the installed ones.
repair() {
	local key=${repair_keys[${1%%:*}]:-}
	[ -n "$key" ] || bail_out "no reason '${1%%:*}' in repair_keys"
	doc_item_block "$readme" "After a drain" "$key" | sed "s/JOBID/${1#*:}/g; s/NODE/node01/g; s|/usr/libexec/tarvel/|$folder/|g" >"$work/repair"
	[ -s "$work/repair" ] || bail_out "the README shows no lines after a drain for '$key'"
	PATH=/usr/local/sbin:$PATH sh -e "$work/repair" >>"$work/health" 2>&1 || status=$?
}

# run_steps BOOTED STEPS: a node booted at BOOTED, then STEPS; sets $got,
# the tunable after each, and adds to $problems each step that went wrong
# and the records left.
run_steps() {
	row_node
	stand_in writable "$1\n"
	: >"$work/health"
	got="" problems="" in_background=""
	for each in $2; do
		step "$each"
		[ "$status" = 0 ] || problems+=" $each exit $status;"
		got+="${got:+ }$(seen)"
	done
	left=$(find /run/tarvel -name 'job.*' -o -name 'saved*' 2>/dev/null)
	[ -z "$left" ] || problems+=" records left: $left;"
}

# Jobs that share a node, in every order that matters: every step must
# exit 0, and the tunable must read as given after each.
# name | booted at | steps | the tunable after each step
shared=$(cat <<'SHARED'
two jobs, the first ends first|1|p21 p22 e21 e22|0 0 0 1
two jobs, the second ends first|1|p21 p22 e22 e21|0 0 0 1
a third starts while two hold|1|p21 p22 p23 e22 e21 e23|0 0 0 0 0 1
a job after the node is back|1|p21 e21 p22 e22|0 1 0 1
two prologs at once|1|p21+22 e22 e21|0 0 1
booted off|0|p21 p22 e21 e22|0 0 0 0
SHARED
)
partition=debug
plan "$(rows "$shared")"
while IFS='|' read -r name booted steps want; do
	run_steps "$booted" "$steps"
	want "the tunable read" "$got" "$want"
	[ -z "$problems" ] || show_lines logged "$work/logged"
	verdict "shared node, $name: $steps: $got" "$problems"
	end_row
done < <(table "$shared")

# What a site meets day to day: each node must end as the row says, with
# no record left, and what was logged (and the health check's lines) must
# match the row's pattern (- for any).  Jobs are of the partition debug.
# name | booted at | steps | the tunable after each step | logged
day=$(cat <<'DAY'
the setting edited while a job runs|1|set:debug p501 set:perf e501|1 0 0 1|job 501: the NMI watchdog back to 1
a user switched it off beside a job, tarvel@1 set at boot|1|boot:1 user:0 p601 user:1 e601|1 0 0 1 1|off with no job holding it; 1 kept for the node, as tarvel@1 sets at boot
a user switched it off beside a job, nothing set at boot|1|user:0 p601 user:1 e601|0 0 1 0|reads 0 with no job holding it \(booted so, switched off by hand, or no hard-lockup detector runs\); 0 kept for the node
an epilog stopped while it puts the watchdog back|1|p701 slow stopped:e701 fast p702 e702|0 0 0 0 0 1|epilog stopped by a signal; the node's value 1 kept.*a restore to 1 did not finish; 1 kept for the node
a restore that fails once|1|p801 fail-once e801 p802 e802|0 0 0 0 1|job 801: the NMI watchdog not restored to 1 \(it reads 0\); 1 kept for the next epilog
no inode free in /run while another job holds it off|1|p901 inodes p902 e902 e901|0 0 0 0 1|job 902: the NMI watchdog is off already; no record kept: cannot write in /run/tarvel
a FIFO where the lock was|1|fifo-lock p1001 e1001|1 0 1|job 1001: the NMI watchdog back to 1
a stale holder, by hand, the README's repair|1|stale:999 p1101 e1101 health:not_ok repair:stale:999 health:ok|0 0 0 0 1 1|held for job 999 too.*stays off for job 999.*job 999: the NMI watchdog back to 1.*^tarvel: job 999 holds the NMI watchdog off, and the slurmd that ran its prolog no longer runs \(not run by slurmd, Slurm not asked; nothing drained\); the NMI watchdog reads 0$.*^scontrol update NodeName=node01 State=RESUME$.*^tarvel: ok: the NMI watchdog reads 1$
an epilog whose node reads its value already|0|p1601 e1601|0 0|job 1601: the NMI watchdog reads 0 already
an epilog stopped while it waits for the lock|1|p1701 p1702 lock stopped:e1701 release e1702|0 0 0 0 0 1|^-t tarvel -- job 1701: epilog stopped by a signal; its record marked ended; the NMI watchdog stays off for job 1702$.*^-t tarvel -- job 1702: the NMI watchdog back to 1$
an epilog stopped while it waits, the last holder|1|p1711 lock stopped:e1711 release p1713 e1713|0 0 0 0 0 1|^-t tarvel -- job 1711: epilog stopped by a signal; its record marked ended; the node's value 1 kept for the next epilog \(the NMI watchdog reads 0\)$.*^-t tarvel -- job 1713: the NMI watchdog back to 1$
a prolog stopped while it switches|1|hold:0 stopped:p1801 release e1801|1 1 1 1|^-t tarvel -- job 1801: prolog stopped by a signal; its record kept, for the job's epilog to release and put back the node's value 1; the NMI watchdog reads 1$.*^-t tarvel -- job 1801: the NMI watchdog reads 1 already$
a prolog stopped while it waits for the lock|1|lock stopped:p1812 release e1812|1 1 1 1|^-t tarvel -- job 1812: prolog stopped by a signal; no record kept; the NMI watchdog reads 1, left as it is$.*^-t tarvel -- job 1812: no NMI watchdog value kept; left as it is$
a prolog stopped while it waits for the lock, under bash|1|shell:bash lock stopped:p1813 release e1813|1 1 1 1 1|^-t tarvel -- job 1813: prolog stopped by a signal; no record kept; the NMI watchdog reads 1, left as it is$
an epilog stopped while it waits for the lock, under bash|1|shell:bash p1821 p1822 lock stopped:e1821 release e1822|1 0 0 0 0 0 1|^-t tarvel -- job 1821: epilog stopped by a signal; its record marked ended; the NMI watchdog stays off for job 1822$.*^-t tarvel -- job 1822: the NMI watchdog back to 1$
many jobs share the node|1|p30 p4 p39 p3 p40 p7 p100 e100 e30 e4 e39 e3 e40 e7|0 0 0 0 0 0 0 0 0 0 0 0 0 1|job 100: the NMI watchdog is held for 6 jobs \(3 4 7 30 39 \.\.\.\) too.*job 100: released; the NMI watchdog stays off for 6 jobs \(3 4 7 30 39 \.\.\.\)
DAY
)
# The health check's verdict on each state of a node, by hand and under
# slurmd: it drains (asks scontrol) only where Slurm's list of jobs or the
# node's own state shows a fault, and it reads the records under their
# lock, so that a prolog or epilog at work is never taken for one.
# name | booted at | steps | the tunable after each step | its lines
health=$(cat <<'HEALTH'
health: nothing held, on|1|health:ok|1|^tarvel: ok: the NMI watchdog reads 1$
health: a job holds it off|1|p1201 health:ok e1201|0 0 1|tarvel: ok: the NMI watchdog reads 0; job 1201 holds it off
health: two jobs hold it off|1|p1201 p1202 health:ok e1201 e1202|0 0 0 0 1|tarvel: ok: the NMI watchdog reads 0; jobs 1201 1202 hold it off
health: a job holds it off, but it is on|1|p1201 user:1 health:not_ok e1201|0 1 1 1|tarvel: the NMI watchdog is on \(1\) while job 1201 holds it off
health: a restore did not finish|1|p1201 slow stopped:e1201 fast health:not_ok p1202 e1202|0 0 0 0 0 0 1|tarvel: a restore of the NMI watchdog to 1 did not finish; the NMI watchdog reads 0
health: a job ended, its epilog waiting for the lock|1|p1203 ended:1203 health:ok e1203|0 0 0 1|^tarvel: ok: the NMI watchdog reads 0; job 1203 has ended, its epilog yet to put it back$
health: off with nothing held, tarvel@1 set at boot|1|boot:1 user:0 health:not_ok user:1 health:ok|1 0 0 1 1|tarvel: the NMI watchdog is off with no job holding it; tarvel@1 sets 1 at boot
health: off with nothing held, nothing set at boot|0|health:ok|0|^tarvel: ok: the NMI watchdog reads 0$
health: a records folder it must refuse|1|mode-0755 health:not_ok|1 1|tarvel: /run/tarvel is not a folder of root's of mode 0700
health: a job whose slurmstepd ran its prolog (RunInJob)|1|stepd:p1401 health:ok e1401|0 0 1|^tarvel: ok: the NMI watchdog reads 0; job 1401 holds it off$
health: a job whose slurmstepd, which ran its prolog, is gone|1|stepd:p1402 stepd-gone health:not_ok repair:stale:1402 health:ok|0 0 0 1 1|^tarvel: job 1402 holds the NMI watchdog off, and its slurmstepd, which ran its prolog, no longer runs \(not run by slurmd, Slurm not asked; nothing drained\); the NMI watchdog reads 0$.*^tarvel: ok: the NMI watchdog reads 1$
under slurmd: a job Slurm lists holds it off|1|squeue:1301 p1301 slurmd-health:ok e1301|1 0 0 1|\A(?!.*State=DRAIN).*tarvel: ok: the NMI watchdog reads 0; job 1301 holds it off
under slurmd: its slurmd restarted, the job still listed|1|stale:1302 squeue:1302 slurmd-health:ok squeue: slurmd-health:not_ok repair:stale:1302 slurmd-health:ok|0 0 0 0 0 1 1|^tarvel: ok: the NMI watchdog reads 0; job 1302 holds it off$.*^scontrol update NodeName=node01 State=DRAIN Reason=tarvel: job 1302 holds the NMI watchdog off but no longer runs here; the NMI watchdog reads 0$.*^tarvel: ok: the NMI watchdog reads 1$
under slurmd: squeue failing while a job holds it off|1|p1303 squeue:fails slurmd-health:ok e1303|0 0 0 1|\A(?!.*State=DRAIN).*tarvel: ok: the NMI watchdog reads 0; job 1303 holds it off
under slurmd: squeue failing, the holder's slurmd gone|1|stale:1304 squeue:fails slurmd-health:not_ok repair:stale:1304|0 0 0 1|\A(?!.*State=DRAIN).*^tarvel: job 1304 holds the NMI watchdog off, and the slurmd that ran its prolog no longer runs \(squeue failed: squeue: error: Socket timed out on send/recv operation; nothing drained\); the NMI watchdog reads 0$
under slurmd: a check during the prolog's switch|1|squeue:1305 hold:0 bg:p1305 switching bg:slurmd-health:ok release e1305|1 1 1 1 1 0 1|\A(?!.*State=DRAIN).*^tarvel: ok: the NMI watchdog reads 0; job 1305 holds it off$
under slurmd: a check during the epilog's restore|1|squeue:1306 p1306 hold:1 bg:e1306 switching bg:slurmd-health:ok release|1 0 0 0 0 0 1|\A(?!.*State=DRAIN).*^tarvel: ok: the NMI watchdog reads 1$
under slurmd: a switch that holds the lock past the check's wait|1|squeue:1307 hold:0 bg:p1307 switching slurmd-health:unknown release e1307|1 1 1 1 1 0 1|\A(?!.*State=DRAIN).*^tarvel: could not tell: cannot lock /run/tarvel within 10 s \(a prolog or epilog holds it\)$
under slurmd: a prolog while squeue hangs|1|squeue: squeue:hangs bg:slurmd-health:ok asked p1310 unanswered answer release e1310|1 1 1 1 0 0 0 0 1|\A(?!.*State=DRAIN).*^tarvel: ok: the NMI watchdog reads 0; job 1310 holds it off$
under slurmd: an administrator's reason kept|1|node:admin squeue: stale:1311 slurmd-health:not_ok slurmd-health:not_ok repair:stale:1311|1 1 0 0 0 1|\A(?!.*State=DRAIN).*^tarvel: job 1311 holds the NMI watchdog off but no longer runs here; the NMI watchdog reads 0\n^tarvel: node01 not drained: it is drained for another reason, kept: admin: DIMM swap ticket 4711$
under slurmd: slurmd's own reason kept|1|node:epilog squeue: stale:1312 slurmd-health:not_ok repair:stale:1312|1 1 0 0 1|\A(?!.*State=DRAIN).*^tarvel: node01 not drained: it is drained for another reason, kept: Epilog error$
under slurmd: its own reason, kept by Slurm after a resume, drained again|1|node:resumed:1316 squeue: stale:1316 slurmd-health:not_ok repair:stale:1316|1 1 0 0 1|^scontrol update NodeName=node01 State=DRAIN Reason=tarvel: job 1316 holds the NMI watchdog off but no longer runs here; the NMI watchdog reads 0$
under slurmd: its own reason, once, then a new one|1|squeue:1313 p1313 user:1 slurmd-health:not_ok slurmd-health:not_ok squeue: slurmd-health:not_ok repair:stale:1313|1 0 1 1 1 1 1 1|\A(?!(?s:.*State=DRAIN.*){3}).*State=DRAIN Reason=tarvel: the NMI watchdog is on \(1\) while job 1313 holds it off$.*State=DRAIN Reason=tarvel: job 1313 holds the NMI watchdog off but no longer runs here; the NMI watchdog reads 1$
a setting the scripts cannot read, the README's repair|1|typo slurmd-health:not_ok mend repair:setting slurmd-health:ok|1 1 1 1 1|^scontrol update NodeName=node01 State=DRAIN Reason=tarvel: /etc/default/tarvel-slurm:1: cannot read.*^tarvel: ok: the NMI watchdog reads 1$.*^scontrol update NodeName=node01 State=RESUME$.*^tarvel: ok: the NMI watchdog reads 1$
under slurmd: an Epilog error, the README's repair|1|p1315 slow stopped:e1315 fast node:epilog squeue: slurmd-health:not_ok repair:epilog slurmd-health:ok|0 0 0 0 0 0 0 1 1|\A(?!.*State=DRAIN).*^tarvel: node01 not drained: it is drained for another reason, kept: Epilog error$.*^scontrol update NodeName=node01 State=RESUME$.*^tarvel: ok: the NMI watchdog reads 1$
under slurmd: a records folder changed under a job, the README's repair|1|squeue:1314 p1314 mode-0755 e1314 squeue: slurmd-health:not_ok repair:records slurmd-health:ok|1 0 0 0 0 0 1 1|^scontrol update NodeName=node01 State=DRAIN Reason=tarvel: /run/tarvel is not a folder of root's of mode 0700$.*^tarvel: ok: the NMI watchdog reads 1$
a setting the scripts cannot read|1|typo health:not_ok|1 1|^tarvel: /etc/default/tarvel-slurm:1: cannot read "PARTITIONS=perf debug" \(it takes PARTITIONS="NAME \.\.\." and FEATURE=NAME\); no job's NMI watchdog is switched$
under slurmd: the watchdog on under a job, the README's repair|1|squeue:1308 p1308 user:1 slurmd-health:not_ok repair:on slurmd-health:ok e1308|1 0 1 1 0 0 1|^scontrol update NodeName=node01 State=DRAIN Reason=tarvel: the NMI watchdog is on \(1\) while job 1308 holds it off$.*^tarvel: ok: the NMI watchdog reads 0; job 1308 holds it off$
under slurmd: a restore that did not finish, the README's repair|1|squeue:1309 p1309 slow stopped:e1309 fast squeue: slurmd-health:not_ok repair:restore slurmd-health:ok|1 0 0 0 0 0 0 1 1|^scontrol update NodeName=node01 State=DRAIN Reason=tarvel: a restore of the NMI watchdog to 1 did not finish; the NMI watchdog reads 0$.*^tarvel: ok: the NMI watchdog reads 1$
under slurmd: off with nothing held, tarvel@1 at boot, the README's repair|1|boot:1 user:0 slurmd-health:not_ok repair:off slurmd-health:ok|1 0 0 1 1|^scontrol update NodeName=node01 State=DRAIN Reason=tarvel: the NMI watchdog is off with no job holding it; tarvel@1 sets 1 at boot$.*^tarvel: ok: the NMI watchdog reads 1$
under slurmd: a records folder it must refuse, the README's repair|1|mode-0755 slurmd-health:not_ok repair:records slurmd-health:ok|1 1 1 1|^scontrol update NodeName=node01 State=DRAIN Reason=tarvel: /run/tarvel is not a folder of root's of mode 0700$.*^tarvel: ok: the NMI watchdog reads 1$
HEALTH
)
readme=$(dirname "$(realpath "$0")")/../../README.md
plan "$(($(rows "$day") + $(rows "$health")))"
while IFS='|' read -r name booted steps want pattern; do
	run_steps "$booted" "$steps"
	want "the tunable read" "$got" "$want"
	said=$(cat "$work/logged" "$work/health")
	[ "$pattern" = - ] || grep -Pzq "(?sm)$pattern" <<<"$said" || problems+=" logged not /$pattern/;"
	[ -z "$problems" ] || show_lines logged "$work/logged" "$work/health"
	verdict "$name: $steps: $got" "$problems"
	end_row
done < <(table "$day"; table "$health")
# The README's exit statuses of the health check, by hand, are the
# verdicts' that records.sh gives.
plan 1
said=$(sed -n '/^It prints one line, exit /,/^$/p' "$readme" | awk '{ printf "%s ", $0 }')
problems=""
for pair in ok:'It prints one line, exit \([0-9]*\) (' not_ok:') or \([0-9]*\),' unknown:'and why, and exits \([0-9]*\))'; do
	health_status "$folder/records.sh" "${pair%%:*}"
	given=$(sed -n "s/.*${pair#*:}.*/\1/p" <<<"$said")
	want "the README's ${pair%%:*}" "$given" "$verdict_status"
done
verdict "the README gives the health check's exit statuses as records.sh does" "$problems"

# ---- Where the records cannot be kept --------------------------------------
# The prolog must not switch the watchdog off, and must fail (Slurm drains
# the node) unless the watchdog is off already; nothing outside /run/tarvel
# is changed.
# name | where the records go (records_at: a file, a symlink, a folder of
# mode 0755 or another owner at /run/tarvel; ro-run, full-run: /run
# itself read-only or full) | booted at | prolog exit | the tunable after it
records=$(cat <<'RECORDS'
a plain file|file|1|1|1
a symlink to another folder|symlink|1|1|1
a folder of mode 0755|mode-0755|1|1|1
a folder of another owner|not-root|1|1|1
a read-only /run|ro-run|1|1|1
a full /run|full-run|1|1|1
a read-only /run, watchdog off|ro-run|0|0|0
RECORDS
)
plan "$(rows "$records")"
# What the folder /run/tarvel links to holds, which the scripts must not touch.
printf 'precious\n1\n' >"$work/elsewhere-wanted" || bail_out "cannot write $work/elsewhere-wanted"
while IFS='|' read -r name records_at booted want_prolog want_after; do
	row_node
	stand_in writable "$booted\n"
	must mkdir -m 700 "$work/elsewhere"
	at_row_end rm -rf "$work/elsewhere"
	echo precious >"$work/elsewhere/job.301"
	echo 1 >"$work/elsewhere/saved"
	case $records_at in
	file) echo 1 >/run/tarvel ;;
	symlink) must ln -s "$work/elsewhere" /run/tarvel ;;
	mode-0755) must mkdir -m 755 /run/tarvel ;;
	not-root) must mkdir -m 700 /run/tarvel && must chown 65534 /run/tarvel ;;
	ro-run) must mount -o remount,ro /run ;;
	full-run)
		must mount -o remount,size=64k /run
		dd if=/dev/zero of=/run/filler bs=4k 2>/dev/null
		[ "$(df --output=avail /run | tail -n 1)" -eq 0 ] || bail_out "/run is not full"
		;;
	esac
	before=$(ls -la /run/tarvel/ 2>&1; cat /run/tarvel 2>&1)
	slurm prolog 301
	prolog=$?
	after=$(seen)
	slurm epilog 301
	epilog=$?
	problems=""
	want "prolog exit" "$prolog" "$want_prolog"
	want "the tunable read" "$after" "$want_after"
	[ "$epilog" = 0 ] || problems+=" epilog exit $epilog;"
	want "the tunable read" "$(seen)" "$booted"
	want "the other folder's mode" "$(stat -c %a "$work/elsewhere")" 700
	cat "$work/elsewhere/job.301" "$work/elsewhere/saved" >"$work/elsewhere-now" 2>&1
	want_same "the other folder's records" "$work/elsewhere-now" "$work/elsewhere-wanted"
	[ "$records_at" = ro-run ] || [ "$records_at" = full-run ] ||
		[ "$(ls -la /run/tarvel/ 2>&1; cat /run/tarvel 2>&1)" = "$before" ] || problems+=" /run/tarvel was changed;"
	[ "$(logged)" -ge 1 ] || problems+=" nothing logged;"
	verdict "records in $name: prolog $prolog, the tunable $after; $(head -n 1 "$work/logged")" "$problems"
	end_row
done < <(table "$records")

# ---- The partitions a site lists -----------------------------------------
# Read, never run: with or without quotes and export, blanks before it,
# the partitions apart by blanks or commas; with FEATURE, only the jobs
# whose constraints name it as a whole word (and, with PARTITIONS too, are
# of a listed partition).  A line of any other form is never taken for
# "every job": it is logged (the file and line), and no job's watchdog is
# touched.
# the setting's PARTITIONS and FEATURE lines (printf %b; - for no file) |
# the job's partition | its constraints (printf %b; - for none) | what the
# job sees | what is logged (- for nothing of the setting)
partitions=$(cat <<'SETTINGS'
-|debug|-|0|-
PARTITIONS="perf debug"|debug|-|0|-
PARTITIONS="perf debug"|batch|-|1|-
PARTITIONS='perf'|perfx|-|1|-
PARTITIONS=perf|perf|-|0|-
PARTITIONS=|batch|-|0|-
export PARTITIONS="perf"|perf|-|0|-
export PARTITIONS="perf"|batch|-|1|-
  PARTITIONS="perf"|batch|-|1|-
PARTITIONS=perf,debug|debug|-|0|-
PARTITIONS="perf, debug"|batch|-|1|-
PARTITIONS="perf debug" # the profiling ones|debug|-|0|-
PARTITIONS=\x22perf|perf|-|1|tarvel-slurm:2: cannot read
PARTITIONS=perf debug|perf|-|1|tarvel-slurm:2: cannot read
PARTITIONS=\x24(echo perf)|perf|-|1|tarvel-slurm:2: cannot read
PARTITIONS = perf|perf|-|1|tarvel-slurm:2: cannot read
FEATURE=nmioff|debug|-|1|-
FEATURE=nmioff|debug|nmioff|0|-
FEATURE="nmioff"|debug|gpu&nmioff|0|-
FEATURE=nmioff|debug|[rack1\x7crack2]&nmioff|0|-
FEATURE=nmioff|debug|nmioffx&gpu|1|-
export FEATURE='nmioff'|debug|nmioff*2|0|-
PARTITIONS=perf\nFEATURE=nmioff|perf|nmioff|0|-
PARTITIONS=perf\nFEATURE=nmioff|batch|nmioff|1|-
PARTITIONS=perf\nFEATURE=nmioff|perf|gpu|1|-
FEATURE=nmioff gpu|debug|nmioff|1|tarvel-slurm:2: cannot read
SETTINGS
)
plan "$(rows "$partitions")"
while IFS='|' read -r line partition constraints want_job pattern; do
	row_node
	stand_in writable '1\n'
	[ "$line" = - ] || printf '# the partitions whose jobs profile\n%b\n' "$line" >/etc/default/tarvel-slurm
	[ "$constraints" != - ] || constraints=''
	constraints=$(printf '%b' "$constraints")
	slurm prolog 401 "$partition" "$constraints"
	prolog=$?
	saw_job=$(seen)
	slurm epilog 401 "$partition" "$constraints"
	problems=""
	[ "$prolog" = 0 ] || problems+=" prolog exit $prolog;"
	want "the job would see" "$saw_job" "$want_job"
	[ "$(seen)" = 1 ] || problems+=" afterwards $(seen);"
	if [ "$pattern" = - ]; then
		! grep -q 'tarvel-slurm' "$work/logged" || show_lines logged "$work/logged"
	else
		grep -q -- "$pattern" "$work/logged" || problems+=" not logged: $pattern;"
	fi
	verdict "setting $line, a job of $partition${constraints:+ (-C $constraints)} sees $saw_job" "$problems"
	end_row
done < <(table "$partitions")

# ---- The epilog without a record ------------------------------------------
plan 1
row_node
stand_in writable '0\n'
slurm epilog 200
verdict "the epilog of a job that holds nothing changes nothing and logs that (exit $?)" \
	"$([ "$(seen)" = 0 ] && [ "$(logged)" = 1 ] || echo " tunable $(seen), logged: $(cat "$work/logged")")"
end_row

# ---- The package's removal warning ----------------------------------------
# removal-warning (which Debian's prerm and the RPM's %preun run at
# removal), where Slurm's configuration may still name the scripts:
# slurmctld's answer where it gives one (a configless node has no
# slurm.conf), else slurm.conf and the files it includes, down through
# their own Includes, and the links of a prolog folder.  The warning names
# what it looked at and what it could not read, and never fails the
# removal, whatever it meets.
# name | what scontrol show config prints (printf %b; - where slurmctld
# does not answer, hang where scontrol ignores SIGTERM and never ends) |
# slurm.conf (printf %b; - for none) | more files in /etc/slurm, each
# NAME:TEXT (printf %b), ; between them (- for none) | a link to the
# prolog in /etc/slurm/prolog.d | the warning on standard error (- for
# none)
removals=$(cat <<'REMOVALS'
slurmctld names the prolog|Prolog                  = /usr/libexec/tarvel/slurm-prolog|-|-|no|^tarvel: Slurm's configuration \(scontrol show config\) still names /usr/libexec/tarvel/; remove them, or slurmd drains this node at its next job$
slurmctld names a folder that links to it|Prolog                  = /etc/slurm/prolog.d/*|-|-|yes|^tarvel: /etc/slurm/prolog.d/tarvel, in Slurm's configuration \(scontrol show config\), still link to /usr/libexec/tarvel/;
slurmctld names none, whatever slurm.conf says|Prolog                  = (null)|Epilog=/usr/libexec/tarvel/slurm-epilog|-|no|-
no answer: slurm.conf names the epilog|-|Epilog=/usr/libexec/tarvel/slurm-epilog|-|no|^tarvel: /etc/slurm/slurm.conf \(slurmctld did not answer\) still names /usr/libexec/tarvel/;
no answer: a file it includes names the health check|-|ClusterName=x\nInclude more.conf|more.conf:HealthCheckProgram=/usr/libexec/tarvel/slurm-health|no|^tarvel: /etc/slurm/slurm.conf /etc/slurm/more.conf \(slurmctld did not answer\) still names
no answer: slurm.conf's prolog folder links to it|-|Prolog=/etc/slurm/prolog.d/*|-|yes|^tarvel: /etc/slurm/prolog.d/tarvel, in /etc/slurm/slurm.conf \(slurmctld did not answer\), still link to
no answer: slurm.conf names none|-|ClusterName=x\n#Prolog=/usr/libexec/tarvel/slurm-prolog|-|no|-
no answer, no slurm.conf: a configless node|-|-|-|no|^tarvel: slurmctld did not answer and there is no /etc/slurm/slurm.conf \(a configless node\?\)
no answer: Include conf.d/* matches a name with a blank, which names the prolog|-|Include conf.d/*|conf.d/a b.conf:Prolog=/usr/libexec/tarvel/slurm-prolog;conf.d/c.conf:ClusterName=x|no|^tarvel: /etc/slurm/slurm.conf /etc/slurm/conf.d/a b.conf /etc/slurm/conf.d/c.conf \(slurmctld did not answer\) still names /usr/libexec/tarvel/;
no answer: an Include two files down names the prolog, one of them including slurm.conf again|-|Include one.conf|one.conf:Include two.conf\nInclude slurm.conf;two.conf:Prolog=/usr/libexec/tarvel/slurm-prolog|no|^tarvel: /etc/slurm/slurm.conf /etc/slurm/one.conf /etc/slurm/two.conf \(slurmctld did not answer\) still names /usr/libexec/tarvel/;
no answer: an included file that is not there, said|-|ClusterName=x\nInclude missing.conf|-|no|^tarvel: slurmctld did not answer and /etc/slurm/missing.conf \(no such file\) could not be read: if it names /usr/libexec/tarvel/,
no answer: Includes past 8 files down, the ninth said unread|-|Include c1.conf|c1.conf:Include c2.conf;c2.conf:Include c3.conf;c3.conf:Include c4.conf;c4.conf:Include c5.conf;c5.conf:Include c6.conf;c6.conf:Include c7.conf;c7.conf:Include c8.conf;c8.conf:Include c9.conf;c9.conf:Prolog=/usr/libexec/tarvel/slurm-prolog|no|^tarvel: slurmctld did not answer and /etc/slurm/c9.conf \(included 9 files down from /etc/slurm/slurm.conf; this reads 8\) could not be read
scontrol ignores SIGTERM: killed, and slurm.conf read|hang|Epilog=/usr/libexec/tarvel/slurm-epilog|-|no|^tarvel: /etc/slurm/slurm.conf \(slurmctld did not answer\) still names /usr/libexec/tarvel/;
REMOVALS
)
# How deep the warning reads, as the README's Install section says it:
# the depth of the row past it.
install_text=$(awk '/^## / { inside = $0 == "## Install" } inside' "$readme" | tr '\n' ' ')
plan 1
expect "the README's Install section says the warning follows Includes 8 files down, as it does" has "$install_text" ' 8 files down'
# The one installed beside the Slurm scripts, or the tree's.
warning=$folder/removal-warning
[ -e "$warning" ] || warning=$(dirname "$(realpath "$0")")/../../cli/removal-warning
mount_empty /etc/slurm
# A node with Slurm, whatever this machine has.
printf '#!/bin/sh\nexit 0\n' >/usr/local/sbin/slurmd && must chmod 755 /usr/local/sbin/slurmd
plan "$(rows "$removals")"
while IFS='|' read -r name answer conf more link pattern; do
	at_row_end find /etc/slurm -mindepth 1 -delete
	case $answer in
	-) printf '#!/bin/sh\nexit 1\n' >/usr/local/sbin/scontrol ;;
	hang) printf '#!/bin/sh\ntrap "" TERM\nexec sleep 600\n' >/usr/local/sbin/scontrol ;;
	*) printf '#!/bin/sh\nprintf "%%b\\n" %q\n' "$answer" >/usr/local/sbin/scontrol ;;
	esac
	[ "$conf" = - ] || printf '%b\n' "$conf" >/etc/slurm/slurm.conf
	if [ "$more" != - ]; then
		IFS=';' read -ra files <<<"$more"
		for file in "${files[@]}"; do
			must mkdir -p "$(dirname "/etc/slurm/${file%%:*}")"
			printf '%b\n' "${file#*:}" >"/etc/slurm/${file%%:*}" || bail_out "cannot write /etc/slurm/${file%%:*}"
		done
	fi
	if [ "$link" = yes ]; then
		must mkdir /etc/slurm/prolog.d
		must ln -s /usr/libexec/tarvel/slurm-prolog /etc/slurm/prolog.d/tarvel
	fi
	# Bounded: a warning that waits on scontrol for ever holds the removal.
	timeout 60 env -i PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin sh "$warning" >"$work/out" 2>"$work/err"
	status=$?
	problems=""
	want "exit" "$status" 0
	[ ! -s "$work/out" ] || show_lines "standard output" "$work/out"
	if [ "$pattern" = - ]; then
		[ ! -s "$work/err" ] || show_lines "it warned" "$work/err"
	else
		grep -qE -- "$pattern" "$work/err" || show_lines "not /$pattern/" "$work/err"
	fi
	verdict "removal, $name: $(head -c 60 "$work/err")" "$problems"
	end_row
done < <(table "$removals")
finish
