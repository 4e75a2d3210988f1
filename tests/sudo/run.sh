#!/bin/bash
# SPDX-License-Identifier: MIT
# The sudoers example grants exactly "tarvel -nmi 0" and "tarvel -nmi 1" to
# the members of group perf.  In a private mount namespace, accounts and a
# policy of the test's own (lib/sudo.bash) are bind-mounted over the
# machine's own, the built binary is put at the path the rule names (on a
# tmpfs over that folder) and a stand-in file over the tunable; then a
# member and an outsider try the granted command lines and others.  Nothing
# of the machine's own accounts, policy or tunable is read or written.
#
# A drop-in made for a folder whose name holds blanks and marks that sudoers
# takes only escaped must grant that path and no shorter one.
#
#   tests/sudo/run.sh TARVEL SUDOERS_EXAMPLE [SUDOERS_ODD]      (as root)
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
example=$(realpath -e "${2:-}") || bail_out "no sudoers example at '${2:-}'"
odd=${3:-}
need_root
need_commands sudo visudo setpriv
enter_private_mounts "$0" "$@"
deadline
make_work
must chmod 755 "$work"

plan 2
expect "the example passes visudo -cf" visudo -qcf "$example"
bindir=$(sed -n 's|^%perf ALL=(root) NOPASSWD: \(/[^ ]*\)/tarvel -nmi 0, .*|\1|p' "$example")
[ -n "$bindir" ] || bail_out "the example names no binary by its full path"

sudo_policy "$work" "$example"
bind_policy "$work"
expect "the whole policy passes visudo -c" visudo -qc

mount_tmpfs "$bindir"
must install -m 755 "$tool" "$bindir/tarvel"
stand_in writable '1\n'

# USER | stand-in before | granted: exit 0 and the value after; refused:
# sudo's refusal and the stand-in unchanged | command after "sudo -n"
cases=$(cat <<'CASES'
perfuser|1|granted|@BIN@/tarvel -nmi 0
perfuser|0|granted|@BIN@/tarvel -nmi 1
perfuser|1|granted|tarvel -nmi 0
perfuser|1|refused|@BIN@/tarvel -nmi 2
perfuser|1|refused|@BIN@/tarvel -nmi 01
perfuser|1|refused|@BIN@/tarvel -NMI 0
perfuser|1|refused|@BIN@/tarvel -nmi ' 0'
perfuser|0|refused|@BIN@/tarvel -nmi 0 -nmi 1
perfuser|0|refused|@BIN@/tarvel
perfuser|1|refused|sysctl -w kernel.nmi_watchdog=0
perfuser|1|refused|sh -c 'echo 0 > /proc/sys/kernel/nmi_watchdog'
perfuser|1|refused|-u nobody @BIN@/tarvel -nmi 0
outsider|1|refused|@BIN@/tarvel -nmi 0
outsider|0|refused|tarvel -nmi 1
CASES
)
plan "$(rows "$cases")"
while IFS='|' read -r user before answer command; do
	command=${command//@BIN@/$bindir}
	printf '%s\n' "$before" >"$stand_in_file"
	eval "set -- $command"
	as_user "$user" sudo -n "$@" </dev/null >"$work/out" 2>"$work/err"
	status=$?
	said=$(head -n 1 "$work/err")
	problems=""
	# Granted, the stand-in holds the value asked for; refused, it is
	# unchanged.
	holds=$before
	[ "$answer" = refused ] || holds=${command##* }
	sudo_judged "$answer" "$holds"
	verdict "$user: sudo -n $command: $answer (exit $status${said:+, $said})" "$problems"
done < <(table "$cases")

# ---- A drop-in for a folder with blanks and marks in its name -------------
[ -n "$odd" ] || finish
odd=$(realpath -e "$odd") || bail_out "no drop-in at '$odd'"
# The folder the rule names, unescaped.
odd_dir=$(sed -n 's|^%perf ALL=(root) NOPASSWD: \(/.*\)/tarvel -nmi 0, .*|\1|p' "$odd" | sed 's/\\\(.\)/\1/g')
case $odd_dir in
/run/*' '*) ;;
*) bail_out "the odd drop-in names '$odd_dir', not a folder under /run with a blank" ;;
esac
# In place of the example, in the policy bound above.
must install -m 0440 "$odd" "$work/etc/sudoers.d/tarvel"
mount_tmpfs /run
must mkdir -p "$odd_dir"
must install -m 755 "$tool" "$odd_dir/tarvel"
# The path up to its first blank, which an unescaped rule would grant
# (with the rest as its arguments).
must install -m 755 "$tool" "${odd_dir%% *}"
# command after "sudo -n" | granted or refused
odd_cases=$(cat <<'ODD'
@ODD@/tarvel -nmi 0|granted
@SHORT@ @REST@/tarvel -nmi 0|refused
ODD
)
plan $(($(rows "$odd_cases") + 1))
expect "the odd drop-in passes visudo -cf" visudo -qcf "$odd"
while IFS='|' read -r command answer; do
	printf '1\n' >"$stand_in_file"
	command=${command//@ODD@/$(printf %q "$odd_dir")}
	command=${command//@SHORT@/$(printf %q "${odd_dir%% *}")}
	command=${command//@REST@/$(printf %q "${odd_dir#* }")}
	words=()
	eval "words=($command)"
	as_user perfuser sudo -n "${words[@]}" </dev/null >"$work/out" 2>"$work/err"
	status=$?
	problems=""
	holds=1
	[ "$answer" = refused ] || holds=0
	sudo_judged "$answer" "$holds"
	verdict "odd folder: sudo -n $(printf '%q ' "${words[@]}"): $answer (exit $status)" "$problems"
done < <(table "$odd_cases")
finish
