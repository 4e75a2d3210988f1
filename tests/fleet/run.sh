#!/bin/bash
# SPDX-License-Identifier: MIT
# tarvel across a simulated fleet (hosts.bash): the README's examples with
# pdsh, ClusterShell, Ansible ad hoc and an Ansible playbook, on two routes:
# "sudo -n tarvel -nmi 0" as a member of perf, and "tarvel -nmi 0" as root.
# For each: the hosts the engine reports failed are exactly the read-only,
# kept-old and missing ones (on the sudo route, also the one whose sudo
# refuses), its own exit status is non-zero, and afterwards the hosts that
# took the value hold 0 and the others are unchanged.  Everything started
# stops as a process group, or by itself; only loopback is used.
#
#   tests/fleet/run.sh TARVEL [HOSTS]       (as root; 8 hosts by default)
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
. "$here/hosts.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
count=${2:-8}
need_root
need_commands sudo sshd ssh ssh-keygen pdsh clush nodeset ansible ansible-playbook unshare mount timeout
deadline
make_work
at_exit stop_fleet
start_fleet "$work" "$count" "$tool" || bail_out "the fleet did not come up"
echo "# $count hosts up on port $fleet_port:"
for i in "${!fleet_names[@]}"; do echo "#   ${fleet_names[i]} ${fleet_roles[i]}"; done

# route | engine
runs=$(cat <<'RUNS'
sudo|pdsh
sudo|clush
sudo|ansible
sudo|playbook
root|pdsh
root|clush
root|ansible
root|playbook
RUNS
)
plan $((3 * $(rows "$runs")))
while IFS='|' read -r route engine; do
	use_route "$route"
	want_failed=$(printf '%s\n' "${fleet_failing[@]}" | sort)
	reset_fleet
	arm_fifos "r w r"
	started=$SECONDS
	"engine_$engine" "$example_command"
	disarm_fifos
	got_failed=$("failed_$engine")
	problems=""
	want_text "the hosts reported failed" "$got_failed" "$want_failed"
	[ -z "$problems" ] || show_lines "its output" <(tail -n 20 "$fleet_dir/out")
	verdict "$route, $engine: reports exactly $want_failed failed ($((SECONDS - started)) s)" "$problems"
	verdict "$route, $engine: exits non-zero (exit $engine_status)" "$([ "$engine_status" != 0 ] || echo " exit 0")"
	problems=""
	for i in "${!fleet_names[@]}"; do
		must_hold=$(held_after "${fleet_roles[i]}")
		[ "$must_hold" = - ] || want "${fleet_names[i]} holds" "$(stand_in_of "${fleet_names[i]}")" "$must_hold"
	done
	verdict "$route, $engine: the hosts that took it hold 0, the others are unchanged" "$problems"
done < <(table "$runs")
finish
