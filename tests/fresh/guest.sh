#!/bin/bash
# SPDX-License-Identifier: MIT
# The fresh machine's side of tests/fresh/run.sh, run by a unit of the
# booted machine once it is up (tarvel-fresh.service): it binds the test's
# stand-in over the tunable, so that the machine's own is never written,
# then runs each step of DIR/steps in turn, as root's login shell would
# (in the step's folder, with a bare environment), each bounded by its
# seconds; its unit then ends the machine.  Each step's output, exit status,
# time and what the stand-in held after it go to DIR/out; DIR/out/done is written last, so that a run cut
# short shows.
#
#   guest.sh DIR
#     DIR/steps: one line a step, NAME|FOLDER|SECONDS; DIR/step.NAME its
#     command; DIR/nmi_watchdog the stand-in
set -u
dir=$1 tunable=/proc/sys/kernel/nmi_watchdog
mkdir -p "$dir/out"
# A machine that boots again runs no step twice.
if [ -e "$dir/out/done" ]; then
	echo "the machine booted again after its steps" >>"$dir/out/booted-again"
	exit 0
fi
if ! said=$(mount --bind "$dir/nmi_watchdog" "$tunable" 2>&1) ||
	[ "$(stat -L -c %d:%i "$tunable")" != "$(stat -L -c %d:%i "$dir/nmi_watchdog")" ]; then
	echo "the stand-in does not cover $tunable${said:+: $said}" >"$dir/out/bail"
	exit 1
fi
while IFS='|' read -r name folder seconds; do
	started=$SECONDS
	timeout --kill-after=10 "$seconds" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
		PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
		/bin/bash -c "cd $folder && $(cat "$dir/step.$name")" </dev/null >"$dir/out/$name.log" 2>&1
	echo "$?" >"$dir/out/$name.status"
	echo "$((SECONDS - started))" >"$dir/out/$name.took"
	cp "$dir/nmi_watchdog" "$dir/out/$name.tunable"
done <"$dir/steps"
: >"$dir/out/done"
