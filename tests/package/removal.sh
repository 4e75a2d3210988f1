#!/bin/bash
# SPDX-License-Identifier: MIT
# The Debian package's removal, its own maintainer scripts run as dpkg runs
# them (prerm, then postrm), on a node booted with systemd, in a private
# mount namespace: a /run with /run/systemd/system, and a /var/lib,
# /etc/systemd/system, /etc/slurm and /usr/libexec of the test's own (the
# last holding the package's /usr/libexec/tarvel), with stand-ins for
# systemd's and debhelper's commands that log how they were called.  At
# removal the metrics timer and service are stopped, so that an enabled
# timer is not left failed, and the metrics file that tarvel-metrics wrote
# goes, and only it: node_exporter would go on serving its last values.
#
#   tests/package/removal.sh UNPACKED CONTROL        (as root)
#     UNPACKED: the package's files (dpkg-deb -x); CONTROL: its maintainer
#     scripts (dpkg-deb -e)
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
unpacked=$(realpath -e "${1:-}") || bail_out "no unpacked package at '${1:-}'"
control=$(realpath -e "${2:-}") || bail_out "no maintainer scripts at '${2:-}'"
for script in prerm postrm; do
	[ -f "$control/$script" ] || bail_out "no $script in $control"
done
textfile_dir=$(sed -n 's/^ExecStart=.* --textfile \([^ ]*\)$/\1/p' "$unpacked"/{usr/,}lib/systemd/system/tarvel-metrics.service 2>/dev/null)
case $textfile_dir in /var/lib/?*) ;; *) bail_out "tarvel-metrics.service names no folder under /var/lib: '$textfile_dir'" ;; esac
need_root
enter_private_mounts "$0" "$@"
need_commands sh timeout
make_work

mount_empty /run
mount_tmpfs /var/lib
mount_empty /etc/systemd/system
mount_empty /etc/slurm
mount_tmpfs /usr/libexec
must mkdir -p /run/systemd/system
must cp -a "$unpacked/usr/libexec/tarvel" /usr/libexec/tarvel
must mkdir "$work/bin"
for command in deb-systemd-invoke deb-systemd-helper systemctl scontrol; do
	printf '#!/bin/sh\necho "%s $*" >>%q\n' "$command" "$work/calls" >"$work/bin/$command" || bail_out "cannot write $work/bin/$command"
	must chmod 755 "$work/bin/$command"
done

# removed ACTION: the package's prerm and postrm as dpkg runs them at
# ACTION (remove, purge: prerm remove, postrm remove, postrm purge), each
# of which must exit 0 and print nothing on standard output; adds to the
# caller's $problems.
removed() {
	local steps=("prerm remove" "postrm remove") step status
	[ "$1" != purge ] || steps+=("postrm purge")
	: >"$work/calls"
	for step in "${steps[@]}"; do
		timeout 60 env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" sh "$control/${step% *}" "${step#* }" >"$work/out" 2>"$work/err"
		status=$?
		want "$step: exit" "$status" 0
		[ ! -s "$work/out" ] || show_lines "$step printed" "$work/out"
	done
}

# the action | what stands at the metrics file (file, or link: one to a
# file outside the folder, which must stay)
removals=$(cat <<'REMOVALS'
remove|file
purge|file
remove|link
REMOVALS
)
plan $(($(rows "$removals") * 2))
while IFS='|' read -r action what; do
	at_row_end find /var/lib /etc/systemd/system -mindepth 1 -delete
	must mkdir -p "$textfile_dir"
	echo 'node_other 1' >"$textfile_dir/other.prom" || bail_out "cannot write $textfile_dir/other.prom"
	target=$work/kept.prom
	echo 'tarvel_watchdog 1' >"$target" || bail_out "cannot write $target"
	if [ "$what" = link ]; then
		must ln -s "$target" "$textfile_dir/tarvel.prom"
	else
		must cp "$target" "$textfile_dir/tarvel.prom"
	fi
	problems=""
	removed "$action"
	grep -qx 'deb-systemd-invoke stop tarvel-metrics.timer tarvel-metrics.service' "$work/calls" ||
		show_lines "no 'deb-systemd-invoke stop tarvel-metrics.timer tarvel-metrics.service' among" "$work/calls"
	verdict "$action: the metrics timer and service stopped, every script exit 0" "$problems"
	problems=""
	[ ! -e "$textfile_dir/tarvel.prom" ] && [ ! -L "$textfile_dir/tarvel.prom" ] || problems+=" $textfile_dir/tarvel.prom left;"
	[ -f "$textfile_dir/other.prom" ] || problems+=" other.prom removed;"
	[ "$(cat "$target")" = 'tarvel_watchdog 1' ] || problems+=" the file the link named changed;"
	verdict "$action, tarvel.prom a $what: it alone removed from $textfile_dir" "$problems"
	end_row
done < <(table "$removals")
finish
