# shellcheck shell=bash disable=SC2154 # here, work and tunable: the test and the library set them
# SPDX-License-Identifier: MIT
# A cluster of this machine's own for the Slurm tests, sourced by them
# after the harness with the test's own arguments (TARVEL, then the folder
# of the Slurm scripts as the build lays them out, with records.sh): munged,
# slurmctld and slurmd with a configuration, key and state made for the
# run, all in network and PID namespaces that have nothing but loopback;
# slurmd in a mount namespace of its own with a stand-in for the tunable,
# its own /run, and in /usr/local/sbin a logger that writes to the test's
# folder and a tarvel that runs the one under test.  slurm.conf takes the
# README's lines, with the scripts of this tree, and $prolog_flags, where
# the test sets it, in place of the README's PrologFlags line.  It leaves
# the node idle, and helpers to reach it: in_slurmd, stand_in_slurmd,
# node_state, in_state, wait_for, held, holds, settled; and batch jobs
# that wait to be let go: overlapping, noted, job_done, requeued_held;
# and prolog_error_repaired.
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
scripts=$(realpath -e "${2:-}") || bail_out "no folder of the Slurm scripts at '${2:-}'"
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
must mkdir "$work/control"
tarvel_stand_in "$work/bin/tarvel" "$work/tarvel" "$work/control"
# The health check, once a case turns it on, with the configuration that
# slurmd does not hand it; each of its lines is noted in health.log too.
# Before, it finds the node ok.
health_status "$shipped_records" ok
cat >"$work/bin/health" <<HEALTH
#!/bin/sh
[ -e $work/health-on ] || exit $verdict_status
said=\$(SLURM_CONF=$work/slurm.conf $scripts/slurm-health)
status=\$?
printf '%s\n' "\$said" >>$work/health.log
printf '%s\n' "\$said"
exit \$status
HEALTH
must chmod 755 "$work/bin/health"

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
NodeName=node01 NodeAddr=127.0.0.1 CPUs=1 State=UNKNOWN Features=nmioff
PartitionName=debug Nodes=node01 Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:2
PartitionName=perf Nodes=node01 MaxTime=INFINITE State=UP OverSubscribe=FORCE:2
PartitionName=batch Nodes=node01 MaxTime=INFINITE State=UP OverSubscribe=FORCE:2
CONF
# Nothing here tracks or binds tasks through cgroups.  slurmd 23.02 and
# later can leave them alone, and must where the kernel keeps cgroup v1
# hierarchies beside a machine's unified one (Slurm 26.05 stops at "Hybrid
# mode is not supported"); Slurm 22.05 knows no such setting.
slurm_major=$(slurmd -V | awk '{ print $2 }')
slurm_major=${slurm_major%%.*}
case $slurm_major in
'' | *[!0-9]*) bail_out "cannot tell slurmd's version: $(slurmd -V 2>&1)" ;;
esac
[ "$slurm_major" -lt 23 ] || echo 'CgroupPlugin=disabled' >"$work/cgroup.conf"
# The README's slurm.conf lines, with the scripts of this tree in place of
# the installed ones.
conf_lines=$(doc_block "$here/../../README.md" Slurm 1)
if lacks "$conf_lines" '^Prolog=/usr/libexec/tarvel/slurm-prolog$' || lacks "$conf_lines" '^Epilog=/usr/libexec/tarvel/slurm-epilog$'; then
	bail_out "the README's Slurm section shows no Prolog= and Epilog= lines: $conf_lines"
fi
conf_lines=${conf_lines//\/usr\/libexec\/tarvel\//$scripts/}
if [ -n "${prolog_flags:-}" ]; then
	has "$conf_lines" '^PrologFlags=' || bail_out "the README's Slurm section shows no PrologFlags= line: $conf_lines"
	# shellcheck disable=SC2001 # the whole line, wherever it ends
	conf_lines=$(sed "s/^PrologFlags=.*/PrologFlags=$prolog_flags/" <<<"$conf_lines")
fi
echo "$conf_lines" >>"$SLURM_CONF"
wait_until 5 test -S "$work/munge.socket" || bail_out "munged did not start: $(cat "$work/munged.out")"

background 600 "$work/slurmctld.out" slurmctld -D -i
# slurmd in a mount namespace of its own: a stand-in over the tunable, its
# own /run (where the prolog keeps its records), tarvel and a logger.
logger_stand_in "$work/bin/logger" "$work/logger.log"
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
# requeued_held JOB: whether Slurm holds JOB, pending, after its launch failed.
requeued_held() { [[ $(squeue -h -j "$1" -o '%T %r' 2>/dev/null) == PENDING*held* ]]; }
# prolog_error_repaired TAG: a batch job whose prolog fails, the watchdog
# staying on (the stand-in read-only): the node drained for a "Prolog
# error" and the job requeued held; then, the cause mended (the stand-in
# writable), the README's lines after a Prolog error, and the job run.
# Sets $refused (the job), $refused_reason (the node's reason and the
# job's) and $repair_status (the lines' exit; their output in repair.out).
# shellcheck disable=SC2034 # the test reads what it sets
prolog_error_repaired() {
	stand_in_slurmd read-only '1\n'
	: >"$work/logger.log"
	refused=$(sbatch --parsable -p debug -o /dev/null --wrap "cat $tunable >$work/jobs/saw.$1" </dev/null 2>"$work/sbatch.err") ||
		bail_out "sbatch: $(cat "$work/sbatch.err")"
	wait_for drain || bail_out "no drain after the prolog failed: $(node_state)"
	wait_until 30 requeued_held "$refused" || bail_out "job $refused not requeued held: $(squeue -h -j "$refused" -o '%T %r' 2>&1)"
	refused_reason="$(sinfo -h -n node01 -o %E), job $refused $(squeue -h -j "$refused" -o '%r' 2>&1)"
	stand_in_slurmd writable '1\n'
	# Slurm kills a job launched again within a second or so of its last
	# launch's end ("Job credential revoked"); an administrator takes longer.
	sleep 2
	local lines
	lines=$(doc_item_block "$here/../../README.md" "After a drain" "Prolog error" | sed "s/JOBID/$refused/g; s/NODE/node01/g")
	has "$lines" "scontrol release $refused" || bail_out "the README's lines after a Prolog error release no job: $lines"
	sh -e <<<"$lines" >"$work/repair.out" 2>&1
	repair_status=$?
	job_done "$refused" || bail_out "job $refused did not run after the README's lines: $(squeue -h -j "$refused" -o '%T %r %S %V' 2>&1; date +%FT%T)"
	wait_until 5 holds 1
}
