#!/bin/bash
# SPDX-License-Identifier: MIT
# The Slurm prolog, epilog and health check that the package ships
# (cli/slurm/), on one node of a cluster of this machine's own: munged,
# slurmctld and slurmd with a configuration, key and state made for the
# run, all in network and PID namespaces that have nothing but loopback;
# slurmd in a mount namespace of its own with a stand-in for the tunable,
# its own /run, and in /usr/local/sbin a logger that writes to the test's
# folder and a tarvel that runs the one under test (slow to put the
# watchdog back on where a case asks).  For each kind of node, what srun,
# the job, the node's state, the tunable and the log showed: the node is
# drained only where the watchdog is on and stays on, and the epilog puts
# back the value the node had.  Then two jobs on one node, the partitions,
# an epilog that slurmd stops at PrologEpilogTimeout, and a stale holder
# that the health check drains the node for, until the README's repair.
#
#   tests/fleet/slurm.sh TARVEL          (as root)
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
need_root
need_commands munged munge slurmctld slurmd srun sbatch squeue sinfo scontrol unshare nsenter ip timeout
grep -q ' /sys/fs/cgroup ' /proc/self/mountinfo || skip "nothing mounted on /sys/fs/cgroup, which slurmd needs"
# A PID namespace too: whatever the daemons start (slurmstepd, the job)
# ends with this script.  Its own /proc, so that the daemons' pid files
# name what /proc shows.
enter_private_mounts --net --pid "$0" "$@"
must mount -t proc proc /proc
deadline
# glibc counts 127.0.0.1 alone as no address at all, and the daemons'
# wildcard look-ups then fail; a second loopback address fixes that.
must ip link set lo up
must ip addr add 127.0.0.2/8 dev lo

make_work
must chmod 755 "$work" # munged wants every folder above its socket searchable
# The daemons look up this machine's name, and no name server is reachable
# from here.
printf '127.0.0.1 localhost %s\n' "$(uname -n)" >"$work/hosts"
bind_over "$work/hosts" /etc/hosts
must mkdir -p "$work"/{state,spool,bin,default,jobs}
must chmod 777 "$work/jobs"
must cp "$tool" "$work/tarvel"
cat >"$work/bin/tarvel" <<TARVEL
#!/bin/sh
# A slow restore never puts the watchdog back, however it is stopped.
[ "\$*" != "-nmi 1" ] || [ ! -e $work/slow ] || { sleep 30; exit 1; }
exec $work/tarvel "\$@"
TARVEL
# The health check, once a case turns it on, with the configuration that
# slurmd does not hand it.
cat >"$work/bin/health" <<HEALTH
#!/bin/sh
[ -e $work/health-on ] || exit 0
SLURM_CONF=$work/slurm.conf exec $(realpath "$here/../../cli/slurm/slurm-health")
HEALTH
must chmod 755 "$work/bin/tarvel" "$work/bin/health"

must dd if=/dev/urandom of="$work/munge.key" bs=1024 count=1
must chmod 400 "$work/munge.key"
background 600 "$work/munged.out" munged --foreground --socket="$work/munge.socket" --key-file="$work/munge.key" \
	--pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munged.seed"

host=$(uname -n)
host=${host%%.*}
port=$((40000 + $$ % 20000))
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<CONF
ClusterName=tarveltest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge.socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/linear
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
PrologEpilogTimeout=10
HealthCheckProgram=$work/bin/health
HealthCheckInterval=2
NodeName=node01 NodeAddr=127.0.0.1 CPUs=1 State=UNKNOWN
PartitionName=debug Nodes=node01 Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:2
PartitionName=perf Nodes=node01 MaxTime=INFINITE State=UP OverSubscribe=FORCE:2
PartitionName=batch Nodes=node01 MaxTime=INFINITE State=UP OverSubscribe=FORCE:2
CONF
# The README's slurm.conf lines, with the scripts of this tree in place of
# the installed ones.
conf_lines=$(doc_block "$here/../../README.md" Slurm 1)
if lacks "$conf_lines" '^Prolog=/usr/libexec/tarvel/slurm-prolog$' || lacks "$conf_lines" '^Epilog=/usr/libexec/tarvel/slurm-epilog$'; then
	bail_out "the README's Slurm section shows no Prolog= and Epilog= lines: $conf_lines"
fi
echo "${conf_lines//\/usr\/libexec\/tarvel\//$(realpath "$here/../../cli/slurm")/}" >>"$SLURM_CONF"
wait_until 5 test -S "$work/munge.socket" || bail_out "munged did not start: $(cat "$work/munged.out")"

background 600 "$work/slurmctld.out" slurmctld -D -i
# slurmd in a mount namespace of its own: a stand-in over the tunable, its
# own /run (where the prolog keeps its records), tarvel and a logger.
cat >"$work/bin/logger" <<LOGGER
#!/bin/sh
echo "\$*" >>"$work/logger.log"
LOGGER
must chmod 755 "$work/bin/logger"
TARVEL_OUTER_MOUNTS=$(mount_namespace) background 600 "$work/slurmd.out" \
	unshare --mount --propagation private "$here/slurmd-node.sh" start "$work"

node_state() { sinfo -h -n node01 -o %T 2>/dev/null; }
# in_state STATE: whether the node is in STATE.
in_state() { [[ $(node_state) == $1* ]]; }
# wait_for STATE: up to 30 s for the node to reach STATE.
wait_for() { wait_until 30 in_state "$1"; }
if ! wait_for idle; then
	echo "# the daemons said:"
	tail -n 20 "$work"/slurmctld.log "$work"/slurmd.log "$work"/slurmctld.out "$work"/slurmd.out 2>/dev/null | sed 's/^/# /'
	bail_out "the node never came up ($(node_state))"
fi
slurmd_pid=$(cat "$work/slurmd.pid")
# Its mounts, seen from its own root (which is not / in a chroot).
in_slurmd() { nsenter --target "$slurmd_pid" --mount --root --wd "$@" </dev/null; }
# stand_in_slurmd KIND VALUE: the library's stand-in of KIND in slurmd's
# namespace, in place of the one there.
slurmd_kind=writable
stand_in_slurmd() {
	must in_slurmd env TARVEL_OUTER_MOUNTS="$(mount_namespace)" "$here/slurmd-node.sh" stand-in "$work" "$slurmd_kind" "$1" "$2"
	slurmd_kind=$1
}
# settled HOLDS LINES: whether the tunable holds HOLDS and LINES lines are
# logged; holds VALUE: whether it holds VALUE.
settled() { [ "$(held)" = "$1" ] && [ "$(wc -l <"$work/logger.log")" = "$2" ]; }
holds() { [ "$(held)" = "$1" ]; }
# held: what slurmd's tunable holds ("fifo" for the FIFO, "-" where missing).
held() {
	if ! in_slurmd test -e "$tunable"; then
		echo -
	elif [ -p "$work/nmi_watchdog" ]; then
		echo fifo
	else
		tr -d '\n' <"$work/nmi_watchdog"
	fi
}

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
	want "lines logged ($(tr '\n' '|' <"$work/logger.log"))" "$logged" "$want_logged"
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
# overlapping TAG: a batch job that notes the tunable, then waits for go.TAG.
overlapping() {
	sbatch --parsable -p debug -o /dev/null --wrap \
		"cat $tunable >$work/jobs/saw.$1; until [ -e $work/jobs/go.$1 ]; do sleep 0.1; done" </dev/null 2>"$work/sbatch.err"
}
# job_done JOB: up to 30 s for JOB to leave the queue, its epilog run.
job_done() { wait_until 30 left_queue "$1" && sleep 0.5; }
left_queue() { [ -z "$(squeue -h -j "$1" 2>/dev/null)" ]; }
# noted FILE: up to 30 s for FILE to hold something.
noted() { wait_until 30 test -s "$1"; }
plan 4
first=$(overlapping a) || bail_out "sbatch: $(cat "$work/sbatch.err")"
noted "$work/jobs/saw.a" || bail_out "the first job never ran"
second=$(overlapping b) || bail_out "sbatch: $(cat "$work/sbatch.err")"
noted "$work/jobs/saw.b" || bail_out "the second job never ran beside the first: $(squeue 2>&1 | tr '\n' '|')"
verdict "shared node: both jobs saw the watchdog off" \
	"$([ "$(cat "$work/jobs/saw.a") $(cat "$work/jobs/saw.b")" = "0 0" ] || echo " they saw $(cat "$work/jobs/saw.a") and $(cat "$work/jobs/saw.b")")"
: >"$work/jobs/go.a"
job_done "$first" || bail_out "the first job did not end"
verdict "shared node: the first job ended, the watchdog stays off under the second" "$([ "$(held)" = 0 ] || echo " it reads $(held)")"
: >"$work/jobs/go.b"
job_done "$second" || bail_out "the second job did not end"
verdict "shared node: once the last job ended, the watchdog reads as booted" "$([ "$(held)" = 1 ] || echo " it reads $(held)")"
verdict "shared node: the second prolog logged the first job as a holder, and nothing drained" \
	"$(grep -qFx -- "-t tarvel -- job $second: the NMI watchdog is held for jobs $first too" "$work/logger.log" &&
		[[ $(node_state) == idle* ]] || echo " node $(node_state), logged: $(tr '\n' '|' <"$work/logger.log")")"

# ---- The partitions a site lists, through Slurm -----------------------------
# Slurm hands the prolog and epilog SLURM_JOB_PARTITION; with PARTITIONS
# set, only those partitions' jobs have the watchdog off.
# the setting (- for none) | the job's partition | what the job saw
partitions=$(cat <<'PARTITIONS'
-|batch|0
PARTITIONS="perf debug"|perf|0
PARTITIONS="perf debug"|batch|1
PARTITIONS
)
plan "$(rows "$partitions")"
while IFS='|' read -r line partition want; do
	rm -f "$work/default/tarvel-slurm"
	[ "$line" = - ] || printf '%s\n' "$line" >"$work/default/tarvel-slurm"
	timeout 60 srun -N 1 -w node01 -p "$partition" sh -c "$job" </dev/null >"$work/job.out" 2>"$work/job.err"
	status=$?
	saw=$(tr -d '\n' <"$work/job.out")
	wait_until 5 holds 1
	problems=""
	[ "$status" = 0 ] || problems+=" srun exit $status: $(head -n 2 "$work/job.err");"
	want "the job saw" "$saw" "$want"
	[ "$(held)" = 1 ] || problems+=" afterwards $(held);"
	verdict "setting $line: a job of $partition saw $saw" "$problems"
done < <(table "$partitions")
rm -f "$work/default/tarvel-slurm"

# ---- An epilog that slurmd stops ------------------------------------------
# Its restore is slow, past PrologEpilogTimeout: slurmd stops it and drains
# the node.  The node's value must stay kept, and once the node is resumed
# the next job's epilog must put it back.
plan 2
stand_in_slurmd writable '1\n'
: >"$work/logger.log"
: >"$work/slow"
timeout 60 srun -N 1 -w node01 sh -c "$job" </dev/null >"$work/job.out" 2>"$work/job.err"
status=$?
wait_for drain
kept=$(in_slurmd cat /run/tarvel/saved 2>&1)
verdict "an epilog stopped at PrologEpilogTimeout: srun exit $status, the node $(node_state) ($(sinfo -h -n node01 -o %E)), the tunable $(held), $kept kept" \
	"$([ "$status" = 0 ] && [[ $(node_state) == drain* ]] && [ "$(held)" = 0 ] && [ "$kept" = 1 ] ||
		echo " logged: $(tr '\n' '|' <"$work/logger.log")")"
rm -f "$work/slow"
scontrol update nodename=node01 state=resume </dev/null 2>/dev/null
wait_for idle || bail_out "the node did not come back: $(node_state)"
timeout 60 srun -N 1 -w node01 sh -c "$job" </dev/null >"$work/job.out" 2>"$work/job.err"
status=$?
wait_until 5 holds 1
verdict "the next job: srun exit $status, it saw $(tr -d '\n' <"$work/job.out"), the tunable after it $(held)" \
	"$([ "$status" = 0 ] && [ "$(tr -d '\n' <"$work/job.out")" = 0 ] && [ "$(held)" = 1 ] &&
		grep -q 'a restore to 1 did not finish; 1 kept for the node' "$work/logger.log" ||
		echo " logged: $(tr '\n' '|' <"$work/logger.log")")"

# ---- The health check -------------------------------------------------------
# A holder whose job no longer runs (its epilog never came) keeps the
# watchdog off: the health check drains the node with the reason in sinfo
# -R; after the README's repair and resume steps the node is idle again,
# and stays so.
plan 2
must in_slurmd sh -c "echo >/run/tarvel/job.999 && echo 1 >/run/tarvel/saved && /usr/local/sbin/tarvel -nmi 0"
: >"$work/health-on"
wait_for drain
reason=$(sinfo -h -n node01 -o %E)
verdict "a stale holder: the health check drains the node ($(node_state), '$reason')" \
	"$([[ $(node_state) == drain* ]] &&
		[ "$reason" = "tarvel: jobs 999 hold the NMI watchdog off but no longer run here; the NMI watchdog reads 0" ] ||
		echo " not so")"
repair=$(doc_block "$here/../../README.md" Slurm 3 | sed 's/JOBID/999/g; s/NODE/node01/g')
lacks "$repair" 'scontrol update NodeName=node01 State=RESUME' && bail_out "the README's repair steps resume no node: $repair"
in_slurmd sh -ec "$repair" >"$work/repair.out" 2>&1
status=$?
wait_for idle
sleep 5
verdict "the README's repair and resume (exit $status): the node $(node_state), the tunable $(held)" \
	"$([ "$status" = 0 ] && [[ $(node_state) == idle* ]] && [ "$(held)" = 1 ] || echo " $(tr '\n' '|' <"$work/repair.out")")"
rm -f "$work/health-on"
finish
