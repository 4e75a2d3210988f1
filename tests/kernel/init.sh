#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# shellcheck shell=dash # busybox's ash, checked as its near kin
# Init of the test guest: runs tarvel against the kernel's own
# /proc/sys/kernel/nmi_watchdog and reports each case on the second serial
# port (tarvel.report= on the kernel's command line: ttyS1, or the console
# where the board has one port), for the host to judge.  Every line begins
# with the tag tarvel.tag= gives, then:
#   kernel|RELEASE|INITIAL|WRITABLE|MODE|DETECTOR_MISSING
#   log|DISABLED|HOLDS (the kernel's log says "Perf NMI watchdog
#     permanently disabled"; "NMI watchdog: Enabled. Permanently consumes
#     one hw-PMU counter.": 1, else 0)
#   pmu|COUNTERS (as many as the kernel found at boot; 0 for none)
#   write|VALUE|STAGE|ERRNO|AFTER   (a plain write of 0, 1 and 2, before
#     the cases: the write probe's line, and what the tunable then reads)
#   case|NAME|CLASS|REQUEST|BEFORE|AFTER|EXIT|STDOUT_HEX|STDERR_HEX
#   counts|STEP|USER|EXIT|STDOUT_HEX|STDERR_HEX
#   counters|STEP|REQUEST|EXIT|AFTER|CPUMASK|N|CPU|FULL|ERROR|GROUP
#   script|STEP|EXIT|AFTER|RECORDS|OUTPUT_HEX
#   done
# The counts lines are tarvel-counters' runs: after the cases, as root and
# as nobody with perf_event_paranoid at 2, and as nobody at 3 (steps
# paranoid-2 and paranoid-3); then where the guest has the counter probe and
# counters, after each step of /counter-steps, as root, beside the probe's
# counters lines for both CPUs.  The script lines are the steps of
# /script-steps: the Slurm scripts and tarvel-metrics as installed (where
# /installed says), after the cases and the permission round, with the lockup
# detectors back on and the held value written back.  With
# tarvel.mode=bench on the kernel's command line it runs tarvel and the
# peers copied into /peers (procps sysctl, dash) instead, through the
# scenarios of /bench-scenarios (bench/scenarios), and counts the counters
# free on CPU 0 before and after each (- where it cannot):
#   peer|TOOL|SCENARIO|REQUEST|BEFORE|AFTER|EXIT|FREE_BEFORE|FREE_AFTER
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# argument NAME: the value of tarvel.NAME= on the kernel's command line.
argument() { sed -n "s/.*tarvel\\.$1=\\([^ ]*\\).*/\\1/p" /proc/cmdline; }
port=$(argument report)
exec 3>"/dev/${port:-ttyS1}"
# report LINE: a line of the report, after the tag the host looks for.
tag=$(argument tag)
report() { echo "$tag$1" >&3; }

tunable=/proc/sys/kernel/nmi_watchdog
detectors=/proc/sys/kernel/watchdog
cpumask=/proc/sys/kernel/watchdog_cpumask
paranoid=/proc/sys/kernel/perf_event_paranoid
hex() { od -An -tx1 "$1" | tr -d ' \n'; }
# rows_in FILE: its rows, without blank and "#" lines, as the host's
# library reads a table.
rows_in() { grep -vE '^[[:space:]]*(#|$)' "$1"; }

# run_as USER COMMAND: COMMAND (a line for the shell) as USER (root or
# nobody), its output in /tmp/out and /tmp/err; returns its status.
run_as() {
	rm -f /tmp/out /tmp/err
	: >/tmp/out
	: >/tmp/err
	if [ "$1" = nobody ]; then
		chown nobody /tmp/out /tmp/err
		su -s /bin/sh nobody -c "exec $2 >/tmp/out 2>/tmp/err"
	else
		sh -c "exec $2 >/tmp/out 2>/tmp/err"
	fi
}

# run_case NAME CLASS REQUEST USER ARGS...
run_case() {
	name=$1 class=$2 request=$3 user=$4
	shift 4
	before=$(cat $tunable)
	run_as "$user" "/bin/tarvel $*"
	status=$?
	after=$(cat $tunable)
	report "case|$name|$class|$request|$before|$after|$status|$(hex /tmp/out)|$(hex /tmp/err)"
}

# run_counters STEP USER: tarvel-counters as USER.
run_counters() {
	run_as "$2" /bin/tarvel-counters
	report "counts|$1|$2|$?|$(hex /tmp/out)|$(hex /tmp/err)"
}

# permission_round: tarvel-counters where perf_event_paranoid lets users
# count in user space, and where it lets nobody but root count.
permission_round() {
	held_paranoid=$(cat $paranoid)
	for run in 2:root 2:nobody 3:nobody; do
		echo "${run%:*}" >$paranoid
		run_counters "paranoid-${run%:*}" "${run#*:}"
	done
	echo "$held_paranoid" >$paranoid
}

# run_peer TOOL SCENARIO REQUEST: TOOL asks the kernel for REQUEST.
run_peer() {
	before=$(cat $tunable)
	free_before=$(free_counters)
	case $1 in
	tarvel) /bin/tarvel -nmi "$3" ;;
	sysctl) /peers/sysctl -q -w kernel.nmi_watchdog="$3" ;;
	dash) /peers/dash -c "echo $3 > $tunable" ;;
	esac </dev/null >/dev/null 2>&1
	status=$?
	report "peer|$1|$2|$3|$before|$(cat $tunable)|$status|$free_before|$(free_counters)"
}

# set_up_run HOW VALUE: before a run, the tunable written VALUE (HOW
# reset, or booted for the bench round's value as booted), or the lockup
# detectors and the tunable off (detectors-off); else left as it is.
set_up_run() {
	case $1 in
	reset | booted) echo "$2" >$tunable 2>/dev/null ;;
	detectors-off)
		echo 0 >$detectors 2>/dev/null
		echo 0 >$tunable 2>/dev/null
		;;
	esac
}

# bench_round: tarvel and the peers through the scenarios, a round at a
# time, each tool the round's rows in turn.
bench_round() {
	rows_in /bench-scenarios >/tmp/scenarios
	for round in $(cut -d '|' -f 1 /tmp/scenarios | uniq); do
		for tool in tarvel sysctl dash; do
			while IFS='|' read -r in_round scenario before request _; do
				[ "$in_round" = "$round" ] || continue
				set_up_run "$before" "$initial"
				[ "$request" != other ] || request=$((1 - $(cat $tunable)))
				run_peer "$tool" "$scenario" "$request"
			done </tmp/scenarios
		done
	done
}

# free_counters: how many of the counters perf gets on CPU 0, or -.
free_counters() {
	if [ -n "$probe" ]; then
		/bin/counter_probe "$pmu" 0 | cut -d'|' -f2
	else
		echo -
	fi
}

# counter_step NAME REQUEST: tarvel asks for REQUEST, then the probe counts.
counter_step() {
	/bin/tarvel -nmi "$2" >/dev/null 2>&1
	status=$?
	after=$(cat $tunable)
	mask=$(cat $cpumask 2>/dev/null)
	/bin/counter_probe "$pmu" 0 1 >/tmp/counted 2>&1
	while read -r counted; do
		report "counters|$1|$2|$status|$after|$mask|$pmu|$counted"
	done </tmp/counted
	run_counters "$1" root
}

# script_step NAME BOOT COMMAND...: a step of the script round, with
# tarvel@BOOT enabled as systemctl enables it (its link).
script_step() {
	name=$1 wants=/etc/systemd/system/sysinit.target.wants
	rm -f "$wants"/tarvel@*
	ln -s /usr/local/lib/systemd/system/tarvel@.service "$wants/tarvel@$2.service"
	shift 2
	status=-
	case $1 in
	reset)
		rm -rf /run/tarvel
		echo "$held" >$tunable 2>/dev/null
		: >/tmp/out
		;;
	prolog | epilog)
		SLURM_JOB_ID=$2 SLURM_JOB_PARTITION=batch "$scripts/slurm-$1" </dev/null >/tmp/out 2>&1
		status=$?
		;;
	health)
		env -u SLURMD_NODENAME "$scripts/slurm-health" </dev/null >/tmp/out 2>&1
		status=$?
		;;
	metrics)
		"$metrics" </dev/null >/tmp/out 2>&1
		status=$?
		;;
	off)
		tarvel -nmi 0 </dev/null >/tmp/out 2>&1
		status=$?
		;;
	left)
		mkdir -p /run/tarvel && chmod 700 /run/tarvel
		echo "$3" >/run/tarvel/saved
		[ "$2" = - ] || : >"/run/tarvel/job.$2"
		tarvel -nmi 0 </dev/null >/tmp/out 2>&1
		;;
	esac
	report "script|$name|$status|$(cat $tunable)|$(records)|$(hex /tmp/out)"
}

# records: the Slurm records, each NAME=CONTENT, apart by blanks.
records() {
	for record in /run/tarvel/*; do
		[ -e "$record" ] && printf '%s=%s ' "${record##*/}" "$(cat "$record")"
	done
}

script_round() {
	# Where the installed tree has them.
	metrics=$(sed -n 's/^metrics=//p' /installed) scripts=$(sed -n 's/^scripts=//p' /installed)
	mkdir -p /run /etc/systemd/system/sysinit.target.wants
	echo 1 >$detectors 2>/dev/null
	rows_in /script-steps >/tmp/script-steps
	while IFS='|' read -r name boot command _; do
		# shellcheck disable=SC2086 # the command's words
		script_step "$name" "$boot" $command
	done </tmp/script-steps
	rm -rf /run/tarvel
	echo "$held" >$tunable 2>/dev/null
}

counter_round() {
	rows_in /counter-steps >/tmp/steps
	while IFS='|' read -r name first request; do
		case $first in
		detectors-on)
			echo 0-1 >$cpumask 2>/dev/null
			echo 1 >$detectors 2>/dev/null
			;;
		cpu0-only) echo 0 >$cpumask 2>/dev/null ;;
		detectors-off)
			echo 0-1 >$cpumask 2>/dev/null
			echo 0 >$detectors 2>/dev/null
			;;
		esac
		counter_step "$name" "$request"
	done </tmp/steps
}

initial=$(cat $tunable)
# Opening for writing sends nothing to the kernel: it only asks whether the
# tunable may be written at all.
writable=0
(: >$tunable) 2>/dev/null && writable=1
missing=0
dmesg | grep -q 'NMI watchdog permanently disabled' && missing=1
report "kernel|$(uname -r)|$initial|$writable|$(stat -c %a $tunable)|$missing"
# The perf detector's own word that it holds a counter.
holds=0
dmesg | grep -q 'NMI watchdog: Enabled. Permanently consumes one hw-PMU counter' && holds=1
report "log|$missing|$holds"
# "hw perfevents: enabled with armv8_pmuv3 PMU driver, 7 (0,8000003f)
# counters available": what the hardware has, not what is free now.
pmu=$(dmesg | sed -n 's/.* \([0-9][0-9]*\) \(([^)]*) \)\{0,1\}counters available.*/\1/p' | head -n 1)
report "pmu|${pmu:=0}"
probe=
[ -x /bin/counter_probe ] && [ "$pmu" -gt 0 ] && probe=1

# What the kernel answers a plain write, which tarvel does not say: each
# value from the held one, which is then written back.
for value in 0 1 2; do
	echo "$initial" >$tunable 2>/dev/null
	report "write|$(/bin/write_probe $tunable "$value")|$(cat $tunable)"
done
echo "$initial" >$tunable 2>/dev/null

other=$((1 - initial))
if grep -q 'tarvel.mode=bench' /proc/cmdline; then
	bench_round
else
	# The table of cases (tests/kernel/cases), HELD and OTHER filled in.
	held=$initial
	sed -e "s/HELD/$held/g" -e "s/OTHER/$other/g" /cases | rows_in - >/tmp/cases
	while IFS="|" read -r name class request first user args; do
		set_up_run "$first" "$held"
		# shellcheck disable=SC2086 # the arguments, one word each
		run_case "$name" "$class" "$request" "$user" $args
	done </tmp/cases
	permission_round
	script_round
	[ -n "$probe" ] && counter_round
fi

report "done"
sync
# QEMU runs with -no-reboot: a reboot ends it on every kernel, while a
# power-off needs ACPI and PCI on x86.
reboot -f
