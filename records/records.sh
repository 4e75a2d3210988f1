#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2034 # it sets variables for the scripts
# What the Slurm prolog, epilog and health check and tarvel-metrics share:
# the paths, the settings, the records of the jobs that hold the watchdog
# off and their lock, the health check's verdicts, the log.  Installed
# beside the Slurm scripts, which source it from their own folder.  Run
# alone, it defines them and ends.
#
# The records, in /run/tarvel (a folder of root's, mode 0700): job.N for
# each job that holds the watchdog off (the slurmd that ran its prolog:
# "PID STARTTIME", or nothing where no slurmd ran it: the health check's
# clue where Slurm cannot be asked); saved, the value the node had before
# the first of them, which stays until it is back.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The folder of the scripts, which source this file from it.
# shellcheck disable=SC2154 # they set it
library=${here:-}
tunable=/proc/sys/kernel/nmi_watchdog
records=/run/tarvel
settings=/etc/default/tarvel-slurm
lock_seconds=60
# The health check's verdicts, its exit statuses, read by name: where it
# could not tell, it says neither ok nor not ok.
health_ok=0
health_not_ok=1
health_unknown=2
said=''

# note TEXT: a line for the log, written by say_all once no lock is held.
note() {
	said="$said${said:+
}$*"
}

# say_all: every noted line, to syslog (tag tarvel) and to standard
# output, which slurmd writes into its own log when a prolog fails.
say_all() {
	[ -n "$said" ] || return 0
	printf '%s\n' "$said" | while IFS= read -r line; do
		logger -t tarvel -- "$line" 2>/dev/null
		printf 'tarvel: %s\n' "$line" 2>/dev/null
	done
	said=''
}

# settings_of FILE: reads the setting, never runs it: "PARTITIONS=" and
# "FEATURE=", each with or without quotes and "export", blanks before it;
# partitions apart by blanks or commas, one feature; the last such line
# counts.  Prints "FEATURE P..." ("-" for no feature; no P: every
# partition), or "bad LINE: TEXT" where a line that names PARTITIONS or
# FEATURE is not of that form.
settings_of() {
	[ -r "$1" ] || { echo -; return; }
	awk '
		/^[ \t]*(#|$)/ { next }
		/PARTITIONS|FEATURE/ {
			v = $0
			sub(/^[ \t]*(export[ \t]+)?[A-Z]+=/, "", v)
			sub(/[ \t]*#.*$/, "", v)
			gsub(/["\047,]/, " ", v)
			if ($0 ~ /^[ \t]*(export[ \t]+)?PARTITIONS=("[A-Za-z0-9_., \t-]*"|\047[A-Za-z0-9_., \t-]*\047|[A-Za-z0-9_.,-]*)[ \t]*(#.*)?$/) {
				list = v; next
			}
			if ($0 ~ /^[ \t]*(export[ \t]+)?FEATURE=("[A-Za-z0-9_.-]*"|\047[A-Za-z0-9_.-]*\047|[A-Za-z0-9_.-]*)[ \t]*(#.*)?$/) {
				feature = v; gsub(/[ \t]/, "", feature); next
			}
			print "bad " NR ": " $0; bad = 1; exit
		}
		END { if (!bad) { out = feature == "" ? "-" : feature; n = split(list, names, /[ \t]+/)
			for (i = 1; i <= n; i++) if (names[i] != "") out = out " " names[i]; print out } }' "$1"
}

# job_listed PARTITION CONSTRAINTS: whether the setting lists PARTITION
# (or lists none) and, where it names a FEATURE, the job's constraints
# (SLURM_JOB_CONSTRAINTS) name it; status 2, with $why, where the setting
# cannot be read.
job_listed() {
	setting=$(settings_of "$settings")
	case $setting in
	bad*)
		setting=${setting#bad }
		why="$settings:${setting%%:*}: cannot read \"${setting#*: }\" (it takes PARTITIONS=\"NAME ...\" and FEATURE=NAME)"
		return 2
		;;
	esac
	feature=${setting%% *}
	[ "$feature" = - ] || constraints_name "$feature" "$2" || return 1
	case $setting in *' '*) ;; *) return 0 ;; esac
	case " ${setting#* } " in *" $1 "*) return 0 ;; esac
	return 1
}

# constraints_name FEATURE CONSTRAINTS: whether CONSTRAINTS (as sbatch -C
# takes them: "gpu&nmioff", "[rack1|rack2]&nmioff") name FEATURE as a
# whole word; "!FEATURE" does not.
constraints_name() {
	set -f
	old_ifs=$IFS IFS='&|[]()*,: '
	# shellcheck disable=SC2086 # split into words on purpose
	set -- "$1" $2
	IFS=$old_ifs
	set +f
	wanted=$1
	shift
	for word in "$@"; do
		[ "$word" != "$wanted" ] || return 0
	done
	return 1
}

# records_trusted: whether $records is a folder of root's, mode 0700, and
# no symlink; $why says what it is otherwise.
records_trusted() {
	why="$records is not a folder of root's of mode 0700"
	[ ! -L "$records" ] && [ -d "$records" ] && [ "$(stat -c %u:%a "$records")" = 0:700 ]
}

# lock_records [SECONDS]: the records folder locked, on fd 9 (held until
# unlock or exit), waiting up to SECONDS ($lock_seconds by default).  The
# folder itself is locked: opening it never blocks, where a FIFO or a
# device in its place would.
lock_records() {
	why="cannot lock $records within ${1:-$lock_seconds} s"
	{ command exec 9<"$records" && flock -w "${1:-$lock_seconds}" 9; } 2>/dev/null
}

unlock_records() {
	command exec 9<&- 2>/dev/null
}

# slurmd_of_this_run: "PID STARTTIME" of the slurmd that runs this script,
# or nothing where no slurmd does.
slurmd_of_this_run() {
	comm=''
	{ read -r comm <"/proc/$PPID/comm"; } 2>/dev/null
	[ "$comm" = slurmd ] || return 0
	echo "$PPID $(started "$PPID")"
}

# started PID: when PID started (clock ticks since boot), or nothing.
started() {
	sed -n 's/^[0-9]* (.*) [A-Za-z] //p' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f19
}

# holders EXCEPT: the jobs holding the watchdog off, but job EXCEPT, each
# after a blank (" 21 22").  A job whose epilog has begun (ended.N beside
# job.N) holds nothing, even where that epilog was stopped before it
# released its record; $released lists those.
holders() {
	released=''
	for record in "$records"/job.*; do
		if [ ! -e "$record" ] || [ "$record" = "$records/job.$1" ]; then
			continue
		fi
		if [ -e "$records/ended.${record##*/job.}" ]; then
			released="$released ${record##*/job.}"
			continue
		fi
		printf ' %s' "${record##*/job.}"
	done
}

# drop_released: under the lock, the records of the jobs whose epilog
# began but did not finish.
drop_released() {
	for each in $(holders '' >/dev/null; echo "$released"); do
		rm -f "$records/job.$each" "$records/ended.$each"
	done
}

# jobs_say JOBS ONE MANY: "job 21 ONE" where JOBS (as holders prints them)
# is one job, "jobs 21 22 MANY" where it is a few, in number order, and
# "12 jobs (3 4 30 39 40 ...) MANY" where it is more.
jobs_say() {
	case $1 in
	' '*' '*) ;;
	*) echo "job$1${2:+ $2}"; return ;;
	esac
	# shellcheck disable=SC2086 # the jobs, a word each
	set -- "$(printf '%s\n' $1 | sort -n | tr '\n' ' ')" "$3"
	set -- "${1% }" "$2"
	case $1 in
	*' '*' '*' '*' '*' '*) echo "$(echo "$1" | wc -w) jobs ($(echo "$1" | cut -d' ' -f1-5) ...)${2:+ $2}" ;;
	*) echo "jobs $1${2:+ $2}" ;;
	esac
}

# read_value FILE: FILE's value where it is 0, 1 or 2, else nothing.
read_value() {
	value=''
	{ read -r value <"$1"; } 2>/dev/null
	case $value in 0 | 1 | 2) echo "$value" ;; esac
}

# restore VALUE: the NMI watchdog at VALUE: tarvel sets it, unless it reads
# VALUE already and needs no write (which tarvel fails where the tunable
# cannot be opened for writing).  Sets $restored: "back to VALUE", or
# "reads VALUE already" where nothing was written.
restore() {
	restored="reads $1 already"
	[ "$(read_value "$tunable")" != "$1" ] || return 0
	restored="back to $1"
	tarvel -nmi "$1"
}

# boot_value: the value an enabled tarvel@N unit sets at every boot, or
# nothing.
boot_value() {
	for link in /etc/systemd/system/*.wants/tarvel@[012].service; do
		[ -L "$link" ] || continue
		link=${link##*/tarvel@}
		echo "${link%.service}"
		return
	done
}

# kernel_switches: whether this kernel can switch the NMI watchdog at all.
# Not where the tunable cannot be opened for writing: mode 0444 (no
# hard-lockup detector on 6.5 to 6.18, or none built up to 6.4), or a
# read-only mount.  Elsewhere a kernel with no detector keeps mode 0644 (up
# to 6.4, and from 6.19) and reads 0, as one switched off does: only its
# answer to a write tells them apart (its log line is x86's alone, and
# leaves the ring buffer; the unit's result is there only where it runs).
# So root sends the kernel's tunable a blank line, which no kernel takes:
# one with a detector reads it and refuses it as no number (EINVAL), one
# with none refuses every write unread (errno 524).  Where the tunable is
# not the kernel's (no procfs there), or for a user, who may not write,
# the mode and the mount alone say.
kernel_switches() {
	case $(stat -L -c %a "$tunable" 2>/dev/null) in
	*[2367]*) ;;
	*) return 1 ;;
	esac
	if [ "$(id -u)" = 0 ] && [ "$(stat -f -c %T "$tunable" 2>/dev/null)" = proc ]; then
		case $(printf '\n' | LC_ALL=C dd of="$tunable" conv=notrunc 2>&1) in
		*'Invalid argument'*) return 0 ;;
		*) return 1 ;;
		esac
	fi
	# The mount on top, last in mountinfo, must be read-write.
	awk -v path="$tunable" '
		{ point = $5; gsub(/\\040/, " ", point)
		  if (path == point || point == "/" || index(path, point "/") == 1)
			if (length(point) >= length(best)) { best = point; options = $6 } }
		END { exit options !~ /(^|,)rw(,|$)/ }' /proc/self/mountinfo
}

# run_guarded KIND JOB FUNCTION: FUNCTION run in a subshell (it ends the
# script, setting an EXIT trap that calls finished), with a guard outside
# the script's
# process group.  slurmd stops a prolog or epilog at PrologEpilogTimeout
# with SIGTERM to the group and SIGKILL 10 ms later, too soon for a trap:
# the guard, which reads the script's fd 8 until it closes, logs what the
# stop of KIND left (left_by_KIND) where the script ended without saying
# so.  The script's status is the guard's.
# shellcheck disable=SC2016 # the guard's shell expands them
run_guarded() {
	# The noted lines go with the guarded part, which says them.
	trap - EXIT
	exec 3>&1
	{
		exec 8>&1 >&3 3>&-
		"$3"
	} | setsid sh -c '. "$0/records.sh" && stop_guard "$1" "$2"' "$library" "$1" "$2" >/dev/null 3>&-
	exit "$?"
}

# stopped_by_signals: a signal ends the guarded part without its EXIT
# trap, which bash would run, telling the guard of a finish it did not
# make: the guard then says the stop.
stopped_by_signals() {
	trap 'trap - EXIT; exit 143' HUP INT TERM
}

# finished STATUS: the script's end, with STATUS: the noted lines said,
# and the guard told.
finished() {
	unlock_records
	say_all
	echo "finished $1" >&8 2>/dev/null
	exit "$1"
}

# stop_guard KIND JOB: see run_guarded.
stop_guard() {
	while read -r word status; do
		[ "$word" != finished ] || exit "$status"
	done
	logger -t tarvel -- "job $2: $1 stopped by a signal; $("left_by_$1" "$2")" 2>/dev/null
	exit 143
}

# left_by_prolog JOB: what a stopped prolog of JOB left; the job's epilog,
# which slurmd runs all the same, releases what it kept.
left_by_prolog() {
	left="the NMI watchdog reads $(read_value "$tunable")"
	if [ -e "$records/job.$1" ]; then
		echo "its record kept, for the job's epilog to release and put back the node's value $(read_value "$records/saved"); $left"
	else
		echo "no record kept; $left, left as it is"
	fi
}

# left_by_epilog JOB: what a stopped epilog of JOB left.
left_by_epilog() {
	left_held=$(holders "$1")
	if [ -n "$left_held" ]; then
		left="the NMI watchdog stays off for $(jobs_say "$left_held")"
	elif [ -n "$(read_value "$records/saved")" ]; then
		left="the node's value $(read_value "$records/saved") kept for the next epilog (the NMI watchdog reads $(read_value "$tunable"))"
	else
		left="no NMI watchdog value kept; the NMI watchdog reads $(read_value "$tunable")"
	fi
	[ ! -e "$records/job.$1" ] || left="its record marked ended; $left"
	echo "$left"
}
