#!/bin/bash
# SPDX-License-Identifier: MIT
# The examples that run tarvel, read from the README and the manual page at
# test time and run as they stand against stand-ins for the tunable, in a
# private mount namespace with accounts and a sudo policy of the test's
# own (lib/sudo.bash), tarvel in /usr/local/sbin, and a perf that notes
# what the tunable held while it ran:
#   - the measurement script ("Using it", and the page's first example), as
#     a member of perf: the watchdog is off while perf runs and back to the
#     value it had afterwards, also when the run is interrupted;
#   - the checks of "When tarvel exits 1", on each cause that a stand-in can
#     show: what they print must be what the table says;
#   - the page's job-script example, and the user's sudo line.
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
# fenced SECTION: the first ```sh block of the README's SECTION.
fenced() {
	awk -v want="## $1" '/^## / { inside = $0 == want } inside && /^```sh$/ { take = 1; next }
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
literal 2 >"$work/job-script"
for example in readme-script page-script checks job-script; do
	grep -q 'tarvel -nmi' "$work/$example" || bail_out "no $example that runs tarvel in the documents"
done
user_line=$(sed -n 's/^    \(sudo tarvel -nmi 0\)$/\1/p' "$readme")
[ -n "$user_line" ] || bail_out "the README shows no 'sudo tarvel -nmi 0' for a member of perf"

# ---- A machine of the test's own -------------------------------------------
sed 's|@TARVEL_SBINDIR@|/usr/local/sbin|g' "$(dirname "$(realpath "$0")")/../../cli/sudoers.in" >"$work/sudoers"
sudo_policy "$work/policy" "$work/sudoers"
bind_policy "$work/policy"
for dir in /usr/local/sbin /usr/local/bin /run; do
	mount_tmpfs "$dir"
done
must cp "$tool" /usr/local/sbin/tarvel
must mkdir -m 1777 /run/doc
cat >/usr/local/bin/perf <<'PERF'
#!/bin/sh
read -r _ _ _ _ group _ </proc/$$/stat
echo "$group" >/run/doc/perf-group
cat /proc/sys/kernel/nmi_watchdog >/run/doc/perf-saw 2>&1
[ -z "${PERF_HANGS:-}" ] || sleep 30
exit 0
PERF
must chmod 755 /usr/local/bin/perf
# as_member COMMAND...: runs COMMAND as perfuser, a member of perf, with a
# user's PATH, in a session of its own.
as_member() {
	(exec setpriv --reuid=4001 --regid=4001 --init-groups env -i PATH=/usr/local/bin:/usr/bin:/bin \
		PERF_HANGS="${PERF_HANGS:-}" setsid "$@" </dev/null >"$work/out" 2>"$work/err")
}
shown() { tr '\n' '|' <"$1"; }

# ---- The measurement script ----------------------------------------------
# name | stand-in | booted at | interrupted | perf saw | afterwards |
# exit | standard error
runs=$(cat <<'RUNS'
booted on|writable|1|no|0|1|0|
booted off|writable|0|no|0|0|0|
booted on, stopped by SIGTERM|writable|1|yes|0|1|130|Terminated
read-only, on|read-only|1|no|1|1|0|NMI watchdog not switched off: it reads 1
RUNS
)
plan $((2 * $(rows "$runs")))
for script in readme-script page-script; do
	while IFS='|' read -r name kind booted interrupted want_saw want_after want_exit want_err; do
		stand_in "$kind" "$booted\n"
		rm -f /run/doc/perf-saw /run/doc/perf-group
		if [ "$interrupted" = yes ]; then
			PERF_HANGS=1 as_member sh "$work/$script" ./workload &
			runner=$!
			for ((i = 0; i < 100; i++)); do [ -s /run/doc/perf-saw ] && break; sleep 0.05; done
			# SIGTERM to its whole group, as a timeout or a cancelled job
			# sends it (a job started in the background ignores SIGINT).
			kill -TERM -- "-$(cat /run/doc/perf-group)" 2>/dev/null
			wait "$runner"
			status=$?
		else
			as_member sh "$work/$script" ./workload
			status=$?
		fi
		saw=$(cat /run/doc/perf-saw 2>/dev/null)
		after=$(cat "$tunable")
		problems=""
		[ "$status" = "$want_exit" ] || problems+=" exit $status, not $want_exit;"
		[ "$saw" = "$want_saw" ] || problems+=" perf saw '$saw', not '$want_saw';"
		[ "$after" = "$want_after" ] || problems+=" afterwards '$after', not '$want_after';"
		[ "$(cat "$work/err")" = "$want_err" ] || problems+=" stderr '$(shown "$work/err")';"
		verdict "$script, $name: exit $status, perf saw $saw, afterwards $after" "$problems"
	done <<<"$runs"
done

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
read-only|0|1|NMI watchdog not switched off: it reads 0|0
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
