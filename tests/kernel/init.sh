#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# shellcheck shell=dash # busybox's ash, checked as its near kin
# Init of the test guest: runs tarvel against the kernel's own
# /proc/sys/kernel/nmi_watchdog and reports each case on the second serial
# port, for the host to judge.  Lines:
#   kernel|RELEASE|INITIAL|WRITABLE|MODE|DETECTOR_MISSING
#   case|NAME|KIND|REQUEST|BEFORE|AFTER|EXIT|STDOUT_HEX|STDERR_HEX
#   done
# With tarvel.mode=bench on the kernel's command line it runs tarvel and
# the peers copied into /peers (procps sysctl, dash) instead:
#   peer|TOOL|SCENARIO|REQUEST|BEFORE|AFTER|EXIT
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec 3>/dev/ttyS1

tunable=/proc/sys/kernel/nmi_watchdog
detectors=/proc/sys/kernel/watchdog
hex() { od -An -tx1 "$1" | tr -d ' \n'; }

# run_case NAME KIND REQUEST USER ARGS...
run_case() {
	name=$1 kind=$2 request=$3 user=$4
	shift 4
	before=$(cat $tunable)
	rm -f /tmp/out /tmp/err
	if [ "$user" = nobody ]; then
		: >/tmp/out
		: >/tmp/err
		chown nobody /tmp/out /tmp/err
		su -s /bin/sh nobody -c "exec /bin/tarvel $* >/tmp/out 2>/tmp/err"
	else
		/bin/tarvel "$@" >/tmp/out 2>/tmp/err
	fi
	status=$?
	after=$(cat $tunable)
	echo "case|$name|$kind|$request|$before|$after|$status|$(hex /tmp/out)|$(hex /tmp/err)" >&3
}

# run_peer TOOL SCENARIO REQUEST: TOOL asks the kernel for REQUEST.
run_peer() {
	before=$(cat $tunable)
	case $1 in
	tarvel) /bin/tarvel -nmi "$3" ;;
	sysctl) /peers/sysctl -q -w kernel.nmi_watchdog="$3" ;;
	dash) /peers/dash -c "echo $3 > $tunable" ;;
	esac >/dev/null 2>&1
	status=$?
	echo "peer|$1|$2|$3|$before|$(cat $tunable)|$status" >&3
}

initial=$(cat $tunable)
# Opening for writing sends nothing to the kernel: it only asks whether the
# tunable may be written at all.
writable=0
(: >$tunable) 2>/dev/null && writable=1
missing=0
dmesg | grep -q 'NMI watchdog permanently disabled' && missing=1
echo "kernel|$(uname -r)|$initial|$writable|$(stat -c %a $tunable)|$missing" >&3

other=$((1 - initial))
if grep -q 'tarvel.mode=bench' /proc/cmdline; then
	for tool in tarvel sysctl dash; do
		echo "$initial" >$tunable 2>/dev/null
		run_peer $tool other-value "$(( 1 - $(cat $tunable) ))"
		run_peer $tool two 2
	done
	# With the lockup detectors off, a kernel may take a write of 1 and go
	# on reporting 0; reading the tunable writes the detector's state into
	# it, so this comes last.
	echo 0 >$detectors 2>/dev/null
	for tool in tarvel sysctl dash; do
		echo 0 >$tunable 2>/dev/null
		run_peer $tool detectors-off 1
	done
else
	# The table of cases (tests/kernel/cases), HELD and OTHER filled in.
	held=$initial
	sed -e "s/HELD/$held/g" -e "s/OTHER/$other/g" /cases | grep -v '^#' >/tmp/cases
	while IFS='|' read -r name kind request first user args; do
		case $first in
		reset) echo "$held" >$tunable 2>/dev/null ;;
		detectors-off)
			echo 0 >$detectors 2>/dev/null
			echo 0 >$tunable 2>/dev/null
			;;
		esac
		# shellcheck disable=SC2086 # the arguments, one word each
		run_case "$name" "$kind" "$request" "$user" $args
	done </tmp/cases
fi

echo "done" >&3
sync
poweroff -f
