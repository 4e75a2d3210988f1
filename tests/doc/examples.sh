#!/bin/bash
# SPDX-License-Identifier: MIT
# The examples that run tarvel, read from the README and the manual page at
# test time and run as they stand against stand-ins for the tunable, in a
# private mount namespace with accounts and a sudo policy of the test's
# own (lib/sudo.bash) and tarvel in /usr/local/sbin (the profile test runs
# the README's profile-nmi-off example):
#   - the checks of "When tarvel exits 1", on each cause that a stand-in can
#     show: what they print must be what the table says;
#   - the job script that stops (the README's and the page's, the same),
#     and the user's sudo line;
#   - the commands of "Do I need it?": a member of perf, whose PATH has no
#     /usr/sbin, may run each one that goes through sudo without a password.
#
#   tests/doc/examples.sh TARVEL SOURCE BUILD    (as root)
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
readme=$(realpath -e "${2:-}/README.md") || bail_out "no README.md in '${2:-}'"
page=$(realpath -e "${3:-}/cli/tarvel.8") || bail_out "no manual page in the build '${3:-}'"
need_root
need_commands sudo setpriv setsid findmnt stat timeout
# A user namespace that maps root alone (a reproducibility check's) has no
# other user to be.
need_other_user
enter_private_mounts "$0" "$@"
deadline
make_work
must chmod 755 "$work"

# ---- The examples, as the documents hold them ------------------------------
doc_block "$readme" "When tarvel exits 1" 1 >"$work/checks"
doc_block "$readme" "Using it" 2 >"$work/readme-job-script"
doc_block "$page" EXAMPLES 1 >"$work/job-script"
for example in readme-job-script job-script; do
	grep -q 'tarvel -nmi' "$work/$example" || bail_out "no $example that runs tarvel in the documents"
done
user_line=$(doc_block "$readme" "Letting users switch the watchdog" 2)
[ -n "$user_line" ] || bail_out "the README shows no 'sudo tarvel -nmi 0' for a member of perf"

# ---- A machine of the test's own -------------------------------------------
member_machine "$work" "$tool"
# run_as NAME COMMAND...: COMMAND as the tests' account NAME, in a session
# of its own, its output in $work/out and $work/err.
run_as() {
	as_user "$1" --session "${@:2}" </dev/null >"$work/out" 2>"$work/err"
}
as_member() { run_as perfuser "$@"; }

# ---- The job script, as the documents hold it ------------------------------
plan 1
problems=""
want_same "the page's job script" "$work/job-script" "$work/readme-job-script"
verdict "the README's job script is the page's" "$problems"

# ---- "When tarvel exits 1": what the checks show, cause by cause ----------
# Each situation is made, the user meets the failure, then runs the guide's
# commands as that user: they must show what the README's row says (its
# first cell's `...` pieces), and change nothing (a FIFO must see nothing
# but reads).
# the README row's first cell | the situation (SITUATION:STAND-IN: a set
# of functions below, and the kind of stand-in) | it holds (printf %b) |
# the tests' account who meets it (perfuser, a member of perf; outsider) |
# the command that failed | its exit status
causes=$(cat <<'CAUSES'
`mode 644`, and a user other than root, who ran `tarvel` without sudo|file:writable|1\n|perfuser|/usr/local/sbin/tarvel -nmi 0|1
`sudo: a password is required`|file:writable|1\n|outsider|sudo -n tarvel -nmi 0|1
`mode 444`, `0`|file:mode-0444|0\n|perfuser|sudo -n tarvel -nmi 0|1
`mode 444`, `1`|file:mode-0444|1\n|perfuser|sudo -n tarvel -nmi 0|1
`ro,` among the mount options|file:read-only|1\n|perfuser|sudo -n tarvel -nmi 0|1
`No such file or directory`|file:missing||perfuser|sudo -n tarvel -nmi 0|1
`mode 644`, and no number|file:writable|abc\n|perfuser|sudo -n tarvel -nmi 0|1
`mode 644`, and a value other than the one asked for|fifo:kept-old|1\n|perfuser|sudo -n tarvel -nmi 0|1
CAUSES
)

# A situation: SITUATION_set_up STAND-IN HOLDS makes it, SITUATION_before
# notes the tunable once the failure has been met, SITUATION_unchanged
# adds a problem where the guide's commands changed it.
# A file: its bytes before and after, which the guide's cat must show.
file_set_up() { stand_in "$1" "$2"; }
file_before() { before=$(cat "$tunable" 2>/dev/null); }
file_unchanged() {
	local after
	after=$(cat "$tunable" 2>/dev/null)
	want "the tunable after the diagnosis" "$after" "$before"
	[ -z "$after" ] || grep -qxF -- "$after" "$work/out" || problems+=" no '$after' from cat;"
}
# The FIFO, which a look would open once more: the opens it served,
# tarvel's and then the guide's one read, tell that it wrote nothing.
fifo_set_up() {
	stand_in "$1" "$2"
	serve_fifo "$stand_in_file" "$work" 20 "r:$2" w "r:$2" "r:$2"
}
fifo_before() { :; }
fifo_unchanged() { fifo_served || problems+="$fifo_problem"; }

# The guide only reads: none of its commands runs tarvel (sudo -n -l only
# lists what sudo would grant).
runs=$(grep -F 'tarvel -nmi' "$work/checks" | grep -vF 'sudo -n -l tarvel -nmi')
[ -z "$runs" ] || bail_out "the guide runs tarvel: $runs"
# Its table's rows, less the head ("|---|" under it starts otherwise).
readme_cause_count=$(($(sed -n '/^## When tarvel exits 1/,/^## /p' "$readme" | grep -c '^| ') - 1))
# The rows whose first cell is one message and nothing else: a reader who
# sees that message takes it for that row's cause, so the checks must show
# it in that row's situation alone.
# shellcheck disable=SC2016 # the backquotes are Markdown's
mapfile -t messages < <(table "$causes" | cut -d'|' -f1 | grep -xE '`[^`]+`' | tr -d '`')
plan $(($(rows "$causes") + 1))
verdict "every row of the README's table has a situation here" \
	"$([ "$readme_cause_count" = "$(rows "$causes")" ] || echo " the table has $readme_cause_count rows, this test $(rows "$causes")")"
while IFS='|' read -r first situation holds who command want_status; do
	grep -qF -- "| $first |" "$readme" || bail_out "no row '$first' in the README's table"
	mapfile -t pieces < <(quoted "$first")
	kind=${situation#*:} situation=${situation%%:*}
	declare -F "${situation}_set_up" >/dev/null || bail_out "no situation '$situation'"
	"${situation}_set_up" "$kind" "$holds"
	read -ra words <<<"$command"
	run_as "$who" "${words[@]}"
	status=$?
	"${situation}_before"
	run_as "$who" bash "$work/checks"
	problems=""
	"${situation}_unchanged"
	want "'$command' exit" "$status" "$want_status"
	for piece in "${pieces[@]}"; do
		grep -qF -- "$piece" "$work/out" "$work/err" || problems+=" no '$piece';"
	done
	for message in "${messages[@]}"; do
		[ "\`$message\`" = "$first" ] || ! grep -qF -- "$message" "$work/out" "$work/err" ||
			problems+=" '$message', another row's cause;"
	done
	[ -z "$problems" ] || show_lines "the checks printed" "$work/out" "$work/err"
	verdict "$who after '$command' (exit $status), $kind holding '${holds%\\n}': the checks show $(printf "'%s' " "${pieces[@]}")" "$problems"
done < <(table "$causes")

# ---- The page's job script, and the user's sudo line ---------------------
# It stops only where the watchdog stays on: where it is off already, or
# absent, there is nothing to free and the job runs.
# stand-in | booted at | exit | standard error | afterwards (- missing)
jobs=$(cat <<'JOBS'
writable|1|0||0
read-only|0|0||0
mode-0444|0|0||0
read-only|1|1|NMI watchdog not switched off (1)|1
missing|-|0||-
JOBS
)
plan $(($(rows "$jobs") + 1))
while IFS='|' read -r kind booted want_exit want_err want_after; do
	stand_in "$kind" "$booted\n"
	as_member sh "$work/job-script"
	status=$?
	problems=""
	want "exit" "$status" "$want_exit"
	want_text stderr "$(cat "$work/err")" "$want_err"
	after=$(cat "$tunable" 2>/dev/null || echo -)
	[ "$after" = "$want_after" ] || problems+=" afterwards '$after';"
	verdict "job script, $kind at $booted: exit $status" "$problems"
done < <(table "$jobs")
stand_in writable '1\n'
# Never asking for a password: sudo -n.
read -ra words <<<"$user_line"
as_member sudo -n "${words[@]:1}"
status=$?
problems=""
want "the stand-in" "$(cat "$tunable")" 0
[ "$status" = 0 ] || show_lines stderr "$work/err"
verdict "the README's '$user_line', as a member of perf: exit $status" "$problems"

# ---- "Do I need it?": what a member of perf can run ------------------------
# Every command of its blocks that goes through sudo, and the switches that
# a profile-nmi-off of them makes (sudo -n tarvel -nmi 0, then back), listed
# by sudo -n -l for a member of perf: granted by the drop-in, or that
# member cannot run it as the README says.  Blocks with none of them fail.
plan 1
problems="" block=1 ran=0
while doc_block "$readme" "Do I need it?" "$block" >"$work/needed" && [ -s "$work/needed" ]; do
	while read -r command; do
		ran=$((ran + 1))
		read -ra words <<<"$command"
		as_member sudo -n -l "${words[@]:1}" || show_lines "'$command': exit $?, stderr" "$work/err"
	done < <({
		grep -oE '(^|[;&|] *)sudo [^;&|]*' "$work/needed" | sed -E 's/^[;&|] *//; s/ *$//'
		grep -qE '(^|[;&|] *)profile-nmi-off ' "$work/needed" && printf '%s\n' 'sudo tarvel -nmi 0' 'sudo tarvel -nmi 1'
	})
	block=$((block + 1))
done
[ "$block" -gt 1 ] || bail_out "no blocks in the README's 'Do I need it?'"
[ "$ran" -gt 0 ] || problems+=" its blocks hold no command that goes through sudo, nor profile-nmi-off;"
verdict "the commands of 'Do I need it?' that go through sudo, and profile-nmi-off's switches ($ran), are granted to a member of perf" "$problems"
finish
