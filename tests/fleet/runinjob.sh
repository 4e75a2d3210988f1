#!/bin/bash
# SPDX-License-Identifier: MIT
# The Slurm prolog, epilog and health check under PrologFlags=RunInJob
# (Slurm 24.05 and later), on the cluster of slurm-cluster.bash: there the
# job's own slurmstepd (its extern step) runs the prolog and epilog, not
# slurmd, and it lives as long as the job does.  A job has the watchdog
# off and its record names that slurmstepd; the health check, by hand
# and as slurmd runs it, says ok during the job and after it, where the
# watchdog is back; two jobs share the node; the feature a site names
# reaches the prolog; a prolog and an epilog slower than
# PrologEpilogTimeout, whose job is cancelled meanwhile, are not stopped
# there, and the epilog puts the watchdog back; nothing is drained but
# for a prolog that fails, after which the README's lines bring the node
# and the job back (for an srun job, whose failed launch slurmd reports
# again and again, once slurmd is restarted).  Last, the job's slurmstepd killed: the health check
# by hand names the holder whose slurmstepd is gone.
#
#   tests/fleet/runinjob.sh TARVEL SCRIPTS          (as root)
#     SCRIPTS: the folder of the Slurm scripts and records.sh
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
if command -v slurmd >/dev/null; then
	version=$(slurmd -V | awk '{ print $2 }')
	[[ $version =~ ^[0-9]+\.[0-9]+ ]] || bail_out "cannot tell slurmd's version: $(slurmd -V 2>&1)"
	major=${version%%.*} minor=${version#*.}
	minor=${minor%%.*}
	[ "$((10#$major * 100 + 10#$minor))" -ge 2405 ] ||
		skip "Slurm $version has no PrologFlags=RunInJob (24.05 and later)"
fi
prolog_flags=RunInJob
. "$here/slurm-cluster.bash"
: >"$work/health-on"
# check_by_hand: the health check in slurmd's namespace as an
# administrator runs it (Slurm not asked); check_as_slurmd: as slurmd
# runs it, asking Slurm.
check_by_hand() { in_slurmd timeout 60 env -i "$scripts/slurm-health" 2>&1; }
check_as_slurmd() { in_slurmd timeout 60 env -i SLURMD_NODENAME=node01 SLURM_CONF="$SLURM_CONF" "$scripts/slurm-health" 2>&1; }
# record_of JOB: JOB's record; stepd_of JOB: the command line of its extern
# step's slurmstepd.
record_of() { in_slurmd cat "/run/tarvel/job.$1" 2>&1; }
stepd_of() {
	local each
	for each in /proc/[0-9]*; do
		[ "$(cat "$each/comm" 2>/dev/null)" = slurmstepd ] || continue
		[[ $(tr '\0' ' ' <"$each/cmdline" 2>/dev/null) == *"[$1.extern]"* ]] && echo "${each#/proc/}"
	done
}
# records_left: the files in the records folder, on one line.
records_left() { in_slurmd ls /run/tarvel 2>&1 | tr '\n' ' '; }

# ---- One job ---------------------------------------------------------------
plan 3
: >"$work/logger.log"
one=$(overlapping one) || bail_out "sbatch: $(cat "$work/sbatch.err")"
noted "$work/jobs/saw.one" || bail_out "the job never ran: $(squeue 2>&1)"
read -r pid start kind rest <<<"$(record_of "$one")"
stepd=$(stepd_of "$one")
verdict "a job saw $(cat "$work/jobs/saw.one"); its record '$(record_of "$one")' names its extern step's slurmstepd (${stepd:-none found})" \
	"$([ "$(cat "$work/jobs/saw.one")" = 0 ] && [ "$kind" = slurmstepd ] && [ -z "$rest" ] && [ -n "$stepd" ] &&
		[ "$pid" = "$stepd" ] && [ "$start" = "$(cut -d' ' -f22 "/proc/$stepd/stat")" ] || echo " not so")"
by_hand=$(check_by_hand) as_slurmd=$(check_as_slurmd)
verdict "during the job, the health check by hand said '$by_hand', as slurmd '$as_slurmd'" \
	"$(ok="tarvel: ok: the NMI watchdog reads 0; job $one holds it off"
		[ "$by_hand" = "$ok" ] && [ "$as_slurmd" = "$ok" ] || echo " not so")"
: >"$work/jobs/go.one"
job_done "$one" || bail_out "the job did not end"
wait_until 5 holds 1
by_hand=$(check_by_hand)
verdict "after it: the tunable $(held), records '$(records_left)', the check said '$by_hand', the node $(node_state)" \
	"$([ "$(held)" = 1 ] && [ -z "$(records_left)" ] && [ "$by_hand" = "tarvel: ok: the NMI watchdog reads 1" ] &&
		[[ $(node_state) == idle* ]] &&
		grep -qFx -- "-t tarvel -- job $one: the NMI watchdog back to 1" "$work/logger.log" ||
		echo " logged:"$'\n'"$(cat "$work/logger.log")")"

# ---- Two jobs on one node, overlapping -------------------------------------
plan 2
: >"$work/logger.log"
first=$(overlapping a) || bail_out "sbatch: $(cat "$work/sbatch.err")"
noted "$work/jobs/saw.a" || bail_out "the first job never ran"
second=$(overlapping b) || bail_out "sbatch: $(cat "$work/sbatch.err")"
noted "$work/jobs/saw.b" || bail_out "the second job never ran beside the first: $(squeue 2>&1)"
: >"$work/jobs/go.a"
job_done "$first" || bail_out "the first job did not end"
verdict "shared node: both jobs saw $(cat "$work/jobs/saw.a") $(cat "$work/jobs/saw.b"); the first ended, the tunable $(held) under the second" \
	"$([ "$(cat "$work/jobs/saw.a") $(cat "$work/jobs/saw.b") $(held)" = "0 0 0" ] &&
		grep -qFx -- "-t tarvel -- job $second: the NMI watchdog is held for job $first too" "$work/logger.log" ||
		echo " logged:"$'\n'"$(cat "$work/logger.log")")"
: >"$work/jobs/go.b"
job_done "$second" || bail_out "the second job did not end"
wait_until 5 holds 1
verdict "shared node: once the last job ended, the tunable $(held), records '$(records_left)', the node $(node_state)" \
	"$([ "$(held)" = 1 ] && [ -z "$(records_left)" ] && [[ $(node_state) == idle* ]] || echo " not so")"

# ---- The feature a site names ---------------------------------------------
# the job's -C (- for none) | what it saw
features=$(cat <<'FEATURES'
nmioff|0
-|1
FEATURES
)
plan "$(rows "$features")"
echo FEATURE=nmioff >"$work/default/tarvel-slurm"
job='cat /proc/sys/kernel/nmi_watchdog 2>/dev/null || echo missing'
while IFS='|' read -r constraint want; do
	asked=()
	[ "$constraint" = - ] || asked=(-C "$constraint")
	timeout 60 srun -N 1 -w node01 "${asked[@]}" sh -c "$job" </dev/null >"$work/job.out" 2>"$work/job.err"
	status=$?
	saw=$(tr -d '\n' <"$work/job.out")
	wait_until 5 holds 1
	verdict "FEATURE=nmioff: a job${asked[*]:+ with ${asked[*]}}: srun exit $status, it saw $saw, the tunable after $(held)" \
		"$([ "$status" = 0 ] && [ "$saw" = "$want" ] && [ "$(held)" = 1 ] || echo " $(head -n 2 "$work/job.err")")"
done < <(table "$features")
rm -f "$work/default/tarvel-slurm"

# ---- A slow prolog and epilog, their job cancelled ---------------------------
# tarvel takes longer than PrologEpilogTimeout to switch the watchdog off,
# and again to put it back, and the job is cancelled meanwhile: the job's
# slurmstepd stops neither the prolog nor the job's epilog that follows
# it, which puts the watchdog back; no stop is logged, nothing drained.
plan 1
: >"$work/logger.log"
echo 15 >"$work/control/slow-0"
echo 15 >"$work/control/slow-1"
slow=$(sbatch --parsable -p debug -o /dev/null --wrap "cat $tunable >$work/jobs/saw.slow" </dev/null 2>"$work/sbatch.err") ||
	bail_out "sbatch: $(cat "$work/sbatch.err")"
# prolog_in_tarvel: whether the job's prolog has kept its record, and
# waits on tarvel.
prolog_in_tarvel() { in_slurmd test -e "/run/tarvel/job.$slow"; }
wait_until 30 prolog_in_tarvel || bail_out "job $slow's prolog kept no record: $(squeue -h -j "$slow" -o '%T %r' 2>&1)"
must scancel "$slow"
wait_until 60 left_queue "$slow" || bail_out "job $slow did not leave the queue: $(squeue -h -j "$slow" -o '%T %r' 2>&1)"
wait_until 5 holds 1
rm -f "$work/control/slow-0" "$work/control/slow-1"
verdict "a prolog and an epilog slower than PrologEpilogTimeout, their job cancelled: the tunable $(held), records '$(records_left)', the node $(node_state) ($(sinfo -h -n node01 -o %E))" \
	"$([ "$(held)" = 1 ] && [ -z "$(records_left)" ] && [[ $(node_state) == idle* ]] &&
		grep -qFx -- "-t tarvel -- job $slow: the NMI watchdog off (the node's value: 1)" "$work/logger.log" &&
		grep -qFx -- "-t tarvel -- job $slow: the NMI watchdog back to 1" "$work/logger.log" &&
		[ "$(wc -l <"$work/logger.log")" = 2 ] || echo " logged:"$'\n'"$(cat "$work/logger.log")")"

# ---- slurmd's own health checks ---------------------------------------------
# Every 2 s so far: each found the node ok, or could not tell while the
# slow prolog held the records' lock; none drained it.
plan 1
verdict "slurmd's health checks so far each said ok, or could not tell" \
	"$([ -s "$work/health.log" ] && ! grep -qvE '^tarvel: (ok|could not tell): ' "$work/health.log" ||
		echo " they said:"$'\n'"$(sort -u "$work/health.log" 2>&1)")"
rm -f "$work/health-on"

# ---- A prolog that fails, and the README's lines after it -----------------
# The watchdog stays on: the node is drained for a "Prolog error" and the
# batch job requeued held, as under slurmd; the README's lines, once the
# stand-in is writable, bring both back, and the node stays up.
plan 1
prolog_error_repaired refused
sleep 20 # slurmd repeats a failed launch's report every 15 s
verdict "a Prolog error ($refused_reason), the README's lines (exit $repair_status): the job saw $(cat "$work/jobs/saw.refused" 2>&1), the node $(node_state) 20 s on, the tunable $(held)" \
	"$([ "$repair_status" = 0 ] && [ "$(cat "$work/jobs/saw.refused" 2>&1)" = 0 ] && [[ $(node_state) == idle* ]] && [ "$(held)" = 1 ] ||
		echo " the lines printed:"$'\n'"$(cat "$work/repair.out")")"

# ---- An srun job's prolog that fails ---------------------------------------
# Slurm cannot requeue it, and slurmd reports its failed launch again
# every 15 s: each drains the node again after a resume.  The README's
# lines for that restart slurmd (here as slurm-cluster.bash started it,
# in a mount namespace of its own) and resume: the node stays up.
plan 2
stand_in_slurmd read-only '1\n'
timeout 60 srun -N 1 -w node01 sh -c "$job" </dev/null >"$work/job.out" 2>"$work/job.err"
status=$?
wait_for drain || bail_out "no drain after srun's prolog failed: $(node_state)"
stand_in_slurmd writable '1\n'
must scontrol update nodename=node01 state=resume </dev/null
wait_until 30 in_state idle || bail_out "the node did not resume: $(node_state)"
wait_until 30 in_state drain
verdict "an srun job's Prolog error (srun exit $status): resumed, the node $(node_state) ($(sinfo -h -n node01 -o %E)) within 30 s" \
	"$([ "$status" != 0 ] && in_state drain || echo " not so")"
lines=$(doc_item_block "$here/../../README.md" "After a drain" "again after a resume" | sed "s/NODE/node01/g")
if [ "$(head -n 1 <<<"$lines")" != "systemctl restart slurmd" ] || lacks "$lines" "^scontrol update NodeName=node01 State=RESUME$"; then
	bail_out "the README's lines for a Prolog error again after a resume restart no slurmd and resume no node: $lines"
fi
old_slurmd=$slurmd_pid
# As systemd stops it: SIGTERM, and SIGKILL where it is still there a
# while later (slurmd 26.05 may wait on its retries).
kill -TERM "$old_slurmd" || bail_out "cannot stop slurmd $old_slurmd"
wait_until 60 test ! -e "/proc/$old_slurmd" || kill -KILL "$old_slurmd"
wait_until 10 test ! -e "/proc/$old_slurmd" || bail_out "slurmd $old_slurmd did not stop"
TARVEL_OUTER_MOUNTS=$(mount_namespace) background 600 "$work/slurmd-again.out" \
	unshare --mount --propagation private "$here/slurmd-node.sh" start "$work"
new_slurmd() { [ -s "$work/slurmd.pid" ] && [ "$(cat "$work/slurmd.pid")" != "$old_slurmd" ] && [ -e "/proc/$(cat "$work/slurmd.pid")" ]; }
wait_until 30 new_slurmd || bail_out "slurmd did not start again: $(tail -n 5 "$work/slurmd-again.out")"
slurmd_pid=$(cat "$work/slurmd.pid") slurmd_kind=writable
sed 1d <<<"$lines" | sh -e >"$work/repair.out" 2>&1
status=$?
wait_until 30 in_state idle
sleep 20
verdict "the README's lines after it (exit $status): the node $(node_state) 20 s on" \
	"$([ "$status" = 0 ] && in_state idle || echo " the lines printed:"$'\n'"$(cat "$work/repair.out")")"

# ---- The job's slurmstepd killed --------------------------------------------
# It would run the job's epilog: its record stays.  Slurm still lists the
# job, so the check as slurmd says ok; by hand, with no Slurm to ask, the
# check says the holder's slurmstepd is gone, and drains nothing.
plan 1
killed=$(overlapping killed) || bail_out "sbatch: $(cat "$work/sbatch.err")"
noted "$work/jobs/saw.killed" || bail_out "the job never ran"
stepd=$(stepd_of "$killed")
[ -n "$stepd" ] || bail_out "no slurmstepd for job $killed's extern step"
must kill -KILL "$stepd"
wait_until 10 test ! -e "/proc/$stepd" || bail_out "slurmstepd $stepd did not end"
by_hand=$(check_by_hand) as_slurmd=$(check_as_slurmd)
verdict "job $killed's slurmstepd killed: the check by hand said '$by_hand', as slurmd '$as_slurmd', the node $(node_state)" \
	"$([ "$by_hand" = "tarvel: job $killed holds the NMI watchdog off, and its slurmstepd, which ran its prolog, no longer runs (not run by slurmd, Slurm not asked; nothing drained); the NMI watchdog reads 0" ] &&
		[ "$as_slurmd" = "tarvel: ok: the NMI watchdog reads 0; job $killed holds it off" ] &&
		[[ $(node_state) != drain* ]] || echo " not so")"
finish
