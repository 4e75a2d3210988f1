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
# each job that holds the watchdog off (what ran its prolog: "PID
# STARTTIME slurmd", or "... slurmstepd" under PrologFlags=RunInJob, or
# nothing where neither did; an older prolog wrote "PID STARTTIME" of a
# slurmd: the health check's clue where Slurm cannot be asked); saved,
# the value the node had before the first of them, which stays until it
# is back.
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
newline='
'

# note TEXT: a line for the log, written by say_all once no lock is held.
note() {
	said="$said${said:+
}$*"
}

# say_all: every noted line, to syslog (tag tarvel) and to standard
# output, which slurmd writes into its own log when a prolog fails.
say_all() {
	[ -n "$said" ] || return 0
	unsaid=$said$newline said=''
	while [ -n "$unsaid" ]; do
		line=${unsaid%%"$newline"*} unsaid=${unsaid#*"$newline"}
		logger -t tarvel -- "$line" 2>/dev/null
		printf 'tarvel: %s\n' "$line" 2>/dev/null
	done
}

# finished STATUS: the script's end, with STATUS: the noted lines said,
# and the guard told.
finished() {
	unlock_records
	say_all
	echo "finished $1" >&8 2>/dev/null
	exit "$1"
}

unlock_records() {
	command exec 9<&- 2>/dev/null
}

# The characters of a partition's name, and of a feature's, listed in
# full: a range would follow the locale where the shell does.
name_chars=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-
blank='	 '

# settings_of FILE: reads the setting, never runs it: "PARTITIONS=" and
# "FEATURE=", each with or without quotes and "export", blanks before it;
# partitions apart by blanks or commas, one feature; the last such line
# counts.  Sets $setting: "FEATURE P..." ("-" for no feature; no P: every
# partition), "bad LINE: TEXT" where a line that names PARTITIONS or
# FEATURE is not of that form, or nothing where FILE is a folder.  The
# shell's own read, so that a job costs no program for it.
settings_of() {
	setting=- partitions='' feature='' number=0
	[ -r "$1" ] || return 0
	[ ! -d "$1" ] || { setting=''; return 0; }
	while IFS= read -r line || [ -n "$line" ]; do
		number=$((number + 1))
		if ! setting_line "$line"; then
			setting="bad $number: $line"
			return 0
		fi
	done <"$1"
	setting=${feature:--}
	set -f
	old_ifs=$IFS IFS="$blank,"
	# shellcheck disable=SC2086 # split into names on purpose
	set -- $partitions
	IFS=$old_ifs
	set +f
	for name in "$@"; do
		[ -z "$name" ] || setting="$setting $name"
	done
}

# setting_line LINE: takes LINE's PARTITIONS or FEATURE into $partitions
# or $feature; a blank line, a comment and a line that names neither
# change nothing.  Fails where LINE names one but is not of the form.
setting_line() {
	words=${1#"${1%%[!"$blank"]*}"}
	case $words in '' | '#'*) return 0 ;; esac
	case $1 in *PARTITIONS* | *FEATURE*) ;; *) return 0 ;; esac
	case $words in
	export["$blank"]*) words=${words#export} words=${words#"${words%%[!"$blank"]*}"} ;;
	esac
	case $words in
	PARTITIONS=*) setting_value "${words#PARTITIONS=}" ",$blank$name_chars" ",$name_chars" &&
		partitions=$taken ;;
	FEATURE=*) setting_value "${words#FEATURE=}" "$name_chars" "$name_chars" && feature=$taken ;;
	*) return 1 ;;
	esac
}

# setting_value TEXT QUOTED BARE: sets $taken, the value TEXT gives: in
# double or single quotes, of the characters QUOTED, or bare, of BARE;
# then blanks, and a comment, may follow.  Fails where TEXT is none of
# these.
setting_value() {
	case $1 in
	[\"\']*)
		quote=${1%"${1#?}"} taken=${1#?}
		case $taken in *"$quote"*) ;; *) return 1 ;; esac
		rest=${taken#*"$quote"} taken=${taken%%"$quote"*}
		rest=${rest#"${rest%%[!"$blank"]*}"}
		case $rest in '' | '#'*) ;; *) return 1 ;; esac
		case $taken in *[!"$2"]*) return 1 ;; esac
		;;
	*)
		taken=${1%%#*}
		taken=${taken%"${taken##*[!"$blank"]}"}
		case $taken in *[!"$3"]*) return 1 ;; esac
		;;
	esac
}

# job_listed PARTITION CONSTRAINTS: whether the setting lists PARTITION
# (or lists none) and, where it names a FEATURE, the job's constraints
# (SLURM_JOB_CONSTRAINTS) name it; status 2, with $why, where the setting
# cannot be read.
job_listed() {
	settings_of "$settings"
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

# A script names in $job_selection the function that ends it where its
# job is not one to handle: run here, once what it needs is defined, it
# spares such a job the reading of the rest.
[ -z "${job_selection:-}" ] || "$job_selection"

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

# runner_of_this_run: "PID STARTTIME KIND" of the Slurm daemon that runs
# this script, KIND slurmd or, under PrologFlags=RunInJob, slurmstepd:
# the job's extern step, which runs its prolog and epilog and lives as
# long as the job does on this node (and a restart of slurmd); nothing
# where neither does (run by hand).
runner_of_this_run() {
	comm=''
	{ read -r comm <"/proc/$PPID/comm"; } 2>/dev/null
	case $comm in
	slurmd | slurmstepd) ;;
	*) return 0 ;;
	esac
	start_of "$PPID"
	echo "$PPID $began $comm"
}

# started PID: when PID started (clock ticks since boot), or nothing.
started() {
	start_of "$1"
	[ -z "$began" ] || echo "$began"
}

# start_of PID: sets $began, when PID started (clock ticks since boot:
# the 19th field after the state, past a name that may hold blanks and
# parentheses), or nothing.
start_of() {
	began='' fields=''
	{ read -r fields <"/proc/$1/stat"; } 2>/dev/null
	case $fields in [0-9]*' ('*') '[A-Za-z]' '*) ;; *) return 0 ;; esac
	# shellcheck disable=SC2086 # numbers, a word each
	set -- ${fields##*') '[A-Za-z]' '}
	[ "$#" -lt 19 ] || { shift 18 && began=$1; }
}

# holders EXCEPT: prints $held (see find_holders).
holders() {
	find_holders "$1"
	printf '%s' "$held"
}

# find_holders EXCEPT: sets $held, the jobs holding the watchdog off, but
# job EXCEPT, each after a blank (" 21 22").  A job whose epilog has begun
# (ended.N beside job.N) holds nothing, even where that epilog was stopped
# before it released its record; $released lists those.
find_holders() {
	held='' released=''
	for record in "$records"/job.*; do
		if [ ! -e "$record" ] || [ "$record" = "$records/job.$1" ]; then
			continue
		fi
		if [ -e "$records/ended.${record##*/job.}" ]; then
			released="$released ${record##*/job.}"
			continue
		fi
		held="$held ${record##*/job.}"
	done
}

# drop_released: under the lock, the records of the jobs whose epilog
# began but did not finish.
drop_released() {
	find_holders ''
	for each in $released; do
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

# read_value FILE: prints $got (see value_of).
read_value() {
	value_of "$1"
	[ -z "$got" ] || echo "$got"
}

# value_of FILE: sets $got, FILE's value where it is 0, 1 or 2, else
# nothing.
value_of() {
	got=''
	{ read -r got <"$1"; } 2>/dev/null
	case $got in 0 | 1 | 2) ;; *) got='' ;; esac
}

# restore VALUE: the NMI watchdog at VALUE: tarvel sets it, unless it reads
# VALUE already and needs no write (which tarvel fails where the tunable
# cannot be opened for writing).  Sets $restored: "back to VALUE", or
# "reads VALUE already" where nothing was written.
restore() {
	restored="reads $1 already"
	value_of "$tunable"
	[ "$got" != "$1" ] || return 0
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
# so.  The script's status is the guard's.  The guard reads this file only
# where it has a stop to say.
# shellcheck disable=SC2016 # the guard's shell expands them
run_guarded() {
	# The noted lines go with the guarded part, which says them.
	trap - EXIT
	exec 3>&1
	{
		exec 8>&1 >&3 3>&-
		"$3"
	} | setsid sh -c 'while read -r word status; do
		[ "$word" != finished ] || exit "$status"
	done
	. "$0/records.sh" && say_stopped "$1" "$2"' "$library" "$1" "$2" >/dev/null 3>&-
	exit "$?"
}

# stopped_by_signals: a signal ends the guarded part without its EXIT
# trap, which bash would run, telling the guard of a finish it did not
# make: the guard then says the stop.
stopped_by_signals() {
	trap 'trap - EXIT; exit 143' HUP INT TERM
}

# say_stopped KIND JOB: the guard's line for a stop (see run_guarded).
say_stopped() {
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
	find_holders "$1"
	if [ -n "$held" ]; then
		left="the NMI watchdog stays off for $(jobs_say "$held")"
	elif [ -n "$(read_value "$records/saved")" ]; then
		left="the node's value $(read_value "$records/saved") kept for the next epilog (the NMI watchdog reads $(read_value "$tunable"))"
	else
		left="no NMI watchdog value kept; the NMI watchdog reads $(read_value "$tunable")"
	fi
	[ ! -e "$records/job.$1" ] || left="its record marked ended; $left"
	echo "$left"
}
