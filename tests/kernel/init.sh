#!/bin/busybox sh
# SPDX-License-Identifier: MIT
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

# run_case NAME KIND REQUEST [nobody] -- ARGS...
run_case() {
	name=$1 kind=$2 request=$3
	shift 3
	user=root
	[ "$1" = nobody ] && user=nobody && shift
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
	held=$initial
	run_case held-value held "$held" -nmi "$held"
	run_case held-value-upper held "$held" -NMI "$held"
	run_case other-value other "$other" -nmi "$other"
	run_case back-again other "$held" -nmi "$held"
	run_case two other 2 -nmi 2
	run_case second-pair-held other "$held" -nmi "$other" -nmi "$held"
	run_case second-pair-other other "$other" -NMI "$held" -nmi "$other"
	echo "$held" >$tunable 2>/dev/null
	run_case no-arguments malformed -
	run_case option-alone malformed - -nmi
	run_case value-three malformed - -nmi 3
	run_case wrong-case malformed - -Nmi "$other"
	run_case bad-first-pair malformed - -nmi 9 -nmi "$other"
	run_case bad-second-pair malformed - -nmi "$other" -nmi 9
	run_case overflow malformed - -nmi 4294967296
	run_case unprivileged-held unprivileged "$held" nobody -nmi "$held"
	run_case unprivileged-other unprivileged "$other" nobody -nmi "$other"
	# Last, as above: the detectors off, then ask for 1.
	echo 0 >$detectors 2>/dev/null
	echo 0 >$tunable 2>/dev/null
	run_case detectors-off other 1 -nmi 1
fi

echo done >&3
sync
poweroff -f
