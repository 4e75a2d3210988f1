#!/bin/bash
# SPDX-License-Identifier: MIT
# One simulated host, inside its own mount namespace: its own /run, the
# tools in /usr/local/sbin, its stand-in over the tunable, then its sshd.
#   host.sh KIND DIR BIN
set -u
kind=$1 dir=$2 bin=$3
tunable=/proc/sys/kernel/nmi_watchdog
. "$(dirname "$(realpath "$0")")/../functions.sh"
mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd || exit 1
mount -t tmpfs -o mode=755 tmpfs /usr/local/sbin && cp "$bin"/* /usr/local/sbin/ || exit 1
case $kind in
good | keptold) bind_over "$dir/nmi_watchdog" "$tunable" ;;
readonly)
	bind_over "$dir/nmi_watchdog" "$tunable"
	mount -o remount,bind,ro "$tunable" || exit 1
	;;
missing) mount -t tmpfs -o ro tmpfs /proc/sys/kernel || exit 1 ;;
esac
exec /usr/sbin/sshd -D -e -f "$dir/sshd_config"
