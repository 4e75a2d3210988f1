#!/bin/bash
# SPDX-License-Identifier: MIT
# The Slurm prolog and epilog on their own, without Slurm: run as Slurm
# runs them (a bare environment but SLURM_JOB_ID and SLURM_JOB_PARTITION),
# in a private mount namespace with a stand-in over the tunable, a /run and
# /etc/default of their own, and the tarvel under test and a logger that
# writes to the test's folder in /usr/local/sbin.  For each kind of node:
# the prolog's exit status, the value the job would see, the epilog's exit
# status, the value after it and the lines logged.  Then jobs that share a
# node, in every order that matters: the node ends as it was booted, and
# the watchdog stays off until the last job ends; records that cannot be
# kept (a file, a symlink, the wrong mode or owner, a read-only or full
# /run): the watchdog is not switched off and the prolog fails; and the
# partitions a site lists.  Also run against the installed package.
#
#   tests/fleet/examples.sh TARVEL PROLOG EPILOG        (as root)
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
declare -A scripts
for script in prolog epilog; do
	scripts[$script]=$(realpath -e "${2:-}") || bail_out "no $script at '${2:-}'"
	[ -x "${scripts[$script]}" ] || bail_out "the $script ${scripts[$script]} is not executable"
	shift
done
set -- "$tool" "${scripts[prolog]}" "${scripts[epilog]}"
need_root
enter_private_mounts "$0" "$@"
need_commands timeout env flock
[ -d /etc/default ] || skip "no /etc/default to put a setting in"
deadline 100
make_work
# Before the first case, everything the scripts read is the test's own: a
# node set up by its site has its settings, records and tools there.
mount_tmpfs /run
mount_tmpfs /etc/default
mount_tmpfs /usr/local/sbin
must cp "$tool" /usr/local/sbin/tarvel
printf '#!/bin/sh\necho "$*" >>%q\n' "$work/logged" >/usr/local/sbin/logger
must chmod 755 /usr/local/sbin/logger

# slurm SCRIPT JOB [PARTITION]: runs the example with Slurm's bare
# environment, for a job of PARTITION (debug by default).
slurm() {
	timeout 20 env -i SLURM_JOB_ID="$2" SLURM_JOB_PARTITION="${3:-debug}" "${scripts[$1]}" </dev/null >>"$work/out" 2>&1
}
seen() { if [ -e "$tunable" ]; then tr -d '\n' <"$tunable"; else echo -; fi; }
logged() { wc -l <"$work/logged"; }
# fresh_records: /run as at boot, with no records.
fresh_records() {
	must umount /run
	mount_tmpfs /run
	: >"$work/logged"
}

# ---- One job, on each kind of node ---------------------------------------
# node | stand-in | booted at | prolog exit | the job sees | epilog exit |
# afterwards | lines logged | FIFO opens (prolog: keep, tarvel, check; a
# job whose prolog failed holds nothing, and its epilog opens nothing)
cases=$(cat <<'CASES'
writable, on|writable|1|0|0|0|1|0|
writable, off|writable|0|0|0|0|0|0|
writable at 2|writable|2|0|0|0|2|0|
read-only, off|read-only|0|0|0|0|0|1|
read-only, on|read-only|1|1|1|0|1|2|
mode 0444, off|mode-0444|0|0|0|0|0|1|
keeps the old value|kept-old|1|1|-|0|-|2|r r w r r
missing|missing|-|0|-|0|-|1|
CASES
)
plan "$(rows "$cases")"
job=100
while IFS='|' read -r name kind booted want_prolog want_job want_epilog want_after want_logged opens; do
	job=$((job + 1))
	fresh_records
	stand_in "$kind" "$booted\n"
	if [ -n "$opens" ]; then
		answering "$booted\n" "$opens"
		serve_fifo "$stand_in_file" "$work" 30 "${answered[@]}"
	fi
	slurm prolog "$job"
	prolog=$?
	# A FIFO would take a look as one more open.
	saw_job=- after=-
	[ -n "$opens" ] || saw_job=$(seen)
	slurm epilog "$job"
	epilog=$?
	[ -n "$opens" ] || after=$(seen)
	problems=""
	want "prolog exit" "$prolog" "$want_prolog"
	want "the job would see" "$saw_job" "$want_job"
	want "epilog exit" "$epilog" "$want_epilog"
	want "afterwards" "$after" "$want_after"
	want "lines logged ($(tr '\n' '|' <"$work/logged"))" "$(logged)" "$want_logged"
	left=$(find /run/tarvel -name 'job.*' -o -name 'saved*' 2>/dev/null)
	[ -z "$left" ] || problems+=" records left: $left;"
	[ -z "$opens" ] || fifo_served || problems+="$fifo_problem"
	verdict "$name: prolog $prolog, job sees '$saw_job', epilog $epilog, afterwards '$after', $(logged) logged" "$problems"
done < <(table "$cases")

# ---- Jobs that share a node ----------------------------------------------
# Steps: pN, the prolog of job N; eN, its epilog; pN+M, the prologs of jobs
# N and M at once.  Every step must exit 0, and the tunable must read as
# given after each.
# name | booted at | steps | the tunable after each step
shared=$(cat <<'SHARED'
two jobs, the first ends first|1|p21 p22 e21 e22|0 0 0 1
two jobs, the second ends first|1|p21 p22 e22 e21|0 0 0 1
a third starts while two hold|1|p21 p22 p23 e22 e21 e23|0 0 0 0 0 1
a job after the node is back|1|p21 e21 p22 e22|0 1 0 1
two prologs at once|1|p21+22 e22 e21|0 0 1
booted off|0|p21 p22 e21 e22|0 0 0 0
SHARED
)
plan "$(rows "$shared")"
while IFS='|' read -r name booted steps want; do
	fresh_records
	stand_in writable "$booted\n"
	got="" problems=""
	for step in $steps; do
		case $step in
		p*+*)
			first=${step%+*} first=${first#p}
			slurm prolog "$first" &
			other=$!
			slurm prolog "${step#*+}"
			status=$?
			wait "$other" || status=$?
			;;
		p*) slurm prolog "${step#p}"; status=$? ;;
		e*) slurm epilog "${step#e}"; status=$? ;;
		esac
		[ "$status" = 0 ] || problems+=" $step exit $status;"
		got+="${got:+ }$(seen)"
	done
	want "the tunable read" "$got" "$want"
	left=$(find /run/tarvel -name 'job.*' -o -name 'saved*' 2>/dev/null)
	[ -z "$left" ] || problems+=" records left: $left;"
	verdict "shared node, $name: $steps: $got" "$problems${problems:+ logged: $(tr '\n' '|' <"$work/logged")}"
done < <(table "$shared")

# ---- Where the records cannot be kept --------------------------------------
# The prolog must not switch the watchdog off, and must fail (Slurm drains
# the node) unless the watchdog is off already; nothing outside /run/tarvel
# is changed.
# name | /run as | booted at | prolog exit | the tunable after it
records=$(cat <<'RECORDS'
a plain file|file|1|1|1
a symlink to another folder|symlink|1|1|1
a folder of mode 0755|mode-0755|1|1|1
a folder of another owner|not-root|1|1|1
a read-only /run|read-only|1|1|1
a full /run|full|1|1|1
a read-only /run, watchdog off|read-only|0|0|0
RECORDS
)
plan "$(rows "$records")"
while IFS='|' read -r name kind booted want_prolog want_after; do
	fresh_records
	stand_in writable "$booted\n"
	must mkdir -m 700 "$work/elsewhere"
	echo precious >"$work/elsewhere/job.301"
	echo 1 >"$work/elsewhere/saved"
	case $kind in
	file) echo 1 >/run/tarvel ;;
	symlink) must ln -s "$work/elsewhere" /run/tarvel ;;
	mode-0755) must mkdir -m 755 /run/tarvel ;;
	not-root) must mkdir -m 700 /run/tarvel && must chown 65534 /run/tarvel ;;
	read-only) must mount -o remount,ro /run ;;
	full)
		must mount -o remount,size=64k /run
		dd if=/dev/zero of=/run/filler bs=4k 2>/dev/null
		[ "$(df --output=avail /run | tail -n 1)" -eq 0 ] || bail_out "/run is not full"
		;;
	esac
	before=$(ls -la /run/tarvel/ 2>&1; cat /run/tarvel 2>&1)
	slurm prolog 301
	prolog=$?
	after=$(seen)
	slurm epilog 301
	epilog=$?
	problems=""
	want "prolog exit" "$prolog" "$want_prolog"
	want "the tunable read" "$after" "$want_after"
	[ "$epilog" = 0 ] || problems+=" epilog exit $epilog;"
	want "the tunable read" "$(seen)" "$booted"
	[ "$(stat -c %a "$work/elsewhere"):$(cat "$work/elsewhere/job.301" "$work/elsewhere/saved" | tr '\n' ' ')" = "700:precious 1 " ] ||
		problems+=" the other folder was changed;"
	[ "$kind" = read-only ] || [ "$kind" = full ] ||
		[ "$(ls -la /run/tarvel/ 2>&1; cat /run/tarvel 2>&1)" = "$before" ] || problems+=" /run/tarvel was changed;"
	[ "$(logged)" -ge 1 ] || problems+=" nothing logged;"
	verdict "records in $name: prolog $prolog, the tunable $after; $(head -n 1 "$work/logged")" "$problems"
	rm -rf "$work/elsewhere"
done < <(table "$records")

# ---- The partitions a site lists -----------------------------------------
# the setting's PARTITIONS line (- for no file) | the job's partition |
# what the job sees
partitions=$(cat <<'PARTITIONS'
-|debug|0
PARTITIONS="perf debug"|debug|0
PARTITIONS="perf debug"|batch|1
PARTITIONS='perf'|perfx|1
PARTITIONS=perf|perf|0
PARTITIONS=|batch|0
PARTITIONS
)
plan "$(rows "$partitions")"
while IFS='|' read -r line partition want_job; do
	fresh_records
	stand_in writable '1\n'
	rm -f /etc/default/tarvel-slurm
	[ "$line" = - ] || printf '# the partitions whose jobs profile\n%s\n' "$line" >/etc/default/tarvel-slurm
	slurm prolog 401 "$partition"
	prolog=$?
	saw_job=$(seen)
	slurm epilog 401 "$partition"
	problems=""
	[ "$prolog" = 0 ] || problems+=" prolog exit $prolog;"
	want "the job would see" "$saw_job" "$want_job"
	[ "$(seen)" = 1 ] || problems+=" afterwards $(seen);"
	verdict "setting $line, a job of $partition sees $saw_job" "$problems"
done < <(table "$partitions")
rm -f /etc/default/tarvel-slurm

# ---- The epilog without a record, and with one of an earlier version -----
plan 3
fresh_records
stand_in writable '0\n'
slurm epilog 200
verdict "the epilog of a job that holds nothing changes nothing and logs that (exit $?)" \
	"$([ "$(seen)" = 0 ] && [ "$(logged)" = 1 ] || echo " tunable $(seen), logged: $(cat "$work/logged")")"
must mkdir -m 700 /run/tarvel
printf '1\n' >/run/tarvel/201
slurm epilog 201
verdict "the epilog restores a record of an earlier version (exit $?)" \
	"$([ "$(seen)" = 1 ] && [ ! -e /run/tarvel/201 ] || echo " tunable $(seen), logged: $(cat "$work/logged")")"
printf 'x\n' >/run/tarvel/202
: >"$work/logged"
slurm epilog 202
verdict "the epilog takes a record that is not 0, 1 or 2 as none (exit $?)" \
	"$([ "$(seen)" = 1 ] && [ "$(logged)" = 1 ] || echo " tunable $(seen), logged: $(cat "$work/logged")")"
finish
