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
# machine, which sudo looks up; beside them, the rest of the machine's
# /etc (etc_beside_policy), which bind_policy needs.
sudo_policy() {
	local dir=$1 drop_in=$2
	must mkdir -p "$dir/etc/sudoers.d"
	etc_beside_policy "$dir/etc"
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

# etc_beside_policy ETC: a copy of the machine's /etc in ETC but for its
# accounts, shadow files, sudo policy and hosts, which sudo_policy makes.
etc_beside_policy() {
	local file entries=()
	while IFS= read -r -d '' file; do
		case ${file#/etc/} in
		passwd | passwd- | group | group- | shadow | shadow- | gshadow | gshadow- | sudoers | sudoers.d | hosts) ;;
		*) entries+=("$file") ;;
		esac
	done < <(find /etc -mindepth 1 -maxdepth 1 -print0)
	[ "${#entries[@]}" = 0 ] || must cp -a -- "${entries[@]}" "$1/"
}

# bind_policy DIR: DIR/etc (sudo_policy's), the test's accounts, policy and
# hosts with the rest of the machine's /etc, covers /etc.  A file bound
# over one of the machine's own would come off the moment the machine
# replaced that file by a rename (as groupadd and a package's adduser
# do), in every namespace at once, and the test would go on with the
# machine's accounts; DIR/etc's files are the test's alone.
bind_policy() {
	bind_over "$1/etc" /etc
}

# The tests' own accounts, which sudo_policy makes, by name.
declare -A test_uids=([perfuser]=4001 [outsider]=4002)

# as_user NAME [--session] COMMAND...: COMMAND as the tests' account NAME
# (perfuser, a member of perf; outsider), with its groups, a bare
# environment but a user's PATH ($user_path where the script sets one),
# SIGINT and SIGQUIT as a login's foreground has them, and no core files;
# with --session, in a session of its own, as a login's.  The accounts
# must be bound already (sudo_policy, bind_policy).
as_user() {
	local uid=${test_uids[$1]:-} session=() run
	[ -n "$uid" ] || bail_out "no test account '$1'"
	shift
	[ "${1:-}" != --session ] || { session=(setsid); shift; }
	run=(setpriv --reuid="$uid" --regid="$uid" --init-groups env -i "--default-signal=INT,QUIT"
		PATH="${user_path:-/usr/local/bin:/usr/bin:/bin}" "${session[@]}" "$@")
	# In a subshell already (a background job), it becomes COMMAND, so that
	# the job's pid is COMMAND's.
	if [ "$BASHPID" != "$$" ]; then
		ulimit -c 0
		exec "${run[@]}"
	fi
	(ulimit -c 0 && exec "${run[@]}")
}

# need_other_user: skips where this process cannot become another user (a
# user namespace that maps root alone, a reproducibility check's).
need_other_user() {
	local why
	why=$(setpriv --reuid="${test_uids[perfuser]}" --regid="${test_uids[perfuser]}" --clear-groups true 2>&1) ||
		skip "cannot switch to another user here: $why"
}

# sudo_judged VERDICT HOLDS: adds to $problems where sudo's answer to the
# last run (its exit in $status, its output in $work/out and $work/err)
# was not VERDICT, and the stand-in ($stand_in_file) does not hold HOLDS:
# granted is exit 0 with nothing printed, refused exit 1 with sudo's
# "a password is required".
# shellcheck disable=SC2154 # the caller's run: $status, $work, the stand-in
sudo_judged() {
	local after
	after=$(cat "$stand_in_file")
	if [ "$1" = granted ]; then
		[ "$status" = 0 ] || problems+=" exit $status;"
		if [ -s "$work/out" ] || [ -s "$work/err" ]; then show_lines printed "$work/out" "$work/err"; fi
	else
		[ "$status" = 1 ] || problems+=" exit $status, not 1;"
		[ "$(head -n 1 "$work/err")" = "sudo: a password is required" ] || show_lines "sudo did not refuse" "$work/err"
	fi
	[ "$after" = "$2" ] || problems+=" stand-in '$after', not '$2';"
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
