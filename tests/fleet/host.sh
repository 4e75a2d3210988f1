#!/bin/bash
# SPDX-License-Identifier: MIT
# One simulated host, started by hosts.bash in mount and PID namespaces of
# its own: its own /run, the tools in /usr/local/sbin, the accounts and sudo
# policy in POLICY over the machine's, its stand-in of KIND over the tunable
# (the library's stand_in), then its sshd.
#   host.sh KIND DIR BIN POLICY
set -u
kind=$1 dir=$2 bin=$3 policy=$4
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
stop_unless_private_mounts
mount_tmpfs /run
must mkdir -m 755 /run/sshd
must mkdir -m 1777 /run/tmp
# sshd reads the keys as the user who logs in, who cannot enter the
# test's folder.
must install -m 644 "$dir/../ssh/authorized_keys" /run/authorized_keys
mount_tmpfs /usr/local/sbin
must cp -R "$bin"/. /usr/local/sbin/
bind_policy "$policy"
stand_in_file=$dir/nmi_watchdog
stand_in "$kind" '1\n'
exec /usr/sbin/sshd -D -e -f "$dir/sshd_config"
