# shellcheck shell=bash disable=SC2034 # it sets variables for the scripts
# SPDX-License-Identifier: MIT
# Part of the tests' library (harness.bash sources it): stand-ins for the
# tunable, inside a private mount namespace, and the FIFO stand-in's server;
# stand-ins for the tarvel and logger that the shipped scripts call.
#
# stand_in KIND VALUE: puts a stand-in of KIND over $stand_in_target (by
# default the tunable), backed by $stand_in_file (by default
# $work/nmi_watchdog), holding VALUE (printf %b: "1\n").  The stand-in made
# before is taken away first.  Kinds:
#   writable   a file that takes the value, mode 0644
#   mode-0444  a file of mode 0444, as the kernel shows a tunable it will
#              not let anyone write, on a read-only mount (root writes a
#              plain 0444 file all the same)
#   read-only  a file of mode 0644 on a read-only mount, as in a container
#   kept-old   a FIFO; serve_fifo serves it like a kernel that takes the
#              written text and reports a value of its own choosing
#   missing    no file: a read-only tmpfs over the tunable's folder, as a
#              kernel without the tunable (nothing can create it)
# Each mount is checked: the target shows the backing file, a read-only
# one refuses a write, a missing one is absent.  A kind it does not know,
# or a mount that fails, is a bail-out: a check against the real tunable
# would mean nothing, and could change the machine.
stand_in_kind="" stand_in_file="" stand_in_target=""

stand_in() {
	local kind=$1 value=$2
	stand_in_file=${stand_in_file:-${work:?}/nmi_watchdog}
	stand_in_target=${stand_in_target:-$tunable}
	local target=$stand_in_target file=$stand_in_file
	stop_unless_private_mounts
	remove_stand_in
	case $kind in
	writable | mode-0444 | read-only)
		rm -f "$file"
		printf '%b' "$value" >"$file" || bail_out "cannot write $file"
		must chmod 644 "$file"
		bind_over "$file" "$target"
		[ "$kind" = writable ] || remount_read_only "$target"
		[ "$kind" = mode-0444 ] && must chmod 444 "$file"
		;;
	kept-old)
		rm -f "$file"
		must mkfifo -m 644 "$file"
		bind_over "$file" "$target"
		[ -p "$target" ] || bail_out "$target is not the FIFO"
		;;
	missing)
		new_tmpfs ro,mode=555 "$(dirname "$target")"
		[ ! -e "$target" ] || bail_out "$target is still there"
		if (: >>"$target") 2>/dev/null; then
			bail_out "$target can be created"
		fi
		;;
	*) bail_out "no stand-in of the kind '$kind'" ;;
	esac
	stand_in_kind=$kind
}

# stand_in_adopt KIND: the stand-in over $stand_in_target is one of KIND
# that another run made in this namespace; the next stand_in (or
# remove_stand_in) takes it away.
stand_in_adopt() {
	stand_in_kind=$1
}

# remove_stand_in: takes the stand-in away, and makes sure it is gone.
remove_stand_in() {
	local target=$stand_in_target
	case $stand_in_kind in
	"") return 0 ;;
	missing) must umount "$(dirname "$target")" ;;
	*)
		must umount "$target"
		covers "$stand_in_file" "$target" && bail_out "$target is still covered"
		;;
	esac
	stand_in_kind=""
}

# serve_fifo FIFO DIR SECONDS OPEN...: serves FIFO (the kept-old
# stand-in) for one run of a tool that opens it in the order given, each
# OPEN being r:TEXT (the tool reads, and gets TEXT, printf %b, less a
# closing newline) or w (the tool writes; its text is added to
# DIR/written).  DIR/served counts the opens served.  The server
# (fifo-server.sh) runs in a process group of its own and stops at its
# deadline, so nothing of it outlives the case that started it.  Sets
# $fifo_opens (how many it was given) and $fifo_server_pid.
serve_fifo() {
	local fifo=$1 dir=$2 seconds=$3
	shift 3
	fifo_opens=$# fifo_path=$fifo fifo_dir=$dir
	: >"$dir/written"
	echo 0 >"$dir/served"
	rm -f "$dir/opening"
	background "$seconds" "$dir/server.log" "$(dirname "${BASH_SOURCE[0]}")/fifo-server.sh" "$fifo" "$dir" "$@"
	# shellcheck disable=SC2154 # set by background, in harness.bash
	fifo_server_pid=$background_pid
}

# fifo_held FIFO: whether any process has FIFO open.
fifo_held() {
	local fd
	for fd in /proc/[0-9]*/fd/*; do
		[ "$fd" -ef "$1" ] && return 0
	done
	return 1
}

# answering TEXT OPENS: the opens OPENS ("r w r": read, write, read) as
# serve_fifo takes them, each read answered with TEXT, in $answered.
answering() {
	local open
	answered=()
	for open in $2; do
		if [ "$open" = r ]; then answered+=("r:$1"); else answered+=(w); fi
	done
}

# fifo_served [SECONDS]: stops the server, once it has served every open,
# ended, or waits to open the FIFO with nobody there to meet it (the tool
# has gone), or after SECONDS (5 by default); its status is whether it
# served every open it was given, and $fifo_problem says what it lacked.
fifo_served() {
	local served
	wait_until "${1:-5}" fifo_server_idle
	stop_group "$fifo_server_pid"
	served=$(cat "$fifo_dir/served")
	fifo_problem=""
	[ "$served" = "$fifo_opens" ] && return 0
	fifo_problem=" the FIFO served $served of $fifo_opens opens;"
	return 1
}

# fifo_server_idle: whether the server can serve no more opens of a tool
# that has gone.
fifo_server_idle() {
	[ "$(cat "$fifo_dir/served")" = "$fifo_opens" ] && return 0
	[ -e "$fifo_dir/opening" ] && ! fifo_held "$fifo_path" && return 0
	local state
	read -r _ _ state _ <"/proc/$fifo_server_pid/stat" 2>/dev/null || return 0
	[ "$state" = Z ]
}

# tarvel_stand_in FILE REAL CONTROL: at FILE, a tarvel that runs REAL,
# which files in the folder CONTROL make slow, fail or wait for a switch to
# one value N ("tarvel -nmi N"):
#   CONTROL/slow-N       "SECONDS" or "SECONDS fail": it waits that long,
#                        then runs REAL (or fails, having written nothing)
#   CONTROL/fail-once-N  it fails, once (the file goes)
#   CONTROL/hold-N       it waits until CONTROL/go is there (30 s at most)
#   CONTROL/together-N   two switches meet: the first to come waits for the
#                        other before it runs REAL and after, and the two
#                        run it one at a time, as the kernel takes writes
#                        (the stand-in, a file, is empty for a moment while
#                        one is written, where the other's read-back would
#                        find nothing)
# A slow or held switch first notes CONTROL/switching.  Each call's
# arguments are noted in CONTROL/calls, a line a call.
tarvel_stand_in() {
	cat >"$1" <<TARVEL || bail_out "cannot write $1"
#!/bin/sh
control=$3 value=none
echo "\$*" >>"\$control/calls"
[ "\$#" != 2 ] || value=\$2
# meet NAME: the first of two to come waits for the other (30 s at most).
meet() {
	if mkdir "\$control/\$1" 2>/dev/null; then
		for _ in \$(seq 1500); do [ ! -e "\$control/\$1.met" ] || break; sleep 0.02; done
	fi
	: >"\$control/\$1.met"
}
if [ -e "\$control/together-\$value" ]; then
	meet before
	flock "\$control/together-\$value" $2 "\$@"
	status=\$?
	meet after
	exit "\$status"
fi
if [ -e "\$control/fail-once-\$value" ]; then
	rm -f "\$control/fail-once-\$value"
	exit 1
fi
if [ -e "\$control/slow-\$value" ]; then
	: >"\$control/switching"
	read -r seconds outcome <"\$control/slow-\$value"
	sleep "\$seconds"
	[ "\$outcome" != fail ] || exit 1
fi
if [ -e "\$control/hold-\$value" ]; then
	: >"\$control/switching"
	for _ in \$(seq 300); do [ ! -e "\$control/go" ] || break; sleep 0.1; done
fi
exec $2 "\$@"
TARVEL
	must chmod 755 "$1"
}

# logger_stand_in FILE LOG: at FILE, a logger that appends its arguments,
# a line a call, to LOG.
logger_stand_in() {
	printf '#!/bin/sh\necho "$*" >>%q\n' "$2" >"$1" || bail_out "cannot write $1"
	must chmod 755 "$1"
}

# The health check's verdicts (ok, not ok, could not tell), by the names
# that records.sh gives their exit statuses (health_NAME): the shipped
# scripts and the tests read them by name, and a verdict that records.sh
# gives must be named here too (health_verdicts_known says so).
health_verdicts=(ok not_ok unknown)
# The library of the shipped scripts in this tree (records/), which gives them.
shipped_records=$(realpath -m "$(dirname "${BASH_SOURCE[0]}")/../../records/records.sh")

# health_statuses COMMON: "NAME STATUS", a line for each verdict that
# COMMON (records.sh) gives: each of its health_ variables that holds an
# exit status.
health_statuses() {
	bash -c '. "$1" >/dev/null 2>&1 || exit 1
		for name in $(compgen -v health_); do
			[[ ${!name} =~ ^[0-9]+$ ]] && echo "${name#health_} ${!name}"
		done' - "$1" || bail_out "cannot read the health check's verdicts in $1"
}

# health_status COMMON NAME: sets $verdict_status to the exit status of the
# verdict NAME, as COMMON gives it; a verdict that it or this library does
# not know bails out.
health_status() {
	local name status
	[[ " ${health_verdicts[*]} " == *" $2 "* ]] || bail_out "no health check verdict '$2' in the tests' library"
	while read -r name status; do
		[ "$name" != "$2" ] || { verdict_status=$status && return; }
	done < <(health_statuses "$1")
	bail_out "$1 gives no health check verdict '$2' (health_$2)"
}

# health_verdicts_known COMMON: adds to the caller's $problems each verdict
# that COMMON gives and the library does not name, or the other way round.
health_verdicts_known() {
	local given name
	given=" $(health_statuses "$1" | cut -d ' ' -f 1 | tr '\n' ' ')"
	for name in $given; do
		[[ " ${health_verdicts[*]} " == *" $name "* ]] ||
			problems+=" $1 gives the verdict health_$name, which health_verdicts in tests/lib/standin.bash does not name;"
	done
	for name in "${health_verdicts[@]}"; do
		[[ $given == *" $name "* ]] || problems+=" health_verdicts in tests/lib/standin.bash names '$name', which $1 does not give;"
	done
}

# health_stand_in FILE COMMON VERDICT: at FILE, a health check that says
# "tarvel: VERDICT (a stand-in)" and exits with the status that COMMON
# (records.sh) gives VERDICT, read by name as it runs; VERDICT "hangs",
# one that never ends.
health_stand_in() {
	if [ "$3" = hangs ]; then
		printf '#!/bin/sh\nexec sleep 600\n' >"$1" || bail_out "cannot write $1"
	else
		health_status "$2" "$3"
		# shellcheck disable=SC2016 # the stand-in's own
		printf '#!/bin/sh\n. %q\necho "tarvel: %s (a stand-in)"\nexit "$health_%s"\n' "$2" "$3" "$3" >"$1" ||
			bail_out "cannot write $1"
	fi
	must chmod 755 "$1"
}
