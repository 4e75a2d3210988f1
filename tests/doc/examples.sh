#!/bin/bash
# SPDX-License-Identifier: MIT
# The examples that run tarvel, read from the README and the manual page at
# test time and run as they stand against stand-ins for the tunable, in a
# private mount namespace with accounts and a sudo policy of the test's
# own (lib/sudo.bash) and tarvel in /usr/local/sbin:
#   - the measurement script: the README ("Using it") and the page (its
#     first example) quote cli/profile-nmi-off byte for byte (the profile
#     test runs that file);
#   - the checks of "When tarvel exits 1", on each cause that a stand-in can
#     show: what they print must be what the table says;
#   - the job script that stops (the README's and the page's, the same),
#     and the user's sudo line.
#
#   tests/doc/examples.sh TARVEL SOURCE BUILD    (as root)
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
# shellcheck source=tests/lib/sudo.bash
. "$harness_lib/sudo.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
readme=$(realpath -e "${2:-}/README.md") || bail_out "no README.md in '${2:-}'"
page=$(realpath -e "${3:-}/cli/tarvel.8") || bail_out "no manual page in the build '${3:-}'"
need_root
need_commands sudo setpriv setsid findmnt stat timeout
enter_private_mounts "$0" "$@"
deadline 100
make_work
must chmod 755 "$work"

# ---- The examples, as the documents hold them ------------------------------
# fenced SECTION [N]: the Nth (by default the first) ```sh block of the
# README's SECTION.
fenced() {
	awk -v want="## $1" -v n="${2:-1}" '/^## / { inside = $0 == want } inside && /^```sh$/ { take = ++seen == n; next }
		take && /^```$/ { exit } take { print }' "$readme"
}
# literal N: the page's Nth literal block among its EXAMPLES, as man shows it.
literal() {
	awk -v want="$1" '/^\.Sh / { inside = $0 == ".Sh EXAMPLES" }
		inside && /^\.Bd -literal/ { n++; take = n == want; next }
		take && /^\.Ed$/ { exit } take { gsub(/\\e/, "\\"); print }' "$page"
}
fenced "Using it" >"$work/readme-script"
literal 1 >"$work/page-script"
fenced "When tarvel exits 1" >"$work/checks"
fenced "Using it" 2 >"$work/readme-job-script"
literal 2 >"$work/job-script"
for example in readme-script page-script checks readme-job-script job-script; do
	grep -q 'tarvel -nmi' "$work/$example" || bail_out "no $example that runs tarvel in the documents"
done
user_line=$(sed -n 's/^    \(sudo tarvel -nmi 0\)$/\1/p' "$readme")
[ -n "$user_line" ] || bail_out "the README shows no 'sudo tarvel -nmi 0' for a member of perf"

# ---- A machine of the test's own -------------------------------------------
member_machine "$work" "$tool"
# as_member COMMAND...: runs COMMAND as perfuser, a member of perf, with a
# user's PATH, in a session of its own.
as_member() {
	(exec setpriv --reuid=4001 --regid=4001 --init-groups env -i PATH=/usr/local/bin:/usr/bin:/bin \
		setsid "$@" </dev/null >"$work/out" 2>"$work/err")
}
shown() { tr '\n' '|' <"$1"; }

# ---- The measurement script, as the documents quote it ------------------
shipped=$(dirname "$(realpath "$0")")/../../cli/profile-nmi-off
plan 3
for script in readme-script page-script; do
	verdict "$script: the shipped cli/profile-nmi-off, byte for byte" \
		"$(cmp -s "$shipped" "$work/$script" || diff "$shipped" "$work/$script" | head -n 5 | tr '\n' '|')"
done
verdict "the README's job script is the page's" \
	"$(cmp -s "$work/readme-job-script" "$work/job-script" || diff "$work/readme-job-script" "$work/job-script" | tr '\n' '|')"

# ---- "When tarvel exits 1": what the checks show, cause by cause ----------
# stand-in | booted at | the README table's row, by its cause
causes=$(cat <<'CAUSES'
mode-0444|0|no hard-lockup detector runs
read-only|1|a read-only `/proc/sys`
missing||this kernel has no NMI watchdog at all
kept-old|1|the kernel refused the value
CAUSES
)
plan "$(rows "$causes")"
while IFS='|' read -r kind booted cause; do
	stand_in "$kind" "$booted\n"
	row=$(grep -F "| $cause" "$readme" | head -n 1)
	# What the row says the checks show: its first cell's `…` pieces.
	# shellcheck disable=SC2016 # the backquotes are the README's own
	mapfile -t pieces < <(cut -d'|' -f2 <<<"$row" | grep -oE '`[^`]+`' | tr -d '`')
	[ "${#pieces[@]}" -gt 0 ] || bail_out "no row for '$cause' in the README's table"
	[ "$kind" != kept-old ] || fake_kernel "$stand_in_file" "$work" 20 "r:1\n" w "r:1\n" "r:1\n"
	timeout 20 bash "$work/checks" >"$work/out" 2>&1
	[ "$kind" != kept-old ] || fake_kernel_done
	problems=""
	has "$(cat "$work/out")" '^tarvel: exit 1$' || problems+=" no 'tarvel: exit 1';"
	for piece in "${pieces[@]}"; do
		grep -qF -- "$piece" "$work/out" || problems+=" no '$piece';"
	done
	verdict "$kind: the checks show $(printf "'%s' " "${pieces[@]}")" "${problems:+$problems the checks printed: $(shown "$work/out")}"
done <<<"$causes"

# ---- The page's job script, and the user's sudo line ---------------------
# stand-in | booted at | exit | standard error | afterwards
jobs=$(cat <<'JOBS'
writable|1|0||0
read-only|0|1|NMI watchdog not switched off (0)|0
JOBS
)
plan $(($(rows "$jobs") + 1))
while IFS='|' read -r kind booted want_exit want_err want_after; do
	stand_in "$kind" "$booted\n"
	as_member sh "$work/job-script"
	status=$?
	problems=""
	[ "$status" = "$want_exit" ] || problems+=" exit $status, not $want_exit;"
	[ "$(cat "$work/err")" = "$want_err" ] || problems+=" stderr '$(shown "$work/err")';"
	[ "$(cat "$tunable")" = "$want_after" ] || problems+=" afterwards '$(cat "$tunable")';"
	verdict "job script, $kind at $booted: exit $status" "$problems"
done <<<"$jobs"
stand_in writable '1\n'
# Never asking for a password: sudo -n.
read -ra words <<<"$user_line"
as_member sudo -n "${words[@]:1}"
status=$?
verdict "the README's '$user_line', as a member of perf: exit $status" \
	"$([ "$status" = 0 ] && [ "$(cat "$tunable")" = 0 ] || echo " stand-in $(cat "$tunable"), stderr '$(shown "$work/err")'")"
finish
