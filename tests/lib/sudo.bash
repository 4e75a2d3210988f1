# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Part of the tests' library, for the tests that run tarvel through sudo
# (the sudo test, the fleet's hosts): accounts and a sudo policy of their
# own, bound over the machine's in a private mount namespace, so that
# nothing of the machine's own accounts or policy is read or written.

# sudo_policy DIR DROP_IN: in DIR/etc, the accounts root, nobody, perfuser
# (a member of perf, a supplementary group as usermod -aG makes it),
# outsider and sshd (sshd's own, for the fleet's hosts), with shadow entries (PAM's account check refuses a user without
# one); a sudoers with nothing but root's rule, no logging to the machine's
# syslog and its time stamps in DIR/ts, taking the files in sudoers.d, where
# DROP_IN goes as "tarvel" (none where DROP_IN is "-"); and hosts naming this
# machine, which sudo looks up.
sudo_policy() {
	local dir=$1 drop_in=$2
	must mkdir -p "$dir/etc/sudoers.d"
	must chmod 755 "$dir" "$dir/etc" "$dir/etc/sudoers.d"
	must mkdir -m 700 "$dir/ts"
	printf '%s\n' root:x:0:0:root:/root:/bin/sh nobody:x:65534:65534::/nonexistent:/bin/sh \
		perfuser:x:4001:4001::/:/bin/sh outsider:x:4002:4002::/:/bin/sh \
		sshd:x:4003:65534::/run/sshd:/usr/sbin/nologin >"$dir/etc/passwd"
	printf '%s\n' root:x:0: nogroup:x:65534: perf:x:4000:perfuser perfuser:x:4001: outsider:x:4002: >"$dir/etc/group"
	printf '%s:*:19000:0:99999:7:::\n' root nobody perfuser outsider sshd >"$dir/etc/shadow"
	must chmod 640 "$dir/etc/shadow"
	cat >"$dir/etc/sudoers" <<POLICY
Defaults env_reset, !syslog, timestampdir=$dir/ts
Defaults secure_path="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
root ALL=(ALL:ALL) ALL
@includedir /etc/sudoers.d
POLICY
	must chmod 0440 "$dir/etc/sudoers"
	[ "$drop_in" = - ] || must install -m 0440 "$drop_in" "$dir/etc/sudoers.d/tarvel"
	printf '127.0.0.1 localhost %s\n' "$(uname -n)" >"$dir/etc/hosts"
}

# bind_policy DIR: DIR/etc's accounts, policy and hosts over the machine's.
# Where the machine lacks one of them (a fresh root has no /etc/hosts),
# nothing can be bound over it: then a copy of the whole of /etc, with
# DIR's files in it, covers /etc.
bind_policy() {
	local file policy_files=(passwd group shadow sudoers sudoers.d hosts) lacking=no
	for file in "${policy_files[@]}"; do
		[ -e "/etc/$file" ] || lacking=yes
	done
	if [ "$lacking" = no ]; then
		for file in "${policy_files[@]}"; do
			bind_over "$1/etc/$file" "/etc/$file"
		done
		return
	fi
	must cp -a /etc "$1/etc-copy"
	for file in "${policy_files[@]}"; do
		must rm -rf "$1/etc-copy/$file"
		must cp -a "$1/etc/$file" "$1/etc-copy/$file"
	done
	bind_over "$1/etc-copy" /etc
}

# sudo_drop_in OUT: the project's drop-in as installed for
# /usr/local/sbin/tarvel, in OUT.
sudo_drop_in() {
	sed 's|@TARVEL_SBINDIR@|/usr/local/sbin|g' "$(dirname "${BASH_SOURCE[0]}")/../../cli/sudoers.in" >"$1" ||
		bail_out "cannot fill the drop-in into $1"
}

# member_machine DIR TOOL: a machine for a member of perf, in this private
# mount namespace: the accounts and policy of sudo_policy with the
# project's drop-in (made in DIR) over the machine's, an empty
# /usr/local/sbin, /usr/local/bin and /run, and TOOL as
# /usr/local/sbin/tarvel.
member_machine() {
	local dir
	sudo_drop_in "$1/sudoers"
	sudo_policy "$1/policy" "$1/sudoers"
	bind_policy "$1/policy"
	for dir in /usr/local/sbin /usr/local/bin /run; do
		mount_tmpfs "$dir"
	done
	must cp "$2" /usr/local/sbin/tarvel
}
