#!/bin/bash
# SPDX-License-Identifier: MIT
# The node of the Slurm test, in the mount namespace that slurm.sh makes
# for slurmd (it enters it again with nsenter for the second form):
#   slurmd-node.sh start WORK: a stand-in over the tunable holding 1
#     (backed by WORK/nmi_watchdog), an empty /run (where the prolog keeps
#     its records) and /etc/systemd/system (where it looks for tarvel@N),
#     WORK/default over /etc/default, tarvel and a logger (from WORK/bin)
#     in /usr/local/sbin; then it becomes slurmd;
#   slurmd-node.sh stand-in WORK OLD_KIND KIND VALUE: the stand-in of
#     OLD_KIND there (made by an earlier run) replaced by one of KIND.
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
work=${2:?the work folder of the Slurm test}
stand_in_file=$work/nmi_watchdog stand_in_target=$tunable
case ${1:-} in
start)
	stand_in writable '1\n'
	mount_empty /etc/systemd/system
	mount_tmpfs /run
	mount_tmpfs /usr/local/sbin
	bind_over "$work/default" /etc/default
	must cp "$work/bin/tarvel" "$work/bin/logger" /usr/local/sbin/
	handed_off
	exec slurmd -D -N node01
	;;
stand-in)
	stand_in_adopt "$3"
	stand_in "$4" "$5"
	handed_off
	;;
*) bail_out "usage: slurmd-node.sh start|stand-in WORK ..." ;;
esac
