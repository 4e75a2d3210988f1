#!/bin/bash
# SPDX-License-Identifier: MIT
# The Slurm prolog, epilog and health check that the package ships
# (cli/slurm/), on one node of a cluster of this machine's own
# (slurm-cluster.bash), with the README's slurm.conf lines.  For each kind
# of node, what srun, the job, the node's state, the tunable and the log
# showed (tarvel slow to put the watchdog back on where a case asks): the
# node is drained only where the watchdog is on and stays on, and the
# epilog puts back the value the node had.  Then two jobs on one node, the
# partitions, an epilog that slurmd stops at PrologEpilogTimeout, and a
# stale holder that the health check drains the node for, until the
# README's repair.
#
#   tests/fleet/slurm.sh TARVEL SCRIPTS          (as root)
#     SCRIPTS: the folder of the Slurm scripts and records.sh
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
prolog_flags='' # the README's own
. "$here/slurm-cluster.bash"

# The job prints what it sees.
job='cat /proc/sys/kernel/nmi_watchdog 2>/dev/null || echo missing'
# name | stand-in | booted at | srun | the job saw | the tunable after |
# node state (and reason) | logged lines | the FIFO's opens (prolog: the
# record, tarvel's three, the check; a job whose prolog failed holds
# nothing, and its epilog opens nothing but logs that)
cases=$(cat <<'CASES'
(a) writable, on|writable|1|ok|0|1|idle|2|
(b) writable, off|writable|0|ok|0|0|idle|3|
(c) read-only, off|read-only|0|ok|0|0|idle|3|
(d) read-only, on|read-only|1|fail|-|1|drain,Prolog error|2|
(e) keeps the old value|kept-old|1|fail|-|fifo|drain,Prolog error|2|r r w r r
(f) missing|missing|-|ok|missing|-|idle|1|
CASES
)
plan "$(rows "$cases")"
while IFS='|' read -r name kind booted want_srun want_job want_after want_node want_logged opens; do
	[ "$want_job" = - ] && want_job="" # the job never ran
	stand_in_slurmd "$kind" "$booted\n"
	: >"$work/logger.log"
	if [ -n "$opens" ]; then
		answering "$booted\n" "$opens"
		serve_fifo "$work/nmi_watchdog" "$work" 60 "${answered[@]}"
	fi
	timeout 60 srun -N 1 -w node01 sh -c "$job" </dev/null >"$work/job.out" 2>"$work/job.err"
	status=$?
	wait_for "${want_node%%,*}"
	state=$(node_state)
	reason=$(sinfo -h -n node01 -o %E)
	[ "$reason" = none ] && reason=""
	problems=""
	if [ "$want_srun" = ok ]; then
		[ "$status" = 0 ] || problems+=" srun exit $status: $(head -n 2 "$work/job.err");"
	else
		[ "$status" != 0 ] || problems+=" srun exit 0;"
	fi
	saw=$(tr -d '\n' <"$work/job.out")
	want "the job saw" "$saw" "$want_job"
	# The epilog runs after srun has returned.
	wait_until 5 settled "$want_after" "$want_logged"
	after=$(held)
	want "the tunable holds" "$after" "$want_after"
	[[ $state == ${want_node%%,*}* ]] || problems+=" node $state, not ${want_node%%,*};"
	[ "$want_node" = "${want_node#*,}" ] || [ "$reason" = "${want_node#*,}" ] || problems+=" reason '$reason';"
	logged=$(wc -l <"$work/logger.log")
	want "lines logged" "$logged" "$want_logged"
	[ "$logged" = "$want_logged" ] || show_lines logged "$work/logger.log"
	if [ -n "$opens" ]; then
		# The epilog's open comes after srun has returned.
		fifo_served 10 || problems+="$fifo_problem"
	fi
	verdict "$name: srun exit $status, job saw '$saw', tunable after '$after', node $state${reason:+ ($reason)}, $logged logged" "$problems"
	scontrol update nodename=node01 state=resume </dev/null 2>/dev/null
	wait_for idle
done < <(table "$cases")

# ---- Two jobs on one node, overlapping -------------------------------------
# Each batch job notes what it saw and waits until it is let go; the first
# ends while the second runs: the watchdog must stay off until the last
# ends, then read as booted.
stand_in_slurmd writable '1\n'
: >"$work/logger.log"
plan 4
first=$(overlapping a) || bail_out "sbatch: $(cat "$work/sbatch.err")"
noted "$work/jobs/saw.a" || bail_out "the first job never ran"
second=$(overlapping b) || bail_out "sbatch: $(cat "$work/sbatch.err")"
noted "$work/jobs/saw.b" || bail_out "the second job never ran beside the first; squeue:"$'\n'"$(squeue 2>&1)"
verdict "shared node: both jobs saw the watchdog off" \
	"$([ "$(cat "$work/jobs/saw.a") $(cat "$work/jobs/saw.b")" = "0 0" ] || echo " they saw $(cat "$work/jobs/saw.a") and $(cat "$work/jobs/saw.b")")"
: >"$work/jobs/go.a"
job_done "$first" || bail_out "the first job did not end"
verdict "shared node: the first job ended, the watchdog stays off under the second" "$([ "$(held)" = 0 ] || echo " it reads $(held)")"
: >"$work/jobs/go.b"
job_done "$second" || bail_out "the second job did not end"
verdict "shared node: once the last job ended, the watchdog reads as booted" "$([ "$(held)" = 1 ] || echo " it reads $(held)")"
verdict "shared node: the second prolog logged the first job as a holder, and nothing drained" \
	"$(grep -qFx -- "-t tarvel -- job $second: the NMI watchdog is held for job $first too" "$work/logger.log" &&
		[[ $(node_state) == idle* ]] || printf ' node %s, logged:\n%s\n' "$(node_state)" "$(cat "$work/logger.log")")"

# ---- The partitions and the feature a site names, through Slurm -----------
# Slurm hands the prolog and epilog SLURM_JOB_PARTITION and
# SLURM_JOB_CONSTRAINTS; with PARTITIONS set, only those partitions' jobs
# have the watchdog off; with FEATURE, only the jobs that ask for it
# (node01 has the feature nmioff).
# the setting (- for none) | the job's partition | its -C (- for none) |
# what the job saw
partitions=$(cat <<'PARTITIONS'
-|batch|-|0
PARTITIONS="perf debug"|perf|-|0
PARTITIONS="perf debug"|batch|-|1
FEATURE=nmioff|debug|nmioff|0
FEATURE=nmioff|debug|-|1
PARTITIONS
)
plan "$(rows "$partitions")"
while IFS='|' read -r line partition constraint want; do
	rm -f "$work/default/tarvel-slurm"
	[ "$line" = - ] || printf '%s\n' "$line" >"$work/default/tarvel-slurm"
	asked=()
	[ "$constraint" = - ] || asked=(-C "$constraint")
	timeout 60 srun -N 1 -w node01 -p "$partition" "${asked[@]}" sh -c "$job" </dev/null >"$work/job.out" 2>"$work/job.err"
	status=$?
	saw=$(tr -d '\n' <"$work/job.out")
	wait_until 5 holds 1
	problems=""
	[ "$status" = 0 ] || problems+=" srun exit $status: $(head -n 2 "$work/job.err");"
	want "the job saw" "$saw" "$want"
	[ "$(held)" = 1 ] || problems+=" afterwards $(held);"
	verdict "setting $line: a job of $partition${asked[*]:+ (${asked[*]})} saw $saw" "$problems"
done < <(table "$partitions")
rm -f "$work/default/tarvel-slurm"

# ---- An epilog that slurmd stops ------------------------------------------
# Its restore is slow, past PrologEpilogTimeout: slurmd stops it and drains
# the node ("Epilog error").  The node's value must stay kept, the epilog's
# line must say so, and the health check, turned on meanwhile, must keep
# slurmd's reason through two of its runs; the README's lines after an
# Epilog error put the value back, and the next job runs as usual.
plan 4
stand_in_slurmd writable '1\n'
: >"$work/logger.log"
echo "30 fail" >"$work/control/slow-1"
timeout 60 srun -N 1 -w node01 sh -c "$job" </dev/null >"$work/job.out" 2>"$work/job.err"
status=$?
wait_for drain
kept=$(in_slurmd cat /run/tarvel/saved 2>&1)
verdict "an epilog stopped at PrologEpilogTimeout: srun exit $status, the node $(node_state) ($(sinfo -h -n node01 -o %E)), the tunable $(held), $kept kept" \
	"$([ "$status" = 0 ] && [[ $(node_state) == drain* ]] && [ "$(held)" = 0 ] && [ "$kept" = 1 ] &&
		grep -qE -- "^-t tarvel -- job [0-9]+: epilog stopped by a signal; the node's value 1 kept for the next epilog \(the NMI watchdog reads 0\)$" "$work/logger.log" ||
		printf ' logged:\n%s\n' "$(cat "$work/logger.log")")"
rm -f "$work/control/slow-1"
# checks_since N: whether the health check has run twice since it had
# run N times.
checks_since() { [ "$(wc -l <"$work/health.log" 2>/dev/null || echo 0)" -ge "$(($1 + 2))" ]; }
checks=$(wc -l <"$work/health.log" 2>/dev/null || echo 0)
: >"$work/health-on"
wait_until 30 checks_since "$checks" || bail_out "slurmd ran no health check"
reason=$(sinfo -h -n node01 -o %E)
verdict "two health checks that fail ($(tail -n 1 "$work/health.log")) keep slurmd's reason: '$reason'" \
	"$([ "$reason" = "Epilog error" ] || echo " not so")"
lines=$(doc_item_block "$here/../../README.md" "After a drain" "Epilog error" | sed "s/NODE/node01/g")
has "$lines" "scontrol update NodeName=node01 State=RESUME" || bail_out "the README's lines after an Epilog error resume no node: $lines"
in_slurmd sh -ec "$lines" >"$work/repair.out" 2>&1
status=$?
wait_for idle
checks=$(wc -l <"$work/health.log")
wait_until 30 checks_since "$checks" || bail_out "slurmd ran no health check"
rm -f "$work/health-on"
verdict "the README's lines after an Epilog error (exit $status): the node $(node_state), the tunable $(held), the check said '$(tail -n 1 "$work/health.log")'" \
	"$([ "$status" = 0 ] && [[ $(node_state) == idle* ]] && [ "$(held)" = 1 ] &&
		[ "$(tail -n 1 "$work/health.log")" = "tarvel: ok: the NMI watchdog reads 1" ] || printf ' it printed:\n%s\n' "$(cat "$work/repair.out")")"
timeout 60 srun -N 1 -w node01 sh -c "$job" </dev/null >"$work/job.out" 2>"$work/job.err"
status=$?
wait_until 5 holds 1
verdict "the next job: srun exit $status, it saw $(tr -d '\n' <"$work/job.out"), the tunable after it $(held)" \
	"$([ "$status" = 0 ] && [ "$(tr -d '\n' <"$work/job.out")" = 0 ] && [ "$(held)" = 1 ] ||
		printf ' logged:\n%s\n' "$(cat "$work/logger.log")")"

# ---- A job's prolog that fails, and the README's lines after it -----------
# The watchdog stays on: the node is drained for a "Prolog error" and the
# batch job requeued held.  Once the cause is mended (here the stand-in
# made writable), the README's lines bring both back: the job runs with
# the watchdog off, and the node reads as booted after it.
plan 1
prolog_error_repaired held
verdict "a Prolog error ($refused_reason), the README's lines (exit $repair_status): the job saw $(cat "$work/jobs/saw.held" 2>&1), the node $(node_state), the tunable $(held)" \
	"$([ "$repair_status" = 0 ] && [ "$(cat "$work/jobs/saw.held" 2>&1)" = 0 ] && [[ $(node_state) == idle* ]] && [ "$(held)" = 1 ] ||
		printf ' it printed:\n%s\n' "$(cat "$work/repair.out")")"

# ---- A prolog that slurmd stops ---------------------------------------------
# Its switch is slow, past PrologEpilogTimeout: slurmd stops it, drains the
# node ("Prolog error") and requeues the job held.  The prolog's line says
# what it left (its record, for the job's epilog), the job's epilog
# releases it, and the README's lines after a Prolog error bring the node
# and the job back.
plan 2
stand_in_slurmd writable '1\n'
: >"$work/logger.log"
echo 30 >"$work/control/slow-0"
stopped_job=$(sbatch --parsable -p debug -o /dev/null --wrap "cat $tunable >$work/jobs/saw.stopped" </dev/null 2>"$work/sbatch.err") ||
	bail_out "sbatch: $(cat "$work/sbatch.err")"
wait_for drain || bail_out "no drain after the prolog was stopped: $(node_state)"
wait_until 30 requeued_held "$stopped_job" || bail_out "job $stopped_job not requeued held: $(squeue -h -j "$stopped_job" -o '%T %r' 2>&1)"
released() { ! in_slurmd test -e "/run/tarvel/job.$stopped_job"; }
wait_until 10 released
verdict "a prolog stopped at PrologEpilogTimeout: the node $(node_state) ($(sinfo -h -n node01 -o %E)), its line said so, its epilog released it, the tunable $(held)" \
	"$(grep -qFx -- "-t tarvel -- job $stopped_job: prolog stopped by a signal; its record kept, for the job's epilog to release and put back the node's value 1; the NMI watchdog reads 1" "$work/logger.log" &&
		released && [ "$(held)" = 1 ] || printf ' logged:\n%s\n' "$(cat "$work/logger.log")")"
rm -f "$work/control/slow-0"
sleep 2 # as above
lines=$(doc_item_block "$here/../../README.md" "After a drain" "Prolog error" | sed "s/JOBID/$stopped_job/g; s/NODE/node01/g")
sh -e <<<"$lines" >"$work/repair.out" 2>&1
status=$?
noted "$work/jobs/saw.stopped" || bail_out "job $stopped_job did not run after the README's lines: $(squeue -h -j "$stopped_job" -o '%T %r' 2>&1)"
job_done "$stopped_job" || bail_out "job $stopped_job did not end"
wait_until 5 holds 1
verdict "the README's lines after it (exit $status): the job saw $(cat "$work/jobs/saw.stopped" 2>&1), the node $(node_state), the tunable $(held)" \
	"$([ "$status" = 0 ] && [ "$(cat "$work/jobs/saw.stopped" 2>&1)" = 0 ] && [[ $(node_state) == idle* ]] && [ "$(held)" = 1 ] ||
		printf ' it printed:\n%s\n' "$(cat "$work/repair.out")")"

# ---- The health check -------------------------------------------------------
# From here on slurmd runs it every 2 s, and at its start.
: >"$work/health-on"
# slurmd restarted while a job runs (as a package upgrade does: the job
# goes on under slurmstepd): the new slurmd's checks find the job's record
# from the old slurmd, Slurm lists the job, and the node stays up; the
# job's epilog, under the new slurmd, puts the watchdog back.
plan 2
: >"$work/logger.log"
restarted=$(overlapping restart) || bail_out "sbatch: $(cat "$work/sbatch.err")"
noted "$work/jobs/saw.restart" || bail_out "the job never ran"
old_slurmd=$slurmd_pid
kill -TERM "$old_slurmd" || bail_out "cannot stop slurmd $old_slurmd"
wait_until 30 test ! -e "/proc/$old_slurmd" || bail_out "slurmd $old_slurmd did not stop"
stepd=''
for each in /proc/[0-9]*; do
	[ "$(cat "$each/comm" 2>/dev/null)" != slurmstepd ] || stepd=${each#/proc/}
done
[ -n "$stepd" ] || bail_out "the job's slurmstepd did not outlive slurmd"
checks=$(wc -l <"$work/health.log" 2>/dev/null || echo 0)
# The new slurmd in the old one's mount namespace, which the job's
# slurmstepd keeps, at slurmstepd's own root and folder (entering a mount
# namespace alone lands at the namespace's root, which in a chroot is not
# the chroot's).
background 600 "$work/slurmd-again.out" nsenter --target "$stepd" --mount --root --wd slurmd -D -N node01
new_slurmd() { [ -s "$work/slurmd.pid" ] && [ "$(cat "$work/slurmd.pid")" != "$old_slurmd" ] && [ -e "/proc/$(cat "$work/slurmd.pid")" ]; }
wait_until 30 new_slurmd || bail_out "slurmd did not start again:"$'\n'"$(tail -n 5 "$work/slurmd-again.out")"
slurmd_pid=$(cat "$work/slurmd.pid")
# checked N: whether the health check has run N times since the restart.
checked() { [ "$(wc -l <"$work/health.log")" -ge "$((checks + $1))" ]; }
wait_until 60 checked 3 || bail_out "the new slurmd ran no health check:"$'\n'"$(tail -n 5 "$work/slurmd.log")"
said=$(tail -n "+$((checks + 1))" "$work/health.log" | sort -u)
problems=""
[[ $(node_state) == mixed* || $(node_state) == alloc* ]] || problems+=" the node $(node_state);"
want_text "its checks' lines" "$said" "tarvel: ok: the NMI watchdog reads 0; job $restarted holds it off"
verdict "slurmd restarted while job $restarted runs: its checks said '$said', the node $(node_state)" "$problems"
: >"$work/jobs/go.restart"
job_done "$restarted" || bail_out "the job did not end"
wait_until 5 holds 1
verdict "its epilog, under the new slurmd: the tunable $(held), the node $(node_state)" \
	"$([ "$(held)" = 1 ] && [[ $(node_state) == idle* ]] &&
		grep -qFx -- "-t tarvel -- job $restarted: the NMI watchdog back to 1" "$work/logger.log" ||
		printf ' logged:\n%s\n' "$(cat "$work/logger.log")")"

# slurmctld frozen (SIGSTOP) while a batch job holds the watchdog off: a
# health check run meanwhile as slurmd runs it (slurmd starts none while
# slurmctld, which asks for them, is stopped) waits on squeue; a prolog
# run then (by hand, for job 4242, in slurmd's namespace) must end while
# that squeue still waits, since the check holds no lock while it asks.
# Its epilog follows before slurmctld goes on, and nothing is drained.
plan 1
frozen=$(overlapping frozen) || bail_out "sbatch: $(cat "$work/sbatch.err")"
noted "$work/jobs/saw.frozen" || bail_out "the job never ran"
ctld=$(cat "$work/slurmctld.pid")
# asking: whether a squeue runs (the check's, as no other is started).
asking() { grep -qx squeue /proc/[0-9]*/comm 2>/dev/null; }
kill -STOP "$ctld" || bail_out "cannot stop slurmctld $ctld"
at_exit kill -CONT "$ctld"
in_slurmd timeout 60 env -i SLURMD_NODENAME=node01 SLURM_CONF="$SLURM_CONF" "$scripts/slurm-health" >"$work/frozen-health.out" 2>&1 &
checking=$!
wait_until 30 asking || bail_out "the health check asked no squeue: $(cat "$work/frozen-health.out")"
started_at=$(date +%s%N)
in_slurmd timeout 30 env -i SLURM_JOB_ID=4242 SLURM_JOB_PARTITION=debug "$scripts/slurm-prolog" >"$work/frozen.out" 2>&1
prolog=$?
took=$((($(date +%s%N) - started_at) / 1000000))
asking && still=yes || still=no
in_slurmd timeout 30 env -i SLURM_JOB_ID=4242 SLURM_JOB_PARTITION=debug "$scripts/slurm-epilog" >>"$work/frozen.out" 2>&1
kill -CONT "$ctld"
wait "$checking"
: >"$work/jobs/go.frozen"
job_done "$frozen" || bail_out "the job did not end"
wait_until 5 holds 1
verdict "slurmctld frozen, a check waiting on squeue: a prolog meanwhile exit $prolog in $took ms, squeue still waiting after it: $still; the check said '$(head -n 1 "$work/frozen-health.out")'; the node $(node_state), the tunable $(held)" \
	"$([ "$prolog" = 0 ] && [ "$still" = yes ] && [[ $(node_state) == idle* ]] && [ "$(held)" = 1 ] ||
		printf ' it printed:\n%s\n' "$(cat "$work/frozen.out")")"

# A holder whose job Slurm no longer lists (its epilog never came) keeps
# the watchdog off: on a node an administrator drained, two checks keep
# the administrator's reason; once resumed, the health check drains the
# node, and the README's sinfo line shows the whole reason; after the
# README's lines for it the node is idle again, and stays so.
plan 4
must scontrol update nodename=node01 state=drain reason="admin: DIMM swap ticket 4711" </dev/null
wait_for drain || bail_out "scontrol did not drain the node"
must in_slurmd sh -c "echo >/run/tarvel/job.999 && echo 1 >/run/tarvel/saved && /usr/local/sbin/tarvel -nmi 0"
checks=$(wc -l <"$work/health.log")
wait_until 30 checks_since "$checks" || bail_out "slurmd ran no health check"
reason=$(sinfo -h -n node01 -o %E)
verdict "two health checks that fail ($(tail -n 1 "$work/health.log")) keep the administrator's reason: '$reason'" \
	"$([ "$reason" = "admin: DIMM swap ticket 4711" ] || echo " not so")"
scontrol update nodename=node01 state=resume </dev/null 2>/dev/null
wait_until 30 in_state idle
wait_for drain
reason=$(sinfo -h -n node01 -o %E)
verdict "a stale holder: the health check drains the node ($(node_state), '$reason')" \
	"$([[ $(node_state) == drain* ]] &&
		[ "$reason" = "tarvel: job 999 holds the NMI watchdog off but no longer runs here; the NMI watchdog reads 0" ] ||
		echo " not so")"
reasons=$(doc_block "$here/../../README.md" "After a drain" 1)
has "$reasons" '^sinfo -R' || bail_out "the README's \"After a drain\" shows no sinfo line first: $reasons"
listed=$(sh -e <<<"$reasons" 2>&1)
verdict "the README's '$reasons' shows the reason whole" \
	"$(awk -v want="$reason" '{ sub(/ +node01$/, "") } $0 == want { found = 1 } END { exit !found }' <<<"$listed" || printf ' it printed:\n%s\n' "$listed")"
repair=$(doc_item_block "$here/../../README.md" "After a drain" "no longer runs here" |
	sed "s/JOBID/999/g; s/NODE/node01/g; s|/usr/libexec/tarvel/|$scripts/|g")
lacks "$repair" 'scontrol update NodeName=node01 State=RESUME' && bail_out "the README's repair steps resume no node: $repair"
in_slurmd sh -ec "$repair" >"$work/repair.out" 2>&1
status=$?
wait_for idle
sleep 5
verdict "the README's repair and resume (exit $status): the node $(node_state), the tunable $(held)" \
	"$([ "$status" = 0 ] && [[ $(node_state) == idle* ]] && [ "$(held)" = 1 ] || printf ' it printed:\n%s\n' "$(cat "$work/repair.out")")"
rm -f "$work/health-on"
finish
