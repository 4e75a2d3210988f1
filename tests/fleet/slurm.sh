#!/bin/bash
# SPDX-License-Identifier: MIT
# tarvel in a Slurm prolog and epilog (tests/fleet/slurm/), on one node of a
# cluster of this machine's own: munged, slurmctld and slurmd with a
# configuration, key and state made for the run, all in a network namespace
# that has nothing but loopback; slurmd in a mount namespace of its own with
# a stand-in for the tunable and tarvel in /usr/local/sbin.
#   - the draining prolog, tunable writable: the job runs with the watchdog
#     off (0) and the epilog puts it back on (1); the node stays in service;
#   - the draining prolog, tunable read-only: the job does not run and the
#     node is drained with "Prolog error";
#   - the logging prolog, tunable read-only: the job runs with the watchdog
#     still on (1) and the node stays in service.
# Every daemon runs under a timeout and is stopped by its pid at the end.
#
#   tests/fleet/slurm.sh TARVEL          (as root)
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
need_root
need_commands munged munge slurmctld slurmd srun sinfo scontrol unshare nsenter ip timeout
grep -q ' /sys/fs/cgroup ' /proc/self/mountinfo || skip "nothing mounted on /sys/fs/cgroup, which slurmd needs"
# A PID namespace too: whatever the daemons start (slurmstepd, the job)
# ends with this script.  Its own /proc, so that the daemons' pid files
# name what /proc shows.
enter_private_mounts --net --pid "$0" "$@"
must mount -t proc proc /proc
deadline 840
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
must mkdir -p "$work"/{state,spool,bin}
must cp "$tool" "$work/bin/tarvel"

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
Prolog=$work/prolog
Epilog=$here/slurm/epilog
NodeName=node01 NodeAddr=127.0.0.1 CPUs=1 State=UNKNOWN
PartitionName=debug Nodes=node01 Default=YES MaxTime=INFINITE State=UP
CONF
for ((i = 0; i < 50; i++)); do [ -S "$work/munge.socket" ] && break; sleep 0.1; done
[ -S "$work/munge.socket" ] || bail_out "munged did not start: $(cat "$work/munged.out")"

background 600 "$work/slurmctld.out" slurmctld -D -i
# slurmd in a mount namespace of its own: a stand-in over the tunable.
# shellcheck disable=SC2016 # expanded by that shell
TARVEL_OUTER_MOUNTS=$(mount_namespace) background 600 "$work/slurmd.out" unshare --mount --propagation private bash -c '
	. "$1/../lib/harness.bash"
	stand_in_file=$2/nmi_watchdog
	stand_in writable "1\n"
	must mount -t tmpfs -o mode=755 tmpfs /usr/local/sbin
	must cp "$2/bin/tarvel" /usr/local/sbin/
	exec slurmd -D -N node01' - "$here" "$work"

node_state() { sinfo -h -n node01 -o %T 2>/dev/null; }
# wait_for STATE: up to 30 s for the node to reach STATE.
wait_for() {
	local i
	for ((i = 0; i < 150; i++)); do
		[[ $(node_state) == $1* ]] && return 0
		sleep 0.2
	done
	return 1
}
if ! wait_for idle; then
	echo "# the daemons said:"
	tail -n 20 "$work"/slurmctld.log "$work"/slurmd.log "$work"/slurmctld.out "$work"/slurmd.out 2>/dev/null | sed 's/^/# /'
	bail_out "the node never came up ($(node_state))"
fi
slurmd_pid=$(cat "$work/slurmd.pid")
# Its mounts, seen from its own root (which is not / in a chroot).
in_slurmd() { nsenter --target "$slurmd_pid" --mount --root --wd "$@" </dev/null; }
held() { tr -d '\n' <"$work/nmi_watchdog"; }
# set_mode rw|ro: the stand-in in slurmd's namespace remounted so, and
# made sure of.
set_mode() {
	must in_slurmd mount -o "remount,bind,$1" "$tunable"
	has "$(in_slurmd findmnt -n -o OPTIONS --mountpoint "$tunable")" "(^|,)$1(,|\$)" ||
		bail_out "the stand-in in slurmd's namespace is not $1"
	[ "$(in_slurmd stat -c %d:%i "$tunable")" = "$(stat -c %d:%i "$work/nmi_watchdog")" ] ||
		bail_out "slurmd's tunable is not the stand-in"
}

# case NAME PROLOG TUNABLE(rw|ro) WANT_SRUN(ok|fail) WANT_IN_JOB WANT_AFTER WANT_NODE
cases=$(cat <<'CASES'
# name                 prolog        tunable srun job after node
drain-prolog-writable  prolog-drain  rw      ok   0   1     idle
drain-prolog-read-only prolog-drain  ro      fail -   1     drain,Prolog error
log-prolog-read-only   prolog-log    ro      ok   1   1     idle
CASES
)
plan "$(rows "$cases")"
while read -r name prolog mode want_srun want_job want_after want_node; do
	[ -z "$name" ] || [ "${name:0:1}" = "#" ] && continue
	[ "$want_job" = - ] && want_job="" # the job never ran
	must cp "$here/slurm/$prolog" "$work/prolog"
	printf '1\n' >"$work/nmi_watchdog"
	set_mode "$mode"
	timeout 60 srun -N 1 -w node01 cat /proc/sys/kernel/nmi_watchdog </dev/null >"$work/job.out" 2>"$work/job.err"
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
	[ "$(tr -d '\n' <"$work/job.out")" = "$want_job" ] || problems+=" the job saw '$(cat "$work/job.out")', not '$want_job';"
	for ((i = 0; i < 25; i++)); do [ "$(held)" = "$want_after" ] && break; sleep 0.2; done
	[ "$(held)" = "$want_after" ] || problems+=" the tunable holds '$(held)' after the job, not '$want_after';"
	[[ $state == ${want_node%%,*}* ]] || problems+=" node $state, not ${want_node%%,*};"
	[ "$want_node" = "${want_node#*,}" ] || [ "$reason" = "${want_node#*,}" ] || problems+=" reason '$reason';"
	verdict "$name: srun exit $status, job saw '$(tr -d '\n' <"$work/job.out")', node $state${reason:+ ($reason)}" "$problems"
	scontrol update nodename=node01 state=resume </dev/null 2>/dev/null
	wait_for idle
done <<<"$cases"
finish
