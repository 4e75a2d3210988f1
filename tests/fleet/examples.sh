#!/bin/bash
# SPDX-License-Identifier: MIT
# The Slurm prolog and epilog examples on their own, without Slurm: run as
# Slurm runs them (a bare environment but SLURM_JOB_ID), in a private mount
# namespace with a stand-in over the tunable, a /run of their own, and the
# tarvel under test and a logger that writes to the test's folder in
# /usr/local/sbin.  For each kind of node: the prolog's exit status, the
# value the job would see, the epilog's exit status, the value after it and
# the lines logged.  Also run against the installed package.
#
#   tests/fleet/examples.sh TARVEL EXAMPLES        (as root)
#     EXAMPLES: the folder with prolog and epilog
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
tool=$(realpath -e "${1:-}") || bail_out "no tarvel binary at '${1:-}'"
examples=$(realpath -e "${2:-}") || bail_out "no examples at '${2:-}'"
for script in prolog epilog; do
	[ -x "$examples/$script" ] || bail_out "no executable $script in $examples"
done
need_root
enter_private_mounts "$0" "$@"
need_commands timeout env
deadline 100
make_work
mount_tmpfs /run
mount_tmpfs /usr/local/sbin
must cp "$tool" /usr/local/sbin/tarvel
printf '#!/bin/sh\necho "$*" >>%q\n' "$work/logged" >/usr/local/sbin/logger
must chmod 755 /usr/local/sbin/logger

# slurm SCRIPT JOB: runs the example with Slurm's bare environment.
slurm() {
	timeout 20 env -i SLURM_JOB_ID="$2" "$examples/$1" </dev/null >"$work/out" 2>&1
}
seen() { if [ -e "$tunable" ]; then tr -d '\n' <"$tunable"; else echo -; fi; }

# node | stand-in | booted at | prolog exit | the job sees | epilog exit |
# afterwards | lines logged | FIFO opens (prolog: save, tarvel, check;
# epilog: check)
cases=$(cat <<'CASES'
writable, on|writable|1|0|0|0|1|0|
writable, off|writable|0|0|0|0|0|0|
writable at 2|writable|2|0|0|0|2|0|
read-only, off|read-only|0|0|0|0|0|1|
read-only, on|read-only|1|1|1|0|1|1|
mode 0444, off|mode-0444|0|0|0|0|0|1|
keeps the old value|kept-old|1|1|-|0|-|1|r r w r r r
missing|missing|-|0|-|0|-|1|
CASES
)
plan $(($(rows "$cases") + 3))
job=100
while IFS='|' read -r name kind booted want_prolog want_job want_epilog want_after want_logged opens; do
	job=$((job + 1))
	stand_in "$kind" "$booted\n"
	: >"$work/logged"
	if [ -n "$opens" ]; then
		answering "$booted\n" "$opens"
		fake_kernel "$stand_in_file" "$work" 30 "${answered[@]}"
	fi
	slurm prolog "$job"
	prolog=$?
	# A FIFO would take a look as one more open.
	saw_job=- after=-
	[ -n "$opens" ] || saw_job=$(seen)
	slurm epilog "$job"
	epilog=$?
	[ -n "$opens" ] || after=$(seen)
	logged=$(wc -l <"$work/logged")
	problems=""
	[ "$prolog" = "$want_prolog" ] || problems+=" prolog exit $prolog, not $want_prolog;"
	[ "$saw_job" = "$want_job" ] || problems+=" the job would see '$saw_job', not '$want_job';"
	[ "$epilog" = "$want_epilog" ] || problems+=" epilog exit $epilog, not $want_epilog;"
	[ "$after" = "$want_after" ] || problems+=" afterwards '$after', not '$want_after';"
	[ "$logged" = "$want_logged" ] || problems+=" logged $logged lines, not $want_logged: $(tr '\n' '|' <"$work/logged");"
	[ ! -e "/run/tarvel/$job" ] || problems+=" the epilog left its record;"
	[ -z "$opens" ] || fake_kernel_done || problems+="$fake_kernel_problem"
	verdict "$name: prolog $prolog, job sees '$saw_job', epilog $epilog, afterwards '$after', $logged logged" "$problems"
done <<<"$cases"

stand_in writable '1\n'
slurm prolog 200
verdict "the prolog keeps its record in a folder of mode 0700" \
	"$([ "$(stat -c %a /run/tarvel)" = 700 ] && [ "$(cat /run/tarvel/200)" = 1 ] || echo " $(stat -c %a /run/tarvel): $(cat /run/tarvel/200)")"
rm -f /run/tarvel/200
: >"$work/logged"
slurm epilog 200
verdict "the epilog with no record changes nothing and logs that (exit $?)" \
	"$([ "$(seen)" = 0 ] && [ "$(wc -l <"$work/logged")" = 1 ] || echo " tunable $(seen), logged: $(cat "$work/logged")")"
printf 'x\n' >/run/tarvel/201
: >"$work/logged"
slurm epilog 201
verdict "the epilog takes a record that is not 0, 1 or 2 as none (exit $?)" \
	"$([ "$(seen)" = 0 ] && [ "$(wc -l <"$work/logged")" = 1 ] || echo " tunable $(seen), logged: $(cat "$work/logged")")"
finish
