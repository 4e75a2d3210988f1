#!/bin/bash
# SPDX-License-Identifier: MIT
# tarvel-metrics against each situation of a node, in private mount,
# network and PID namespaces (its own /proc: only its own processes, the
# profile-nmi-off runs among them): a stand-in over the tunable and the
# kernel's command line, a /run (the Slurm records), /etc/systemd/system,
# the sysctl.d folders and /usr/local/sbin of the test's own (there, a
# squeue and scontrol that log being run: a monitor drains nothing), and
# the real tarvel-counters over counting units under /sys of the test's
# own, with perf_event_open answered by a library loaded first (the
# counters test's stand-in).  For each: the exact samples; promtool
# check metrics finds nothing; Debian's node_exporter, on loopback with its
# textfile collector over the folder the timer's service writes, serves
# them; and the README's alert rules, which promtool checks, fire on them
# (held for 11 minutes) as the row says.  Then the README's and the
# page's promises (the lists of the metrics, each held against what it
# prints, and that it writes nothing but its output), the command line,
# and the textfile folder: what a run leaves in each kind of folder.
#
#   tests/metrics/run.sh TARVEL_METRICS PERF_LIBRARY UNITS PAGE README   (as root)
#     tarvel-counters beside TARVEL_METRICS; UNITS the folder of
#     tarvel-metrics.service and tarvel-metrics.timer
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
# shellcheck source=tests/lib/alerts.bash
. "$(dirname "$(realpath "$0")")/../lib/alerts.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel-metrics at '${1:-}'"
perf=$(realpath -e "${2:-}") || bail_out "no perf_event_open library at '${2:-}'"
units=$(realpath -e "${3:-}") || bail_out "no folder of units at '${3:-}'"
unit=$units/tarvel-metrics.service timer=$units/tarvel-metrics.timer
for file in "$unit" "$timer"; do
	[ -r "$file" ] || bail_out "no $file"
done
page=$(realpath -e "${4:-}") || bail_out "no manual page at '${4:-}'"
readme=$(realpath -e "${5:-}") || bail_out "no README at '${5:-}'"
counters=$(dirname "$tool")/tarvel-counters
[ -x "$counters" ] || bail_out "no tarvel-counters beside $tool"
need_root
enter_private_mounts --net --pid "$0" "$@"
must mount -t proc proc /proc
# This script is the namespace's first process, and /proc shows it so.
if [ "$$" != 1 ] || [ "$(readlink /proc/1/ns/pid)" != "$(readlink /proc/self/ns/pid)" ]; then
	bail_out "/proc is not that of a PID namespace of this script's own"
fi
need_commands promtool prometheus-node-exporter timeout env flock ip setpriv
deadline
make_work

# The folder the timer's service writes, from its ExecStart line.
textfile=$(sed -n 's/^ExecStart=.* --textfile \([^ ]*\)$/\1/p' "$unit")
[ -n "$textfile" ] || bail_out "$unit names no --textfile folder"
[ -d "$textfile" ] || skip "no $textfile (prometheus-node-exporter makes it)"
mount_tmpfs "$textfile"
mount_tmpfs /run
mount_empty /etc/systemd/system
mount_tmpfs /usr/local/sbin
for command in squeue scontrol; do
	printf '#!/bin/sh\necho "%s $*" >>%q\n' "$command" "$work/slurm-asked" >"/usr/local/sbin/$command"
	must chmod 755 "/usr/local/sbin/$command"
done
# Counting units and CPUs of the test's own (a row's, made by
# counting_units), and paranoid 2: the real tarvel-counters asks the
# kernel to count, and is answered by the library.
mount_tmpfs /sys/bus/event_source/devices
for file in /sys/devices/system/cpu/online:0-1 /proc/sys/kernel/perf_event_paranoid:2 /proc/cmdline:root=/dev/vda1; do
	target=${file%%:*}
	printf '%s\n' "${file#*:}" >"$work/${target##*/}" || bail_out "cannot write $work/${target##*/}"
	bind_over "$work/${target##*/}" "$target"
done
# The sysctl.d folders the script reads, empty (each once, /lib's being
# /usr/lib's where /lib is a link); /run's is in the test's /run.
declare -A emptied=()
for folder in /etc/sysctl.d /usr/local/lib/sysctl.d /usr/lib/sysctl.d /lib/sysctl.d; do
	[ -e "$folder" ] || continue
	[ -d "$folder" ] || bail_out "$folder is not a folder"
	[ -z "${emptied[$(realpath "$folder")]:-}" ] || continue
	mount_tmpfs "$folder"
	emptied[$(realpath "$folder")]=1
done
# How tarvel-counters is answered, for each way a row counts: the units
# and their CPUs (as the counters test's sysfs_at takes them), then the
# library's TARVEL_PERF_COUNTERS (CYCLES,GENERAL free) or the errno of
# every open.
declare -A counting_of=(
	[arm64]='0-1 armv8_pmuv3=0-1|COUNTERS=7,6'
	[two-units]='0-2 cpu_core=0-1 cpu_atom=2|COUNTERS=64,-'
	[EACCES]='0-1 cpu|ERRNO=13'
	[ENOENT]='0-1 cpu|ERRNO=2'
	[EMFILE]='0-1 cpu|ERRNO=24'
	# Held off: not counted, though the stand-in would count as arm64's.
	[held]='0-1 armv8_pmuv3=0-1|COUNTERS=7,6'
)
# counting_units ONLINE UNIT[=CPUS]...: ONLINE CPUs, and a unit for each
# UNIT, its type from 8 on, its cpus file CPUS (none without =CPUS).
counting_units() {
	local units=/sys/bus/event_source/devices unit type=8
	echo "$1" >"$work/online" || bail_out "cannot write $work/online"
	shift
	rm -rf "${units:?}"/* || bail_out "cannot empty $units"
	for unit in "$@"; do
		must mkdir "$units/${unit%%=*}"
		echo $((type++)) >"$units/${unit%%=*}/type" || bail_out "cannot write $units"
		[ "$unit" = "${unit#*=}" ] || echo "${unit#*=}" >"$units/${unit%%=*}/cpus" || bail_out "cannot write $units"
	done
}

# node_exporter on loopback, its textfile collector alone, over that folder.
must ip link set lo up
port=9100
background 600 "$work/exporter.log" prometheus-node-exporter --web.listen-address="127.0.0.1:$port" \
	--collector.disable-defaults --collector.textfile --collector.textfile.directory="$textfile"
exporter=$background_pid
# scrape: node_exporter's answer at /metrics, its body alone.
scrape() {
	local line
	exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
	printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
	while IFS= read -r line <&3 && [ "${line%$'\r'}" != "" ]; do :; done
	cat <&3
	exec 3<&-
}
wait_until 20 scrape >/dev/null 2>&1 || bail_out "node_exporter does not answer: $(head -c 600 "$work/exporter.log")"

# The README's rules, as its Monitoring section shows them, each of them a
# warning.
readme_rules "$readme" "$work"
plan 2
checked=$(promtool check rules "$work/rules.yml" 2>&1)
verdict "promtool check rules: the README's $(wc -w <<<"$alerts") alerts" \
	"$(grep -q "SUCCESS: $(wc -w <<<"$alerts") rules found" <<<"$checked" || echo " $checked")"
warnings=$(grep -c '^ *severity: warning$' "$work/rules.yml")
verdict "each of the README's alerts is a warning" \
	"$([ "$warnings" = "$(wc -w <<<"$alerts")" ] || echo " $warnings of them")"
# fired SAMPLES MINUTES [stale]: the README's alerts that fire on SAMPLES
# held for MINUTES (alerts_fired).
fired() {
	alerts_fired "$work" "$@"
}

# in_order SAMPLES: SAMPLES sorted, each with its labels sorted by name, as
# node_exporter serves them.
in_order() {
	awk -F'[{}]' 'NF == 3 { n = split($2, labels, ","); line = ""
			for (i = 2; i <= n; i++) for (j = i; j > 1 && labels[j - 1] > labels[j]; j--) {
				t = labels[j]; labels[j] = labels[j - 1]; labels[j - 1] = t }
			for (i = 1; i <= n; i++) line = line (i > 1 ? "," : "") labels[i]
			print $1 "{" line "}" $3; next } { print }' <<<"$1" | sort
}

# The mark profile-nmi-off's command inherits, as the script names it.
# shellcheck disable=SC2016 # the script's own $mark
profile_mark=$(sed -n 's/.*"\([A-Z_]*\)=\$mark".*/\1/p' "$(dirname "$(realpath "$0")")/../../cli/profile-nmi-off" | sort -u)
if [ -z "$profile_mark" ] || [ "$(wc -l <<<"$profile_mark")" != 1 ]; then
	bail_out "profile-nmi-off names no one mark for its command: '$profile_mark'"
fi
health=$(sed -n "s/^slurm_scripts='\(.*\)'$/\1/p" "$tool")/slurm-health
[ -x "$health" ] || bail_out "no health check at '$health'"
# A copy of the real check, beside its common part, for health:locked.
must mkdir "$work/real-health"
must cp "$health" "${health%/*}/records.sh" "$work/real-health/"
# health_locked: a health check that runs the real one while a prolog
# holds the records' lock (a process that has taken it, stopped after).
health_locked() {
	cat <<LOCKED
#!/bin/sh
rm -f $work/locked
( exec 9</run/tarvel && flock 9 && : >$work/locked && exec sleep 60 ) &
holder=\$!
until [ -e $work/locked ]; do sleep 0.05; done
$work/real-health/slurm-health
status=\$?
kill "\$holder"
exit "\$status"
LOCKED
}
# health_timeout_of_a_second: a timeout first in PATH that gives the
# health check a second, for this row.
health_timeout_of_a_second() {
	# shellcheck disable=SC2016 # the stand-in's own
	printf '#!/bin/sh\n[ "$2" != %q ] || set -- 1 "$2"\nexec /usr/bin/timeout "$@"\n' "$health" >/usr/local/sbin/timeout &&
		chmod 755 /usr/local/sbin/timeout && at_row_end rm /usr/local/sbin/timeout
}
# verdict_read RECORDS: where the row's RECORDS run the health check's
# stand-in of a verdict, adds to $problems whether tarvel-metrics did not
# know it (it said the check ended with that status).
verdict_read() {
	local kind
	for kind in "$@"; do
		case $kind in health:hangs | health:locked) ;; health:*)
			! grep -q '^tarvel-metrics: the health check ended with status' "$work/err" ||
				problems+=" tarvel-metrics does not read the verdict health_${kind#health:} ($(cat "$work/err")): health_metrics in metrics/tarvel-metrics.in;"
			;;
		esac
	done
}

# records KIND...: the Slurm records a prolog leaves, and the node's
# set-up: job:N, a job holding the watchdog off (run by no slurmd);
# saved:V, the value to put back; ended:N, job N marked ended by an epilog
# that waits for the lock; mode-0755, a folder the scripts refuse;
# boot:N, tarvel@N enabled; prolog-midway:N, job N's prolog under way;
# sysctl:V, kernel.nmi_watchdog = V in /etc/sysctl.d; cmdline:WORD, WORD
# on the kernel's command line; init-cmdline:WORD, WORD after its "--"
# (init's, not the kernel's); profiling, a profile-nmi-off run's
# command; health:VERDICT, the library's stand-in of the health check
# that gives VERDICT; health:locked, the real check while a prolog holds
# the records' lock past its wait; health:hangs, a check that never ends,
# under a timeout that gives it a second (a cap of 1 s in place of the
# script's).
records() {
	local kind
	rm -rf /run/tarvel /etc/systemd/system/*.wants /etc/sysctl.d/* || bail_out "cannot remove the records"
	echo root=/dev/vda1 >"$work/cmdline" || bail_out "cannot write $work/cmdline"
	for kind in "$@"; do
		case $kind in
		-) ;;
		job:* | saved:*) { [ -d /run/tarvel ] || mkdir -m 700 /run/tarvel; } && : >"/run/tarvel/${kind%%:*}" ;;&
		job:*) mv /run/tarvel/job "/run/tarvel/job.${kind#job:}" ;;
		saved:*) echo "${kind#saved:}" >/run/tarvel/saved ;;
		ended:*) : >"/run/tarvel/ended.${kind#ended:}" ;;
		mode-0755) mkdir -m 755 /run/tarvel ;;
		prolog-midway:*)
			# A prolog that holds the lock while it writes job N's record
			# and then switches the watchdog off, a second later.
			# shellcheck disable=SC2016 # the job and the tunable are its arguments
			mkdir -m 700 /run/tarvel &&
				background 30 "$work/prolog.log" flock /run/tarvel sh -c \
					': >/run/tarvel/job.$1 && echo 1 >/run/tarvel/saved && sleep 1 && echo 0 >"$2"' \
					prolog "${kind#*:}" "$tunable" &&
				wait_until 10 test -e "/run/tarvel/job.${kind#*:}"
			;;
		boot:*)
			mkdir -p /etc/systemd/system/sysinit.target.wants &&
				ln -s /lib/systemd/system/tarvel@.service "/etc/systemd/system/sysinit.target.wants/tarvel@${kind#boot:}.service"
			;;
		sysctl:*) printf '# the site'"'"'s\nkernel.nmi_watchdog = %s\n' "${kind#*:}" >/etc/sysctl.d/90-nmi-watchdog.conf ;;
		cmdline:*) echo "root=/dev/vda1 ${kind#*:} quiet" >"$work/cmdline" ;;
		init-cmdline:*) echo "root=/dev/vda1 quiet -- ${kind#*:}" >"$work/cmdline" ;;
		profiling | profiling-forged)
			# A run's process, named as the script is, whose pid begins the
			# mark its command inherits; or a mark no run gave.
			run_name=/usr/bin/profile-nmi-off
			[ "$kind" = profiling ] || run_name='sh'
			# shellcheck disable=SC2016 # expanded by the run's shell
			background 120 "$work/profiling.log" bash -c 'env "$1=$$.4242" sleep 120 & wait' "$run_name" "$profile_mark" &&
				at_row_end stop_group "$background_pid" &&
				wait_until 10 sh -c 'grep -qsz "^$1=[0-9]*\.4242$" /proc/[0-9]*/environ' - "$profile_mark"
			;;
		health:locked)
			# The real check, while a prolog holds the records' lock past
			# its wait.
			health_locked >"$work/health" && chmod 755 "$work/health" &&
				bind_over "$work/health" "$health" && at_row_end umount "$health"
			;;
		health:*)
			health_stand_in "$work/health" "${health%/*}/records.sh" "${kind#health:}"
			bind_over "$work/health" "$health" && at_row_end umount "$health" &&
				{ [ "$kind" != health:hangs ] || health_timeout_of_a_second; }
			;;
		*) bail_out "no records '$kind'" ;;
		esac || bail_out "cannot make the records $*"
	done
}

# The samples of tarvel-counters' part, for each way it is run.
declare -A counted=(
	[arm64]='tarvel_counters_pinned{cpu="0",pmu="armv8_pmuv3",event="cycles"} 7
tarvel_counters_pinned{cpu="1",pmu="armv8_pmuv3",event="cycles"} 7
tarvel_counters_pinned{cpu="0",pmu="armv8_pmuv3",event="branch-instructions"} 6
tarvel_counters_pinned{cpu="1",pmu="armv8_pmuv3",event="branch-instructions"} 6
tarvel_counters_refused 0'
	[two-units]='tarvel_counters_pinned{cpu="0",pmu="cpu_core",event="cycles"} 64
tarvel_counters_pinned{cpu="1",pmu="cpu_core",event="cycles"} 64
tarvel_counters_pinned{cpu="2",pmu="cpu_atom",event="cycles"} 64
tarvel_counters_refused 0'
	[EACCES]='tarvel_counters_refused{reason="not permitted"} 1'
	[ENOENT]='tarvel_counters_refused{reason="no hardware counters"} 1'
	[EMFILE]='tarvel_counters_refused{reason="cannot count events"} 1'
	[held]='tarvel_counters_refused{reason="not counted while the watchdog is held off"} 1'
)

# The metrics before the counters', in the order printed, each with the
# value of a row that names none (VALUE: the stand-in's value, - no sample).
metrics=(nmi_watchdog=VALUE nmi_watchdog_switchable=1 nmi_watchdog_boot=- nmi_watchdog_profiling=0
	records_readable=1 nmi_watchdog_holders=0 restore_unfinished=0 health_ok=1 health_unknown=0)
# name | stand-in | its value | records | how tarvel-counters is answered
# (counting_of) | the samples that are not those of $metrics, each
# NAME=VALUE (NAME less "tarvel_", - no sample; - none) | the README's
# alerts that fire after 11 minutes (- none)
situations=$(cat <<'SITUATIONS'
watchdog on|writable|1|-|two-units|-|-
off, held by a job|writable|0|job:7 saved:1|held|nmi_watchdog_holders=1|-
off, read while a prolog switches it|writable|1|prolog-midway:6|held|nmi_watchdog=0 nmi_watchdog_holders=1|-
off, held by two jobs|writable|0|job:7 job:8 saved:1|held|nmi_watchdog_holders=2|-
off, no holder|writable|0|-|arm64|-|NmiWatchdogOffUnheld
off, no holder, tarvel@1 at boot|writable|0|boot:1|arm64|nmi_watchdog_boot=1 health_ok=0|NmiWatchdogOffUnheld
off, tarvel@0 at boot|writable|0|boot:0|arm64|nmi_watchdog_boot=0|-
off, kernel.nmi_watchdog = 0 in sysctl.d|writable|0|sysctl:0|arm64|nmi_watchdog_boot=0|-
off, sysctl.d's 0 undone by tarvel@1|writable|0|sysctl:0 boot:1|arm64|nmi_watchdog_boot=1 health_ok=0|NmiWatchdogOffUnheld
off, nowatchdog on the kernel's command line|writable|0|cmdline:nowatchdog|arm64|nmi_watchdog_boot=0|-
off, nmi_watchdog=0 on the kernel's command line|writable|0|cmdline:nmi_watchdog=0|arm64|nmi_watchdog_boot=0|-
off, nowatchdog given to init, not the kernel|writable|0|init-cmdline:nowatchdog|arm64|-|NmiWatchdogOffUnheld
off, a profile-nmi-off run|writable|0|profiling|held|nmi_watchdog_profiling=1|-
off, a mark that no profile-nmi-off run gave|writable|0|profiling-forged|arm64|-|NmiWatchdogOffUnheld
a restore unfinished|writable|0|saved:1|arm64|restore_unfinished=1 health_ok=0|NmiWatchdogOffUnheld NmiWatchdogRestoreUnfinished
a restore still to come: a job ended, its epilog waiting for the lock|writable|0|job:7 ended:7 saved:1|arm64|-|NmiWatchdogOffUnheld
back, its saved value left|writable|1|saved:1|arm64|-|-
on while a job holds it|writable|1|job:9 saved:1|held|nmi_watchdog_holders=1 health_ok=0|-
no tunable|missing||-|arm64|nmi_watchdog_switchable=0|-
a read-only mount, on|read-only|1|-|arm64|nmi_watchdog_switchable=0|-
mode 0444, off|mode-0444|0|-|arm64|nmi_watchdog_switchable=0|-
mode 0444, off, a value kept from before|mode-0444|0|saved:1|arm64|nmi_watchdog_switchable=0|-
records the scripts refuse|writable|1|mode-0755|arm64|records_readable=0 nmi_watchdog_holders=- restore_unfinished=- health_ok=0|NmiWatchdogRecordsUnreadable
records the scripts refuse, off|writable|0|mode-0755|arm64|records_readable=0 nmi_watchdog_holders=- restore_unfinished=- health_ok=0|NmiWatchdogRecordsUnreadable
the health check says ok|writable|1|health:ok|arm64|-|-
the health check says not ok|writable|1|health:not_ok|arm64|health_ok=0|-
the health check says it could not tell|writable|1|health:unknown|arm64|health_ok=- health_unknown=1|-
the health check could not tell: a prolog holds the records' lock past its wait|writable|0|job:7 saved:1 health:locked|held|nmi_watchdog_holders=1 health_ok=- health_unknown=1|-
the health check does not end in time|writable|1|health:hangs|arm64|health_ok=- health_unknown=1|-
counters not permitted|writable|1|-|EACCES|-|-
no counters|writable|1|-|ENOENT|-|-
counters out of descriptors|writable|1|-|EMFILE|-|-
SITUATIONS
)
# wanted_samples VALUE CHANGES: the samples of $metrics, the stand-in's
# VALUE where VALUE stands, as the row's CHANGES have them (NAME=VALUE...).
wanted_samples() {
	local -A value_of=()
	local metric change
	for metric in "${metrics[@]}"; do
		value_of[${metric%%=*}]=${metric#*=}
	done
	for change in ${2#-}; do
		[ -n "${value_of[${change%%=*}]:-}" ] || bail_out "no metric tarvel_${change%%=*} in \$metrics"
		value_of[${change%%=*}]=${change#*=}
	done
	for metric in "${metrics[@]}"; do
		metric=${metric%%=*}
		[ "${value_of[$metric]}" != VALUE ] || value_of[$metric]=${1:--}
		[ "${value_of[$metric]}" = - ] || echo "tarvel_$metric ${value_of[$metric]}"
	done
}
# Each verdict of the health check, as the tests' library names them (as
# records.sh does), has a row that runs its stand-in.
plan 2
problems=""
health_verdicts_known "${health%/*}/records.sh"
verdict "the tests' library names each verdict of the health check: ${health_verdicts[*]}" "$problems"
problems=""
for name in "${health_verdicts[@]}"; do
	grep -qE "^[^|]*\|[^|]*\|[^|]*\|([^|]* )?health:$name( |\|)" <<<"$(rows_in "$situations")" ||
		problems+=" no row of the situations of tests/metrics/run.sh runs health:$name;"
done
verdict "a situation for each verdict of the health check" "$problems"
plan "$(($(rows "$situations") * 4))"
while IFS='|' read -r name kind value made counting changes fire; do
	stand_in "$kind" "$value\n"
	# shellcheck disable=SC2086 # a word a record
	records $made
	answer=${counting_of[$counting]:?no way of counting $counting}
	# shellcheck disable=SC2086 # the CPUs, then a word a unit
	counting_units ${answer%|*}
	: >"$work/slurm-asked"
	timeout 120 env -i SLURMD_NODENAME=n1 LD_PRELOAD="$perf" "TARVEL_PERF_${answer#*|}" "$tool" --textfile "$textfile" \
		</dev/null >"$work/out" 2>"$work/err"
	status=$?
	wanted=$(wanted_samples "$value" "$changes")$'\n'"${counted[$counting]}"
	got=$(grep -v '^#' "$textfile/tarvel.prom" 2>/dev/null)
	problems=""
	want exit "$status" 0
	echo "$wanted" >"$work/samples.wanted"
	echo "$got" >"$work/samples.got"
	want_same "the samples" "$work/samples.got" "$work/samples.wanted"
	want_same "what Slurm was asked" "$work/slurm-asked" /dev/null
	[ ! -s "$work/out" ] || problems+=" printed: $(head -c 200 "$work/out");"
	# shellcheck disable=SC2086 # a word a record
	verdict_read $made
	verdict "$name: the samples" "$problems"
	linted=$(promtool check metrics <"$textfile/tarvel.prom" 2>&1)
	verdict "$name: promtool check metrics" "${linted:+ $linted}"
	scraped=$(scrape)
	served=$(grep '^tarvel_' <<<"$scraped")
	in_order "$served" >"$work/served"
	in_order "$got" >"$work/printed"
	problems=""
	want_same "what node_exporter serves" "$work/served" "$work/printed"
	verdict "$name: node_exporter serves them" "$problems"
	printf '# %s\n%s\n' "$name" "$served" >>"$work/scrapes"
	[ "$name" != "off, held by a job" ] || echo "$served" >"$work/scrape-held"
	[ "$name" != "watchdog on" ] || echo "$scraped" >"$work/scrape-on"
	[ "$name" != "off, no holder" ] || echo "$served" >"$work/scrape-unheld"
	[ "$counting" != held ] || grep '^tarvel_counters_refused{' <<<"$got" >"$work/refused-held"
	got_fired=$(fired "$got"$'\n'"$(grep '^node_textfile_mtime_seconds{' <<<"$scraped")" 11)
	[ "$fire" != - ] || fire=''
	verdict "$name: the README's alerts after 11 minutes: ${got_fired:-none}" \
		"$([ "$got_fired" = "$fire" ] || echo " not '$fire'")"
	end_row
done < <(table "$situations")
# Each situation's scrape, for whoever reads the log.
sed 's/^/    /' "$work/scrapes"

# ---- The README's promises -------------------------------------------------
plan 6
shown=$(doc_block "$readme" Monitoring 2)
[ -s "$work/scrape-held" ] || bail_out "no scrape of a node whose job holds the watchdog off"
echo "$shown" >"$work/scrape-shown"
problems=""
want_same "node_exporter's scrape (got) and the README's (wanted)" "$work/scrape-held" "$work/scrape-shown"
verdict "the README's scrape is node_exporter's for a job holding the watchdog off" "$problems"
# The free counters it names with no holder are such a node's.
[ -s "$work/scrape-unheld" ] || bail_out "no scrape of a node with no holder"
named=$(sed -n '/^## Monitoring/,/^## /p' "$readme" | tr '\n' ' ' | grep -oE 'tarvel_counters_pinned\{[^}]*\} [0-9]+')
verdict "the README's free counters with no holder, ${named:-none named}, are node_exporter's" \
	"$([ -n "$named" ] && grep -qxF "$named" "$work/scrape-unheld" || echo " not served")"
enable=$(doc_block "$readme" Monitoring 1)
# The timer: every minute, each node at a second of its own (the page),
# wanted by timers.target once enabled.
schedule=$(grep -E '^(OnCalendar|RandomizedDelaySec|FixedRandomDelay|WantedBy)=' "$timer" | tr '\n' ' ')
verdict "the README enables the timer: $enable; $schedule" \
	"$([ "$enable" = "systemctl enable --now tarvel-metrics.timer" ] &&
		[ "$schedule" = "OnCalendar=minutely RandomizedDelaySec=30s FixedRandomDelay=yes WantedBy=timers.target " ] || echo " not so")"
# The alert for a watchdog off waits its ten minutes.
got_fired=$(fired "$(grep -v '^#' "$textfile/tarvel.prom" | sed 's/^tarvel_nmi_watchdog 1$/tarvel_nmi_watchdog 0/')" 9)
verdict "after 9 minutes off with no holder, only the restore's alert may fire: ${got_fired:-none}" \
	"$([ -z "$got_fired" ] || echo " fired")"
# A file no longer rewritten (a run that fails, a timer stopped):
# node_exporter serves its last samples, as live, and the stale alert
# fires, alone on a healthy node.
[ -s "$work/scrape-on" ] || bail_out "no scrape of a node with the watchdog on"
got_fired=$(fired "$(grep -e '^tarvel_' -e '^node_textfile_mtime_seconds{' "$work/scrape-on")" 15 stale)
verdict "a healthy node's file not rewritten for 15 minutes: ${got_fired:-no alert}" \
	"$([ "$got_fired" = NmiWatchdogMetricsStale ] || echo " not NmiWatchdogMetricsStale")"
# The manual page lists each metric that it prints, and no other.
listed=$(awk '/^\.Sh / { inside = $0 == ".Sh OUTPUT" } inside && /^\.It Sy tarvel_/ { print $3 }' "$page" | sort)
printed=$(sed -n 's/^# TYPE \([^ ]*\) .*/\1/p' "$textfile/tarvel.prom" | sort)
echo "$listed" >"$work/page-listed"
echo "$printed" >"$work/metrics-printed"
problems=""
want_same "the page's OUTPUT (got) and the metrics printed (wanted)" "$work/page-listed" "$work/metrics-printed"
verdict "the manual page lists the $(wc -l <<<"$printed") metrics printed" "$problems"

# ---- The lists of the metrics -----------------------------------------------
# Each metric printed, as each list of them names it: a piece of the text
# (its lines joined) of the README's Monitoring, the page's DESCRIPTION
# and the script's header; tests/README's table of this test's metrics
# names each, with the value of a row that names none ($metrics).
# metric | the README's piece | the page's | the script's header's
lists=$(cat <<'LISTS'
tarvel_nmi_watchdog|its value,|the value the kernel reports|the value, whether
tarvel_nmi_watchdog_switchable|whether it can be switched|whether the tunable can be switched|whether it can be switched
tarvel_nmi_watchdog_boot|the value the node's own set-up gives it at boot|the value the node's own set-up gives it at boot|the value the node's own set-up gives it at boot
tarvel_nmi_watchdog_profiling|how many `profile-nmi-off` runs|how many profile-nmi-off runs|the profile-nmi-off runs
tarvel_records_readable|whether the Slurm records could be read|whether the Slurm records could be read|or that they could not be
tarvel_nmi_watchdog_holders|Slurm jobs hold it off|Slurm jobs hold it off|the jobs that hold it off
tarvel_restore_unfinished|a restore that did not finish|a restore left unfinished|a restore left unfinished
tarvel_health_ok|the health check's verdict|the health check's verdict|the health check's verdict
tarvel_health_unknown|(or that it could not tell)|(or that it could not tell)|(or that it could not tell)
tarvel_counters_pinned|the pinned counters free on each CPU|finds free on each CPU|the pinned counters that tarvel-counters finds free
tarvel_counters_refused|(or why they were not counted|or why they were not counted|(or why they were not counted)
LISTS
)
# joined: standard input's lines, a blank apart, as prose reads them.
joined() { awk '{ printf "%s%s", (NR > 1 ? " " : ""), $0 }'; }
# The README's first paragraph under Monitoring, the page's DESCRIPTION up
# to its first .Pp, the script's header up to its first blank comment line.
declare -A list_text=(
	["the README's Monitoring"]=$(sed -n '/^## Monitoring$/,/^## /p' "$readme" | sed -n '3,/^$/p' | joined)
	["tarvel-metrics(1)'s DESCRIPTION"]=$(sed -n '/^\.Sh DESCRIPTION$/,/^\.Pp$/p' "$page" | joined)
	["the script's header"]=$(sed -n '3,/^#$/p' "$tool" | sed 's/^# *//' | joined)
)
for list in "${!list_text[@]}"; do
	[ -n "${list_text[$list]}" ] || bail_out "no text of $list"
done
plan 5
listed=$(rows_in "$lists" | cut -d '|' -f 1 | sort)
verdict "the test's lists table has a row for each metric printed, and for no other" \
	"$([ "$listed" = "$printed" ] || echo " it has:"$'\n'"$listed"$'\n'"printed:"$'\n'"$printed")"
for column in 2:"the README's Monitoring" 3:"tarvel-metrics(1)'s DESCRIPTION" 4:"the script's header"; do
	list=${column#*:} problems=""
	while IFS='|' read -r metric piece; do
		[[ ${list_text[$list]} == *"$piece"* ]] || problems+=" $metric: it lacks '$piece';"
	done < <(rows_in "$lists" | cut -d '|' -f "1,${column%%:*}")
	verdict "$list names each metric" "$problems"
done
# tests/README's table: "| `NAME` | VALUE |" after "| metric | where a row names none |".
maintainers=$(dirname "$(realpath "$0")")/../README.md
# shellcheck disable=SC2016 # Markdown's backquotes
tabled=$(sed -n '/^ *| metric | where a row names none |$/,/^ *$/p' "$maintainers" | sed -n 's/^ *| `\(tarvel_[a-z_]*\)` | \(.*\) |$/\1=\2/p')
problems=""
for metric in $printed; do
	grep -q "^$metric=" <<<"$tabled" || problems+=" $metric: no row;"
	[[ $metric == tarvel_counters_* || " ${metrics[*]} " == *" ${metric#tarvel_}="* ]] ||
		problems+=" $metric: not in the test's \$metrics;"
done
for metric in "${metrics[@]}"; do
	value=${metric#*=}
	case $value in VALUE) value="the stand-in's value" ;; -) value=– ;; esac
	grep -qxF "tarvel_${metric%%=*}=$value" <<<"$tabled" || problems+=" tarvel_${metric%%=*}: not '$value';"
done
while IFS='=' read -r metric _; do
	grep -qx "$metric" <<<"$printed" || problems+=" $metric: not printed;"
done <<<"$tabled"
verdict "tests/README's table of this test's metrics and the test's own name each metric printed, with the same values" "$problems"

# ---- The page's promises ---------------------------------------------------
# "It writes nothing but its output": run where every mount is read-only
# (in a mount namespace of its own), it prints what it prints where they
# are not (the tunable, now on a read-only mount, not switchable), and
# says nothing.
# visible_mounts: the point and options of each mount that is on top, which
# no later mount at its point or above it hides: on a booted machine mounts
# stack, and the test's own /run and /proc hide what lies beneath them.
visible_mounts() {
	awk '{ point[NR] = $5; options[NR] = $6 }
		END { for (i = 1; i <= NR; i++) { hidden = 0
			for (j = i + 1; j <= NR && !hidden; j++)
				hidden = point[j] == point[i] || point[j] == "/" || index(point[i], point[j] "/") == 1
			if (!hidden) print point[i], options[i] } }' /proc/self/mountinfo
}
read_only_run() {
	visible_mounts | while read -r target _; do
		mount -o remount,bind,ro "$(printf '%b' "$target")" || echo "cannot remount $target read-only" >&2
	done
	visible_mounts | awk '$2 !~ /^ro(,|$)/ { print $1 " is not read-only"; bad = 1 } END { exit bad }' >&2 || exit 125
	exec "$@"
}
plan 1
# shellcheck disable=SC2086 # the CPUs, then a word a unit
counting_units ${counting_of[arm64]%|*}
for run in writable read-only; do
	command=(env -i LD_PRELOAD="$perf" "TARVEL_PERF_${counting_of[arm64]#*|}" "$tool")
	[ "$run" = writable ] || command=(unshare --mount --propagation private bash -c "$(declare -f visible_mounts read_only_run); read_only_run \"\$@\"" - "${command[@]}")
	timeout 60 "${command[@]}" </dev/null >"$work/printed-$run" 2>"$work/said-$run"
	echo "$?" >>"$work/said-$run"
done
problems=''
sed 's/^tarvel_nmi_watchdog_switchable 1$/tarvel_nmi_watchdog_switchable 0/' "$work/printed-writable" >"$work/printed-wanted"
want_same "printed where all is read-only" "$work/printed-read-only" "$work/printed-wanted"
want_same "said (and the exit status)" "$work/said-read-only" "$work/said-writable"
want "said where writable" "$(cat "$work/said-writable")" 0
verdict "it writes nothing but its output: run where all is read-only, it prints the same, and says nothing" "$problems"

# ---- The command line ------------------------------------------------------
# arguments (DIR: the textfile folder) | exit | what standard error holds (- nothing)
usages=$(cat <<'USAGES'
x|2|^usage: tarvel-metrics \[--textfile DIR\]$
--textfile|2|^usage: tarvel-metrics
--textfile DIR x|2|^usage: tarvel-metrics
--textfile DIR|0|-
USAGES
)
# want_said PATTERN: what the run said ($work/err) nothing where PATTERN
# is -, else one line that PATTERN matches; adds to $problems.
want_said() {
	if [ "$1" = - ]; then
		[ ! -s "$work/err" ] || problems+=" stderr: $(cat "$work/err");"
	elif [ "$(wc -l <"$work/err")" != 1 ] || ! grep -qE -- "$1" "$work/err"; then
		problems+=" stderr: $(cat "$work/err");"
	fi
}
plan "$(($(rows "$usages") + 1))"
while IFS='|' read -r arguments want_exit pattern; do
	arguments=${arguments//DIR/$textfile}
	# shellcheck disable=SC2086 # the arguments, a word each
	env -i "$tool" $arguments </dev/null >"$work/out" 2>"$work/err"
	status=$?
	problems=""
	want exit "$status" "$want_exit"
	want_said "$pattern"
	[ ! -s "$work/out" ] || problems+=" stdout: $(head -c 200 "$work/out");"
	verdict "tarvel-metrics $arguments: exit $want_exit" "$problems"
done < <(table "$usages")
# A run renames a new file over the old one, and leaves nothing else.
before=$(stat -c %i "$textfile/tarvel.prom")
env -i "$tool" --textfile "$textfile" </dev/null >/dev/null 2>&1
left=$(find "$textfile" -mindepth 1 | tr '\n' ' ')
verdict "a second run renames a new tarvel.prom into place, mode 644, and leaves nothing else" \
	"$([ "$(stat -c %i:%a "$textfile/tarvel.prom")" != "$before:644" ] && [ "$(stat -c %a "$textfile/tarvel.prom")" = 644 ] &&
		[ "$left" = "$textfile/tarvel.prom " ] || echo " left: $left")"

# ---- The textfile folder ----------------------------------------------------
# Each row runs tarvel-metrics --textfile $base/dir, where dir is root's, of
# mode 755 and holds an old tarvel.prom ("old"), beside a file of root's
# (victim, mode 600) and an empty folder (outside), after the row's change:
# link-aside, a link to victim planted at the aside name that mktemp
# gives (as one who wins the race would); folder, tarvel.prom a folder;
# folder-link, tarvel.prom a link to outside; mode:M, dir of mode M;
# owner:U, dir of user U's; swapped, $base of user 65534's (as Debian's
# /var/lib/prometheus is prometheus'), which renames dir to dir.held and
# makes its own dir when mktemp runs; read-only, full: dir a tmpfs so.
# name | change | exit | standard error (ERE) | each path under $base then
# (path, type, owner, mode, first line or link target; "new" the metrics;
# .tarvel.prom.* an aside name), "," apart
folders=$(cat <<'FOLDERS'
a link to a file outside planted at the aside name|link-aside|1|^tarvel-metrics: cannot write in .*/dir: File exists$|dir d 0 755 -, dir/.tarvel.prom.* l 0 777 ../victim, dir/tarvel.prom f 0 644 old, outside d 0 755 -, victim f 0 600 victim
tarvel.prom a folder|folder|1|^tarvel-metrics: cannot rename \.tarvel\.prom\.[A-Za-z0-9]{6} to .*/dir/tarvel\.prom: cannot overwrite directory|dir d 0 755 -, dir/tarvel.prom d 0 755 -, outside d 0 755 -, victim f 0 600 victim
tarvel.prom a link to a folder outside|folder-link|0|-|dir d 0 755 -, dir/tarvel.prom f 0 644 new, outside d 0 755 -, victim f 0 600 victim
a folder all can write in, sticky|mode:1777|1|^tarvel-metrics: .*/dir is of mode 1777: others than its owner can write in it$|dir d 0 1777 -, dir/tarvel.prom f 0 644 old, outside d 0 755 -, victim f 0 600 victim
a folder its group can write in|mode:775|1|^tarvel-metrics: .*/dir is of mode 775: others|dir d 0 775 -, dir/tarvel.prom f 0 644 old, outside d 0 755 -, victim f 0 600 victim
root's folder, for which another user who owns the folder above puts a link to another of root's|linked|1|^tarvel-metrics: .*/dir leads to .*/outside: a link on the way|dir l 0 777 outside, outside d 0 755 -, victim f 0 600 victim
a folder of another user|owner:65534|1|^tarvel-metrics: .*/dir is uid 65534's, not root's|dir d 65534 755 -, dir/tarvel.prom f 0 644 old, outside d 0 755 -, victim f 0 600 victim
root's folder in one of another user, who swaps it midway|swapped|0|-|dir d 65534 755 -, dir.held d 0 755 -, dir.held/tarvel.prom f 0 644 new, outside d 0 755 -, victim f 0 600 victim
a read-only folder|read-only|1|^tarvel-metrics: cannot write in .*/dir: Read-only file system$|dir d 0 755 -, dir/tarvel.prom f 0 644 old, outside d 0 755 -, victim f 0 600 victim
a full folder|full|1|^tarvel-metrics: cannot write in .*/dir: No space left on device$|dir d 0 755 -, dir/filler f 0 644 -, dir/tarvel.prom f 0 644 old, outside d 0 755 -, victim f 0 600 victim
FOLDERS
)
base=$work/folders
must chmod 711 "$work"
# mktemp_standin SCRIPT: a mktemp first in the scripts' PATH, which runs
# SCRIPT (its arguments mktemp's) and logs that it ran.
mktemp_standin() {
	printf '#!/bin/sh\necho ran >>%q\n%s\n' "$work/mktemp-ran" "$1" >/usr/local/sbin/mktemp || bail_out "cannot write a mktemp"
	must chmod 755 /usr/local/sbin/mktemp
	at_row_end rm /usr/local/sbin/mktemp
}
# folder_change CHANGE: $base made afresh with the row's CHANGE.
folder_change() {
	if ! rm -rf "$base" || ! mkdir -m 755 "$base" "$base/outside" "$base/dir"; then
		bail_out "cannot make $base"
	fi
	case $1 in
	read-only) new_tmpfs mode=755,size=64k "$base/dir" ;;&
	full) new_tmpfs mode=755,size=4k "$base/dir" ;;&
	read-only | full) at_row_end umount "$base/dir" ;;
	esac
	if ! echo old >"$base/dir/tarvel.prom" || ! echo victim >"$base/victim" || ! chmod 600 "$base/victim"; then
		bail_out "cannot fill $base"
	fi
	case $1 in
	link-aside)
		# shellcheck disable=SC2016 # the stand-in's own expansions
		mktemp_standin 'name=$(/usr/bin/mktemp "$@") || exit; rm -f "$name"; ln -s ../victim "$name"; echo "$name"'
		;;
	folder) must rm "$base/dir/tarvel.prom" && must mkdir "$base/dir/tarvel.prom" ;;
	folder-link) must ln -sf ../outside "$base/dir/tarvel.prom" ;;
	mode:*) must chmod "${1#mode:}" "$base/dir" ;;
	owner:*) must chown "${1#owner:}" "$base/dir" ;;
	linked) must chown 65534 "$base" && must rm -r "$base/dir" && must ln -s outside "$base/dir" ;;
	swapped)
		must chown 65534 "$base"
		mktemp_standin "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'mv $base/dir $base/dir.held && mkdir -m 755 $base/dir' || exit
exec /usr/bin/mktemp \"\$@\""
		;;
	read-only) remount_read_only "$base/dir" ;;
	full)
		dd if=/dev/zero of="$base/dir/filler" bs=4k 2>/dev/null
		[ "$(df --output=avail "$base/dir" | tail -n 1)" -eq 0 ] || bail_out "$base/dir is not full"
		;;
	esac
}
# listing: each path under $base, as the table's last column shows it.
listing() {
	(cd "$base" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort | while IFS= read -r path; do
		what=- type=$(stat -c %F "$path")
		case $type in
		'symbolic link') what=$(readlink "$path") type=l ;;
		'regular file' | 'regular empty file') read -r what <"$path"; type=f ;;
		directory) type=d ;;
		esac
		case $what in '# HELP '*) what=new ;; '') what=- ;; esac
		printf '%s %s %s %s, ' "$path" "$type" "$(stat -c '%u %a' "$path")" "$what"
	done) | sed 's/\.tarvel\.prom\.[A-Za-z0-9]\{6\}/.tarvel.prom.*/g; s/, $//'
}
plan "$(($(rows "$folders") + 1))"
while IFS='|' read -r name change want_exit pattern want_left; do
	folder_change "$change"
	rm -f "$work/mktemp-ran"
	env -i "$tool" --textfile "$base/dir" </dev/null >"$work/out" 2>"$work/err"
	status=$?
	problems=""
	want exit "$status" "$want_exit"
	want_said "$pattern"
	case $change in link-aside | swapped) [ -s "$work/mktemp-ran" ] || problems+=" mktemp never ran: nothing planted;" ;; esac
	want "left" "$(listing)" "$want_left"
	verdict "--textfile: $name: exit $want_exit" "$problems"
	end_row
done < <(table "$folders")
# As a user, it counts nothing, and says so.  The user runs copies of the
# tools and the Slurm scripts' common part in a folder it may read (the
# tree may be in a home folder closed to it), the copy of tarvel-metrics
# naming that folder's scripts.
user_tools=$work/user
must mkdir -m 755 "$user_tools"
must chmod 711 "$work"
must cp -r "$(sed -n "s/^slurm_scripts='\(.*\)'$/\1/p" "$tool")" "$user_tools/slurm"
must cp "$counters" "$user_tools/tarvel-counters"
sed "s|^slurm_scripts=.*|slurm_scripts='$user_tools/slurm'|" "$tool" >"$user_tools/tarvel-metrics" ||
	bail_out "cannot copy $tool"
must chmod -R a+rX "$user_tools"
must chmod 755 "$user_tools/tarvel-metrics"
as_user=$(setpriv --reuid=65534 --regid=65534 --clear-groups env -i "$user_tools/tarvel-metrics" 2>&1)
verdict "as a user: $(grep '^tarvel_counters_refused' <<<"$as_user")" \
	"$(has "$as_user" '^tarvel_counters_refused\{reason="not run as root"\} 1$' && lacks "$as_user" '^tarvel_counters_pinned' || echo " it printed:"$'\n'"$as_user")"
# The page names each reason that tarvel-metrics gives of its own (held
# off, not root) as the script gives it.
plan 1
[ -s "$work/refused-held" ] || bail_out "no run with the watchdog held off"
item=$(sed -n '/^\.It Sy tarvel_counters_refused$/,/^\.\(It\|El\)\( \|$\)/p' "$page")
problems=""
for sample in "$(cat "$work/refused-held")" "$(grep '^tarvel_counters_refused{' <<<"$as_user")"; do
	reason=$(sed -n 's/^tarvel_counters_refused{reason="\(.*\)"} 1$/\1/p' <<<"$sample")
	[ -n "$reason" ] || bail_out "no reason in '$sample'"
	grep -qE "^\.Ql $reason( [:,;.])?$" <<<"$item" || problems+=" it lacks .Ql $reason;"
done
verdict "tarvel-metrics(1)'s tarvel_counters_refused gives the reasons the script gives of its own" "$problems"
# The status it gives of the health check that could not tell is the
# verdict's that records.sh gives.
plan 1
health_status "${health%/*}/records.sh" unknown
item=$(sed -n '/^\.It Sy tarvel_health_unknown$/,/^\.It /p' "$page" | joined)
verdict "tarvel-metrics(1)'s tarvel_health_unknown gives the health check's status where it could not tell" \
	"$([[ $item == *"(its exit status $verdict_status,"* ]] || echo " not $verdict_status: $item")"
stop_group "$exporter"
finish
