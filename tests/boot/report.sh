#!/bin/sh
# SPDX-License-Identifier: MIT
# The boot test's guest side, run by tarvel-boot-report.service once the
# system has booted: reports on the serial port tarvel.report= names what
# systemd says of the unit tarvel.unit= (enabled before the boot, or by
# the command in /etc/tarvel-boot-command, run first), what the
# tunable reads, what the tool printed to the journal and what
# systemd-analyze verify says of the unit (the root has no manual pages to
# check); then, where tarvel.sysctl= gives a value, what systemd-sysctl
# does with a file setting it.  Then reboots,
# which ends QEMU.  Lines, each after the tag tarvel.tag= gives:
#   kernel|RELEASE|MODE
#   root|rw or ro   (as the root is mounted now, and was for the unit)
#   command|EXIT|HEX|ENABLED   (where /etc/tarvel-boot-command is)
#   unit|UNIT|ACTIVE_STATE|RESULT|TUNABLE
#   printed|HEX
#   verify|EXIT|HEX
#   sysctl|VALUE|EXIT|TUNABLE
#   done
tunable=/proc/sys/kernel/nmi_watchdog
# argument NAME: the value of tarvel.NAME= on the kernel's command line.
argument() { sed -n "s/.*tarvel\\.$1=\\([^ ]*\\).*/\\1/p" /proc/cmdline; }
hex() { od -An -tx1 | tr -d ' \n'; }
unit=$(argument unit)
value=$(argument sysctl)
exec 3>"/dev/$(argument report)"
tag=$(argument tag)
# report LINE: a line of the report, with the tag the host keeps.
report() { echo "$tag$*" >&3; }

report "kernel|$(uname -r)|$(stat -c %a $tunable)"
report "root|$(awk '$5 == "/" { split($6, options, ","); mode = options[1] } END { print mode }' /proc/self/mountinfo)"
# The unit has run: what follows may write.
mount -o remount,rw /
if [ -e /etc/tarvel-boot-command ]; then
	sh /etc/tarvel-boot-command >/run/command 2>&1
	report "command|$?|$(hex </run/command)|$(systemctl is-enabled "$unit")"
fi
state=$(systemctl show -p ActiveState --value "$unit")
result=$(systemctl show -p Result --value "$unit")
report "unit|$unit|$state|$result|$(cat $tunable)"
report "printed|$(journalctl -b -q -o cat _SYSTEMD_UNIT="$unit" SYSLOG_IDENTIFIER=tarvel | hex)"
systemd-analyze verify --man=no "$unit" >/run/verify 2>&1
report "verify|$?|$(hex </run/verify)"
if [ -n "$value" ]; then
	# Not in /etc/sysctl.d: applied only now, after the unit ran.
	echo "kernel.nmi_watchdog = $value" >/run/nmi-watchdog.conf
	/lib/systemd/systemd-sysctl /run/nmi-watchdog.conf
	report "sysctl|$value|$?|$(cat $tunable)"
fi
report 'done'
# The unit's own lines, for the console.
journalctl -b -q -u "$unit" --no-pager
systemctl reboot --force --force
