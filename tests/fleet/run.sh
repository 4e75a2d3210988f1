#!/bin/bash
# SPDX-License-Identifier: MIT
# tarvel across a simulated fleet (hosts.sh): "tarvel -nmi 0" through pdsh,
# ClusterShell, Ansible ad hoc and an Ansible playbook.  For each engine:
# the hosts it reports failed are exactly the read-only, kept-old and
# missing ones, its own exit status is non-zero, and afterwards the good
# hosts' stand-ins read 0 while the bad ones are unchanged.  Everything
# started is stopped by its pid, or stops by itself; only loopback is used.
#
#   tests/fleet/run.sh TARVEL [HOSTS]       (as root; 8 hosts by default)
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
. "$here/hosts.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
count=${2:-8}
need_root
need_commands sshd ssh ssh-keygen pdsh clush nodeset ansible ansible-playbook unshare mount timeout
deadline 840
make_work
at_exit stop_fleet
start_fleet "$work" "$count" "$tool" || bail_out "the fleet did not come up"
echo "# $count hosts up on port $fleet_port; failing by design: ${fleet_failing[*]}"
want_failed=$(printf '%s\n' "${fleet_failing[@]}" | sort)

engines="pdsh clush ansible playbook"
plan $((3 * $(wc -w <<<"$engines")))
for engine in $engines; do
	reset_fleet
	arm_fifos "r w r"
	started=$SECONDS
	"engine_$engine" "tarvel -nmi 0"
	disarm_fifos
	got_failed=$("failed_$engine")
	verdict "$engine: reports exactly $(xargs <<<"$want_failed") failed ($((SECONDS - started)) s)" \
		"$([ "$got_failed" = "$want_failed" ] || echo " reported: $(xargs <<<"$got_failed"); its output: $(tail -n 20 "$fleet_dir/out")")"
	verdict "$engine: exits non-zero (exit $engine_status)" "$([ "$engine_status" != 0 ] || echo " exit 0")"
	problems=""
	for i in "${!fleet_names[@]}"; do
		name=${fleet_names[i]}
		case ${fleet_kinds[i]} in
		writable) [ "$(stand_in_of "$name")" = 0 ] || problems+=" $name holds '$(stand_in_of "$name")';" ;;
		read-only) [ "$(stand_in_of "$name")" = '1 \n' ] || problems+=" $name holds '$(stand_in_of "$name")';" ;;
		esac
	done
	verdict "$engine: good hosts now hold 0, the read-only ones 1" "$problems"
done
finish
