#!/bin/bash
# SPDX-License-Identifier: MIT
# The built binary against a real Linux kernel: boots the kernel asked for,
# a row of tests/kernel/kernels, under QEMU (software emulation, two CPUs) with a
# small initramfs holding busybox, tarvel and its libraries, lets init.sh
# run the cases against the kernel's own tunable, and judges the reports
# here by what that kernel then reports and by its row of the table of
# releases.  In every guest the installed Slurm scripts and tarvel-metrics
# run the steps of script-steps, judged by whether that row says the
# watchdog can be switched.  On arm64, whose emulation has
# performance counters, it also runs the counter round (counter-steps) and
# judges whether the counters perf gets follow what tarvel reported.  Exits
# 77 (skipped) where QEMU, busybox, cpio, the kernel image, the mirror, the
# build tools or the arm64 build are absent.
#
#   tests/kernel/run.sh KERNEL BUILD CACHE
#     KERNEL: a name of the table tests/kernel/kernels; BUILD: the build
#     tree, whose folder for the kernel's architecture holds the tools
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
. "$here/guest.bash"
. "$here/../lib/alerts.bash"
cache=${3:?the kernel cache folder}
deadline
must mkdir -p "$cache"
cache=$(realpath "$cache")
kernel_row "${1:-}"
guest_programs "${2:-}"
need_commands cpio promtool
guest_tools "$cache"
kernel_fetch "$cache"

make_work
make_initramfs "$work"
echo "# booting $kernel_about under QEMU (TCG, $kernel_arch)"
started=$SECONDS
boot_guest "$work" "$kernel_image" "$kernel_append"
echo "# the guest ran for $((SECONDS - started)) s"
cases=$(cat "$here/cases")
plan $(($(rows "$cases") + 1))

# in_mask CPU LIST: whether CPU is in a CPU list such as 0-1 or 0,2-3.
in_mask() {
	local part
	for part in ${2//,/ }; do
		[ "$1" -ge "${part%-*}" ] && [ "$1" -le "${part#*-}" ] && return 0
	done
	return 1
}

# held_on CPU AFTER MASK: how many counters the watchdog holds on CPU (1 or
# 0) where the kernel reports AFTER and watches MASK: one where this
# kernel's detector is the perf one, it is on, and it watches CPU.
held_on() {
	if [ "$kernel_detector" = perf ] && [ "$2" = 1 ] && in_mask "$1" "$3"; then
		echo 1
	else
		echo 0
	fi
}

# judge_status REQUEST STATUS AFTER: what tarvel promises: exit 0 only
# where the kernel now reports the value asked for, and exit 1 otherwise,
# unless the tunable cannot be opened for writing at all (then always 1).
judge_status() {
	if [ "$2" = 0 ]; then
		[ "$3" = "$1" ] || echo " exit 0, though the kernel reports $3;"
		[ "$writable" = 1 ] || echo " exit 0 on a tunable that cannot be written;"
	elif [ "$2" = 1 ]; then
		[ "$3" != "$1" ] || [ "$writable" = 0 ] || echo " exit 1, though the kernel reports $1;"
	else
		echo " exit $2;"
	fi
}

# from_hex HEX: the bytes that od wrote as HEX in the guest.
from_hex() {
	local escaped=""
	while [ -n "$1" ]; do
		escaped+="\\x${1:0:2}"
		set -- "${1:2}"
	done
	printf '%b' "$escaped"
}

# counts_of STEP USER: tarvel-counters' run of STEP as USER, as
# $counts_status, $counts_out and $counts_err (decoded); a problem where
# the guest reported none.
counts_of() {
	local out="" err=""
	counts_status=none
	IFS='|' read -r _ _ _ counts_status out err < <(grep "^counts|$1|$2|" "$work/report") ||
		problems+=" no report of tarvel-counters as $2 at $1;"
	counts_out=$(from_hex "$out") counts_err=$(from_hex "$err")
}

# named_lines NAME...: the lines of tarvel-counters' output (standard
# input) that NAME, each NAME's in turn.
named_lines() {
	local output name
	output=$(cat)
	for name; do
		grep "^$name: " <<<"$output"
	done
}

# counted_on CPU COLUMN: tarvel-counters' count of COLUMN (2: cycles, 3:
# branch-instructions) on CPU, from its line naming CPU in $counts_out.
counted_on() {
	local line
	while read -r line; do
		[[ $line =~ ^CPUs\ ([0-9,-]+)\ \([^\)]*\),\ cycles\ ([0-9]+\+?),\ branch-instructions\ ([0-9]+\+?|-)$ ]] || continue
		in_mask "$1" "${BASH_REMATCH[1]}" && echo "${BASH_REMATCH[$2]}" && return
	done <<<"$counts_out"
}

# judge_permissions: tarvel-counters as root and as a user where
# perf_event_paranoid lets users count in user space (2), and where it
# lets none but root (3, as Debian's kernels take it): the same output as
# root's, then a refusal that says why.
judge_permissions() {
	local root_out root_err root_status cpu problems line
	plan 3
	problems=""
	counts_of paranoid-2 root
	root_out=$counts_out root_err=$counts_err root_status=$counts_status
	if [ "$counters" -gt 0 ]; then
		want "exit" "$counts_status" 0
		want "stderr" "$counts_err" ""
		for cpu in 0 1; do
			[ -n "$(counted_on "$cpu" 2)" ] || problems+=" no line for CPU $cpu;"
		done
	else
		want "exit" "$counts_status" 1
		[[ $counts_err == "tarvel-counters: no hardware counters: "* ]] || problems+=" stderr '$counts_err';"
	fi
	[[ $counts_out == "nmi_watchdog: "*$'\n'"watchdog_cpumask: "* ]] || problems+=" stdout '$counts_out';"
	echo "# tarvel-counters: $kernel_name, as root: exit $counts_status, its output:"
	while IFS= read -r line; do echo "#   $line"; done <<<"$counts_out${counts_err:+$'\n'$counts_err}"
	verdict "$kernel_name: tarvel-counters as root (paranoid 2): $([ "$counters" -gt 0 ] && echo "counts" || echo "no hardware counters")" "$problems"
	problems=""
	counts_of paranoid-2 nobody
	want "exit" "$counts_status" "$root_status"
	want "stdout" "$counts_out" "$root_out"
	want "stderr" "$counts_err" "$root_err"
	verdict "$kernel_name: tarvel-counters as nobody (paranoid 2): as root" "$problems"
	problems=""
	counts_of paranoid-3 nobody
	want "exit" "$counts_status" 1
	want "stdout" "$counts_out" "$(named_lines nmi_watchdog watchdog_cpumask <<<"$root_out")"
	want "stderr" "$counts_err" "tarvel-counters: not permitted: kernel.perf_event_paranoid is 3; counting takes 2 or less, or root"
	verdict "$kernel_name: tarvel-counters as nobody (paranoid 3): not permitted" "$problems"
}

# judge_counts STEP REQUEST AFTER MASK N: tarvel-counters after the step,
# beside the probe: on each CPU one cycle event fewer than N where a perf
# detector holds a counter, and the branch instructions it counts the
# same after every step (the detector's event takes the cycle counter).
judge_counts() {
	local cpu holds cycles general problems="" summary=""
	counts_of "$1" root
	want "exit" "$counts_status" 0
	want "stderr" "$counts_err" ""
	want "the tunable's line" "$(named_lines nmi_watchdog <<<"$counts_out")" "nmi_watchdog: $3 (mode $(printf '%04o' "$((8#$mode))"))"
	want "the watched CPUs' line" "$(named_lines watchdog_cpumask <<<"$counts_out")" "watchdog_cpumask: $4"
	for cpu in 0 1; do
		holds=$(held_on "$cpu" "$3" "$4")
		cycles=$(counted_on "$cpu" 2) general=$(counted_on "$cpu" 3)
		want "cycles on CPU $cpu" "$cycles" $(($5 - holds))
		want "branch instructions on CPU $cpu" "$general" "${first_general[$cpu]:=$general}"
		summary+=" CPU $cpu: $cycles cycles, $general branch instructions;"
	done
	echo "# tarvel-counters: $kernel_name, $1: tarvel -nmi $2, reports $3, watched CPUs $4;$summary"
	verdict "$kernel_name: $1: tarvel-counters counts as the probe" "$problems"
}

# judge_counters: after each step of the counter round, on each CPU, perf
# must get every counter but the one a perf detector holds where it runs:
# where the kernel reports the watchdog on and watches that CPU.
judge_counters() {
	local steps step request status after mask n cpu full error group holds want_group problems
	local -a first_general=()
	steps=$(cat "$here/counter-steps")
	plan $((1 + 3 * $(rows "$steps")))
	verdict "$kernel_name: the kernel found performance counters at boot ($counters)" "$([ "${counters:-0}" -gt 0 ] || echo " none")"
	while IFS='|' read -r _ step request status after mask n cpu full error group; do
		holds=$(held_on "$cpu" "$after" "$mask")
		want_group=full
		[ "$holds" = 0 ] || want_group=error
		problems=$(judge_status "$request" "$status" "$after")
		[ "$full" = $((n - holds)) ] || problems+=" $full count fully;"
		want "events that cannot get a counter" "$error" "$holds"
		want "a group of $n:" "$group" "$want_group"
		echo "# counters: $kernel_name, $step: tarvel -nmi $request exit $status, reports $after, watched CPUs $mask;" \
			"CPU $cpu: $full of $n pinned events count fully, $error cannot get a counter, a group of $n: $group"
		verdict "$kernel_name: $step, CPU $cpu: $((n - holds)) of $n events count" "$problems"
		[ "$cpu" != 1 ] || judge_counts "$step" "$request" "$after" "$mask" "$n"
	done < <(grep '^counters|' "$work/report")
}

# errno_name N: errno N as a reader of errno.h knows it (524 is the
# kernel's own ENOTSUPP, which no C library names).
errno_name() {
	case $1 in
	13) echo "errno 13 (EACCES)" ;;
	22) echo "errno 22 (EINVAL)" ;;
	524) echo "errno 524 (ENOTSUPP)" ;;
	*) echo "errno $1" ;;
	esac
}

# wanted_write VALUE: what a plain write of VALUE must meet, as
# STAGE|ERRNO|AFTER: the kernel's row of the table of releases, where
# "taken" leaves VALUE and a refusal the held value.
wanted_write() {
	local writes wanted
	IFS=, read -ra writes <<<"$kernel_writes"
	wanted=${writes[$1]:-none}
	case $wanted in
	taken) echo "taken|0|$1" ;;
	*) echo "${wanted% *}|${wanted#* }|$initial" ;;
	esac
}

# release_number X.Y: X.Y as one number that orders releases.
release_number() {
	local major=${1%%.*} rest=${1#*.}
	echo $((major * 1000 + ${rest%%[!0-9]*}))
}

# in_releases RELEASE RANGE: whether the kernel RELEASE (uname -r) is of
# RANGE, as the table of releases writes one.
in_releases() {
	local at
	at=$(release_number "$1")
	case $2 in
	any) return 0 ;;
	"up to "*) [ "$at" -le "$(release_number "${2#up to }")" ] ;;
	*" and later") [ "$at" -ge "$(release_number "${2% and later}")" ] ;;
	*" to "*) [ "$at" -ge "$(release_number "${2% to *}")" ] && [ "$at" -le "$(release_number "${2#* to }")" ] ;;
	*) bail_out "$kernel_releases: no range '$2'" ;;
	esac
}

# log_says: what the kernel's log says of its detector, as the table of
# releases writes it: disabled, holds (a counter), or -.
log_says() {
	local disabled holds
	IFS='|' read -r _ disabled holds < <(grep '^log|' "$work/report")
	if [ "$disabled" = 1 ]; then
		echo disabled
	elif [ "$holds" = 1 ]; then
		echo holds
	else
		echo -
	fi
}

# judge_release: the kernel shows its row of the table of releases: its
# release in the row's, the mode, tarvel's exits for 0, 1 and 2, and the
# kernel's log line (the writes are judged by judge_writes).
judge_release() {
	local problems="" exits
	plan 1
	in_releases "$release" "$kernel_releases_range" || problems+=" release $release is not of '$kernel_releases_range';"
	want "mode" "$mode" "$kernel_mode"
	exits=${case_exit[held-value]:-none},${case_exit[other-value]:-none},${case_exit[two]:-none}
	[ "$initial" = 0 ] || exits=${case_exit[other-value]:-none},${case_exit[held-value]:-none},${case_exit[two]:-none}
	want "tarvel -nmi 0, 1, 2 exits" "$exits" "$kernel_exits"
	want "the kernel's log" "$(log_says)" "$kernel_log"
	verdict "$kernel_name: kernel $release shows its row '$kernel_outcome' of the table of releases (mode $kernel_mode, exits $kernel_exits)" "$problems"
}

# judge_writes: the write probe's plain writes of 0, 1 and 2, as the
# kernel's row of the table of releases says, and the kernel's record:
# what each met beside tarvel's exit for that value, and where a detector
# runs what tarvel -nmi 1 reads back with the lockup detectors off.
judge_writes() {
	local value stage errno after case_name problems="" record=""
	plan 1
	for value in 0 1 2; do
		stage=none errno="" after=""
		IFS='|' read -r _ _ stage errno after < <(grep "^write|$value|" "$work/report")
		want "a write of $value" "$stage|$errno|$after" "$(wanted_write "$value")"
		case $value in
		"$initial") case_name="held-value" ;;
		"$other") case_name="other-value" ;;
		*) case_name=two ;;
		esac
		record+=" $value:"
		case $stage in
		taken) record+=" taken" ;;
		open) record+=" the open fails, $(errno_name "$errno")" ;;
		*) record+=" refused, $(errno_name "$errno")" ;;
		esac
		record+=", tarvel -nmi $value exits ${case_exit[$case_name]:-none};"
	done
	[ "$kernel_detector" = none ] ||
		record+=" lockup detectors off, tarvel -nmi 1 reads back ${case_after[detectors-off]:-none} and exits ${case_exit[detectors-off]:-none}"
	echo "# kernel $release ($([ "$kernel_detector" = none ] && echo "no" || echo "$kernel_detector") detector), mode $mode; a plain write of${record%;}"
	verdict "$kernel_name: plain writes of 0, 1 and 2 meet what its row '$kernel_outcome' says ($kernel_writes)" "$problems"
}

# judge_scripts: each step of the script round as script-steps says where
# the kernel's row says the watchdog can be switched, or where it cannot;
# never a drain, a restore left unfinished or a value kept for the next
# epilog where it cannot; tarvel-metrics' switchable sample the row's.
judge_scripts() {
	local steps name boot command exit after piece firing got_exit got_after got_records got_out problems line
	steps=$(cat "$here/script-steps")
	readme_rules "$here/../../README.md" "$work"
	plan "$(rows "$steps")"
	while IFS='|' read -r name boot command exit after piece firing; do
		problems="" got_exit=none got_after="" got_records="" got_out=""
		IFS='|' read -r _ _ got_exit got_after got_records got_out < <(grep "^script|$name|" "$work/report") ||
			problems+=" no report of it;"
		got_out=$(from_hex "$got_out")
		# The health check's exit is its verdict, by the name records.sh gives it.
		[ "$command" != health ] || { health_status "$shipped_records" "$exit" && exit=$verdict_status; }
		[ "$exit" = - ] || want "exit" "$got_exit" "$exit"
		want "the tunable after" "$got_after" "${after//HELD/$initial}"
		[ "$piece" = - ] || [[ $got_out == *"$piece"* ]] || problems+=" no '$piece' in its output;"
		if [ "$kernel_switchable" = no ]; then
			has "$(grep -v '^#' <<<"$got_out")" 'drained|did not finish|kept for the next epilog' &&
				problems+=" it speaks of a drain or a restore where nothing can be switched;"
			case $command in
			prolog* | epilog*)
				[[ " $got_records" != *" saved="[!"$initial"]* ]] || problems+=" records $got_records: a value the kernel cannot take;" ;;
			esac
		fi
		echo "# script: $kernel_name, $name ($command, tarvel@$boot): exit $got_exit, reads $got_after, records: ${got_records:-none}"
		while IFS= read -r line; do [ -z "$line" ] || [[ $line == '#'* ]] || echo "#   $line"; done <<<"$got_out"
		[ "$command" != metrics ] || judge_samples "$got_out" "$firing"
		verdict "$kernel_name: $name: $command with tarvel@$boot, as where the watchdog $([ "$kernel_switchable" = yes ] && echo "can" || echo "cannot") be switched" "$problems"
	done < <(table "$steps" | cut_columns)
}

# judge_samples OUTPUT FIRING: tarvel-metrics' OUTPUT: its switchable
# sample the kernel's row's, and of the README's alerts, where the
# watchdog can be switched, those of FIRING (among others), where it
# cannot, none.
judge_samples() {
	local fired alert
	[[ $1 == *$'\n'"tarvel_nmi_watchdog_switchable $([ "$kernel_switchable" = yes ] && echo 1 || echo 0)"$'\n'* ]] ||
		problems+=" tarvel_nmi_watchdog_switchable is not the row's ($kernel_switchable);"
	fired=$(alerts_fired "$work" "$(grep -v '^#' <<<"$1")" 30)
	echo "# alerts: ${fired:-none}"
	if [ "$kernel_switchable" = no ]; then
		[ -z "$fired" ] || problems+=" $fired fired where nothing can be switched;"
		return
	fi
	for alert in ${2//,/ }; do
		[[ " $fired " == *" $alert "* ]] || problems+=" $alert did not fire;"
	done
}

# cut_columns: the rows of script-steps (standard input) as NAME|BOOT|
# COMMAND and the three columns of this kernel (can, or cannot, switch),
# and where it can, the alerts that must fire.
cut_columns() {
	if [ "$kernel_switchable" = yes ]; then
		cut -d'|' -f1-6,10
	else
		cut -d'|' -f1-3,7-9
	fi
}

usage_hex=$(printf '%s' "$usage_text" | od -An -tx1 | tr -d ' \n')
IFS='|' read -r _ release initial writable mode missing < <(grep '^kernel|' "$work/report")
echo "# kernel $release: tunable holds $initial, mode $mode, opens for writing: $writable, detector missing: $missing"
IFS='|' read -r _ counters < <(grep '^pmu|' "$work/report")

took_change=0 other=$((1 - initial))
declare -A case_exit=() case_after=()
while IFS='|' read -r _ name case_class request before after status out err; do
	problems=""
	case_exit[$name]=$status case_after[$name]=$after
	[ -z "$err" ] || problems+=" stderr $err;"
	case $case_class in
	malformed | unprivileged)
		[ "$status" = 1 ] || problems+=" exit $status, not 1;"
		want "tunable" "$after" "$before"
		want_out=""
		[ "$case_class" = malformed ] && want_out=$usage_hex
		want "stdout" "$out" "$want_out"
		;;
	*)
		problems+=$(judge_status "$request" "$status" "$after")
		[ -z "$out" ] || problems+=" stdout $out;"
		[ "$status" = 0 ] && [ "$before" != "$after" ] && took_change=1
		;;
	esac
	verdict "$kernel_name: $name (kernel had $before, asked $request, reports $after, exit $status)" "$problems"
done < <(grep '^case|' "$work/report")

ran=$(grep -c '^case|' "$work/report")
verdict "$kernel_name: guest ran all $(rows "$cases") cases" "$([ "$ran" = "$(rows "$cases")" ] && grep -qx "done" "$work/report" || echo " only $ran")"
if [ "$kernel_detector" != none ]; then
	plan 2
	verdict "$kernel_name: the kernel took a change (0 after 1, or 1 after 0)" "$([ "$took_change" = 1 ] || echo " none; is the detector built in?")"
	verdict "$kernel_name: the tunable is writable" "$([ "$writable" = 1 ] || echo " mode $mode")"
fi
if [ "$kernel_report_port" != console ]; then
	plan 1
	untagged=$(tr -d '\r' <"$work/results" | grep -vc "^$kernel_report_tag")
	verdict "$kernel_name: every line of the report bears the tag $kernel_report_tag" "$([ "$untagged" = 0 ] || echo " $untagged do not")"
fi
judge_writes
judge_release
judge_scripts
judge_permissions
[ "$kernel_probe" = - ] || judge_counters
finish
