#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# Init of the test guest: runs tarvel against the kernel's own
# /proc/sys/kernel/nmi_watchdog and reports each case on the second serial
# port, for the host to judge.  Lines:
#   kernel|RELEASE|INITIAL|WRITABLE|MODE|DETECTOR_MISSING
#   case|NAME|KIND|REQUEST|BEFORE|AFTER|EXIT|STDOUT_HEX|STDERR_HEX
#   done
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec 3>/dev/ttyS1

tunable=/proc/sys/kernel/nmi_watchdog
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

initial=$(cat $tunable)
# Opening for writing sends nothing to the kernel: it only asks whether the
# tunable may be written at all.
writable=0
(: >$tunable) 2>/dev/null && writable=1
missing=0
dmesg | grep -q 'NMI watchdog permanently disabled' && missing=1
echo "kernel|$(uname -r)|$initial|$writable|$(stat -c %a $tunable)|$missing" >&3

held=$initial
other=$((1 - initial))
run_case held-value held "$held" -nmi "$held"
run_case held-value-upper held "$held" -NMI "$held"
run_case other-value other "$other" -nmi "$other"
run_case two other 2 -nmi 2
run_case second-pair-held held "$held" -nmi "$other" -nmi "$held"
run_case second-pair-other other "$other" -NMI "$held" -nmi "$other"
run_case no-arguments malformed -
run_case option-alone malformed - -nmi
run_case value-three malformed - -nmi 3
run_case wrong-case malformed - -Nmi "$other"
run_case bad-second-pair malformed - -nmi "$other" -nmi 9
run_case overflow malformed - -nmi 4294967296
run_case unprivileged-held unprivileged "$held" nobody -nmi "$held"
run_case unprivileged-other unprivileged "$other" nobody -nmi "$other"

echo done >&3
sync
poweroff -f
