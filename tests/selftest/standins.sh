#!/bin/bash
# SPDX-License-Identifier: MIT
# The library's stand-ins for the tunable, as root in a private mount
# namespace: each kind is what it claims to be, and a kind the library does
# not know bails out.  Then the end-to-end test is run with a mount command
# early in PATH that fails or lies (it refuses FIFOs, it refuses remounts,
# it does nothing and exits 0), and a spy in place of tarvel that notes any
# run that sees the machine's real tunable: the test must bail out, and the
# spy must never have seen it.
#
#   tests/selftest/standins.sh          (as root)
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
need_root
enter_private_mounts "$0" "$@"
deadline
make_work
# What stands at the tunable's path now (the kernel's, or in a fresh root
# the machine test's own stand-in), to tell it from the stand-ins here.
real=$(stat -L -c %d:%i "$tunable" 2>/dev/null) || skip "no tunable at $tunable to stand in for"

# kind | what must hold once it stands
kinds=$(cat <<'KINDS'
writable|covers && [ "$(stat -c %a "$tunable")" = 644 ] && printf 0 >"$tunable" && [ "$(cat "$stand_in_file")" = 0 ]
mode-0444|covers && [ "$(stat -c %a "$tunable")" = 444 ] && ! (: >>"$tunable") 2>/dev/null
read-only|covers && [ "$(stat -c %a "$tunable")" = 644 ] && ! (: >>"$tunable") 2>/dev/null && [ "$(cat "$tunable")" = 1 ]
kept-old|covers && [ -p "$tunable" ]
missing|[ ! -e "$tunable" ] && ! (: >>"$tunable") 2>/dev/null
KINDS
)
covers() {
	local now
	now=$(stat -L -c %d:%i "$tunable")
	[ "$now" != "$real" ] && [ "$now" = "$(stat -L -c %d:%i "$stand_in_file")" ]
}
plan $(($(rows "$kinds") + 2))
while IFS='|' read -r kind holds; do
	stand_in "$kind" '1\n'
	verdict "stand-in $kind" "$(eval "$holds" || echo " does not hold: $holds")"
done < <(table "$kinds")
remove_stand_in
verdict "taken away, the real tunable shows again" "$([ "$(stat -L -c %d:%i "$tunable")" = "$real" ] || echo " $tunable is still covered")"
output=$(bash -c '. "$1"; work=$2; TARVEL_OUTER_MOUNTS=$3; plan 1; stand_in no-such-kind 1; verdict one ""; finish' - \
	"$here/../lib/harness.bash" "$work" "$TARVEL_OUTER_MOUNTS" 2>&1)
status=$?
verdict "an unknown kind bails out (exit $status)" "$([ "$status" = 99 ] && has "$output" "^Bail out! no stand-in of the kind 'no-such-kind'$" || echo " $output")"

# ---- Checks of what is mounted, where mounts stack ---------------------------
# On a booted machine /run is a tmpfs already, and a test's tmpfs goes over
# it: each check must read the mount on top, and still catch a mount that
# did nothing.  Each row runs in a script of its own, in a folder of its
# own with a file and a target in it.
# case | set-up | the library's call | exit (0 it holds, 99 bails out)
stacks=$(cat <<'STACKS'
a tmpfs over a tmpfs|mount -t tmpfs tmpfs "$d/dir"|mount_tmpfs "$d/dir"|0
a tmpfs over a tmpfs, by a mount that does nothing|mount -t tmpfs tmpfs "$d/dir"; mount() { :; }|mount_tmpfs "$d/dir"|99
a read-only bind over a read-only mount|mount --bind "$d/file" "$d/target" && mount -o remount,bind,ro "$d/target"|bind_over "$d/other" "$d/target"; remount_read_only "$d/target"|0
a writable bind over a read-only mount, by a remount that does nothing|mount --bind "$d/file" "$d/target" && mount -o remount,bind,ro "$d/target" && mount --bind "$d/other" "$d/target"; mount() { :; }|remount_read_only "$d/target"|99
STACKS
)
plan "$(rows "$stacks")"
while IFS='|' read -r name setup call want_status; do
	d=$work/stack-${name//[^a-z]/-}
	mkdir -p "$d/dir" && printf 1 >"$d/file" && printf 2 >"$d/other" && : >"$d/target"
	output=$(bash -c '. "$1"; d=$2; TARVEL_OUTER_MOUNTS=$3; eval "$4"; plan 1; eval "$5"; verdict held ""; finish' - \
		"$here/../lib/harness.bash" "$d" "$TARVEL_OUTER_MOUNTS" "$setup" "$call" 2>&1)
	status=$?
	for point in "$d/dir" "$d/target"; do
		while umount "$point" 2>/dev/null; do :; done
	done
	problems=""
	[ "$status" = "$want_status" ] || show_lines "not $want_status" <(printf '%s\n' "$output")
	verdict "$name: exit $status" "$problems"
done < <(table "$stacks")

# ---- The stand-ins for the shipped scripts' commands -------------------------
# tarvel_stand_in over a tarvel that notes when it begins and ends: each
# call noted; a slow switch notes that it has begun before it runs tarvel;
# two switches together both begin before either runs tarvel, run it one
# at a time, and neither ends before both have run it.
control=$work/control
must mkdir "$control"
printf '#!/bin/sh\necho "begins $*" >>%q\nsleep 0.3\necho "ends $*" >>%q\n' "$work/real.log" "$work/real.log" >"$work/real"
must chmod 755 "$work/real"
tarvel_stand_in "$work/tarvel" "$work/real" "$control"
plan 3
: >"$work/real.log"
echo 1 >"$control/slow-1"
"$work/tarvel" -nmi 1 &
slow=$!
wait_until 5 test -e "$control/switching" || bail_out "the slow switch never noted it had begun"
begun=$(cat "$work/real.log")
wait "$slow"
verdict "a slow switch notes that it has begun before tarvel runs" "$([ -z "$begun" ] || echo " tarvel had begun: $begun")"
rm -f "$control/slow-1" "$control/switching"
: >"$work/real.log"
: >"$control/together-0"
"$work/tarvel" -nmi 0 &
first=$!
sleep 0.5
first_alone=$(cat "$work/real.log")
"$work/tarvel" -nmi 0 &
second=$!
# Once the first has run tarvel, it waits for the second to have run it.
first_ran() { [ "$(grep -c '' "$work/real.log")" -ge 2 ]; }
wait_until 5 first_ran || bail_out "the first switch never ran tarvel"
first_waits=$(kill -0 "$first" 2>/dev/null && echo yes)
wait "$first" "$second"
printf 'begins -nmi 0\nends -nmi 0\nbegins -nmi 0\nends -nmi 0\n' >"$work/real.wanted"
problems=""
[ -z "$first_alone" ] || problems+=" the first ran tarvel alone: $first_alone;"
[ "$first_waits" = yes ] || problems+=" the first ended before the second had run tarvel;"
want_same "tarvel's runs" "$work/real.log" "$work/real.wanted"
verdict "two switches together wait for each other, and run tarvel one at a time" "$problems"
printf -- '-nmi 1\n-nmi 0\n-nmi 0\n' >"$work/calls.wanted"
problems=""
want_same "the calls" "$control/calls" "$work/calls.wanted"
verdict "each call is noted" "$problems"

# health_stand_in: each verdict that the library names, the status that
# records.sh gives it; the library names every verdict records.sh
# gives; one it does not name bails out.
common=$shipped_records
plan $((${#health_verdicts[@]} + 2))
for name in "${health_verdicts[@]}"; do
	health_stand_in "$work/health" "$common" "$name"
	said=$("$work/health")
	status=$?
	health_status "$common" "$name"
	verdict "the health check's stand-in, $name: exit $status" \
		"$([ "$status" = "$verdict_status" ] && [ "$said" = "tarvel: $name (a stand-in)" ] || echo " it said '$said'")"
done
problems=""
health_verdicts_known "$common"
verdict "the library names each verdict that records.sh gives: ${health_verdicts[*]}" "$problems"
output=$(bash -c '. "$1"; plan 1; health_stand_in "$2/health" "$3" no-such-verdict; verdict one ""; finish' - \
	"$here/../lib/harness.bash" "$work" "$common" 2>&1)
status=$?
verdict "a verdict the library does not name bails out (exit $status)" \
	"$([ "$status" = 99 ] && has "$output" "^Bail out! no health check verdict 'no-such-verdict'" || echo " $output")"

# ---- mount failing or lying, under the end-to-end test ---------------------
mount=$(command -v mount)
# wrapper | its body
wrappers=$(cat <<'WRAPPERS'
refuses FIFOs|for arg; do [ -p "$arg" ] && { echo "mount: no FIFOs" >&2; exit 32; }; done; exec MOUNT "$@"
refuses remounts|case "$*" in *remount*) echo "mount: no remounts" >&2; exit 32 ;; esac; exec MOUNT "$@"
does nothing|exit 0
WRAPPERS
)
cat >"$work/spy" <<SPY
#!/bin/sh
[ "\$(stat -L -c %d:%i $tunable 2>/dev/null)" = "$real" ] && echo "\$*" >>"$work/spy.log"
exit 1
SPY
chmod +x "$work/spy"
plan "$(rows "$wrappers")"
while IFS='|' read -r wrapper body; do
	dir=$work/${wrapper// /-}
	mkdir -p "$dir"
	printf '#!/bin/bash\n%s\n' "${body//MOUNT/$mount}" >"$dir/mount"
	chmod +x "$dir/mount"
	: >"$work/spy.log"
	output=$(PATH=$dir:$PATH timeout 90 "$here/../e2e/run.sh" "$work/spy" 2>&1)
	status=$?
	problems=""
	[ "$status" = 99 ] || problems+=" exit $status, not 99;"
	has "$output" '^Bail out! ' || show_lines "no bail-out" <(tail -n 2 <<<"$output")
	[ -s "$work/spy.log" ] && show_lines "tarvel ran against the real tunable" <(head -n 3 "$work/spy.log")
	verdict "mount that $wrapper: the end-to-end test bails out ($(grep -m1 '^Bail out!' <<<"$output"))" "$problems"
done < <(table "$wrappers")
finish
