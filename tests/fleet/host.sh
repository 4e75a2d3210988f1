#!/bin/bash
# SPDX-License-Identifier: MIT
# One simulated host, started by hosts.bash in mount and PID namespaces of
# its own: its own /run, the tools in /usr/local/sbin, its stand-in of
# KIND over the tunable (the library's stand_in), then its sshd.
#   host.sh KIND DIR BIN
set -u
kind=$1 dir=$2 bin=$3
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
stop_unless_private_mounts
must mount -t tmpfs -o mode=755 tmpfs /run
must mkdir -m 755 /run/sshd
must mount -t tmpfs -o mode=755 tmpfs /usr/local/sbin
must cp -R "$bin"/. /usr/local/sbin/
stand_in_file=$dir/nmi_watchdog
stand_in "$kind" '1\n'
exec /usr/sbin/sshd -D -e -f "$dir/sshd_config"
