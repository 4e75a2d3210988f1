# shellcheck shell=bash disable=SC2034 # it sets variables for the scripts
# SPDX-License-Identifier: MIT
# Sourced by the fleet test and bench/fleet, after the library: N simulated
# hosts on this machine.  Each is a private mount namespace and a PID
# namespace (so that nothing its sshd starts outlives it)
# running its own sshd on its own loopback address (127.0.0.11 up) and one
# high port, never 22, with login by a key made for the run as root or as
# perfuser (a member of perf), accounts and a sudo policy of its own with
# the project's drop-in for /usr/local/sbin/tarvel, its own /run, the tool
# to run in /usr/local/sbin, and its own stand-in for the tunable, holding 1.
# Each host has a role, from the table below.
# The engines run the README's examples ("On many machines"), but for the
# host names and the ssh configuration: use_route sudo logs in as perfuser
# and runs them as they stand, use_route root logs in as root and leaves out
# "sudo -n".  Every host stops by itself after $fleet_lifetime seconds, or
# as a process group in stop_fleet.  Sets fleet_names, fleet_roles (each
# host's) and fleet_failing (the hosts that must be reported failed on the
# route).

# The roles: role | the stand-in kind over its tunable | whether its sudo
# policy has the drop-in | what its stand-in holds once each route has run
# "tarvel -nmi 0" (as od -c shows it; - where there is nothing to look at),
# on the sudo route, then on the root route | its places among every
# eight hosts (1 to 8).
fleet_role_table='
writable|writable|yes|0|0|1 2 3 4
# Writable, but sudo refuses.
no-drop-in|writable|no|1 \n|0|5
read-only|read-only|yes|1 \n|1 \n|6
# A FIFO served from here (arm_fifos) like a kernel that takes the written
# text and goes on answering 1.
kept-old|kept-old|yes|-|-|7
missing|missing|yes|-|-|8'

# role_of INDEX: the role of host INDEX (from 1), by its place among
# every eight, as the table places it.
role_of() {
	rows_in "$fleet_role_table" | awk -F'|' -v place=$((($1 - 1) % 8 + 1)) '
		{ n = split($6, places, " "); for (i = 1; i <= n; i++) if (places[i] == place) { print $1; found = 1; exit } }
		END { exit !found }'
}

# role_field ROLE N: field N of ROLE's row (2: its stand-in kind, 3: the
# drop-in, 4 and 5: what it holds after the sudo and the root routes).
role_field() {
	rows_in "$fleet_role_table" | awk -F'|' -v role="$1" -v n="$2" '$1 == role { print $n; found = 1 } END { exit !found }' ||
		bail_out "no host role '$1'"
}

fleet_lifetime=${fleet_lifetime:-600}

fleet_readme=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../../README.md")

# start_fleet WORK COUNT TOOL...: makes the keys, the configurations and
# COUNT hosts, with TOOL (and any further programs) in their
# /usr/local/sbin, and waits until every host answers.
start_fleet() {
	local count=$2 i
	fleet_dir=$1/fleet
	shift 2
	fleet_keys_and_policies "$@"
	fleet_port=$((40000 + $$ % 20000))
	fleet_names=() fleet_roles=() fleet_pids=()
	: >"$fleet_dir/ssh/known_hosts"
	: >"$fleet_dir/ssh/hosts"
	for ((i = 1; i <= count; i++)); do
		start_fleet_host "$i"
	done
	write_route_configs
	use_route root
	wait_for_fleet
}

# fleet_keys_and_policies TOOL...: the programs the hosts run, the hosts'
# key and the login's, and two sudo policies: one with the project's
# drop-in as installed for /usr/local/sbin/tarvel, one without.
fleet_keys_and_policies() {
	must mkdir -p "$fleet_dir/ssh" "$fleet_dir/bin"
	must cp "$@" "$fleet_dir/bin/"
	must ssh-keygen -q -t ed25519 -N '' -f "$fleet_dir/ssh/host_key"
	must ssh-keygen -q -t ed25519 -N '' -f "$fleet_dir/ssh/id_ed25519"
	must cp "$fleet_dir/ssh/id_ed25519.pub" "$fleet_dir/ssh/authorized_keys"
	sudo_drop_in "$fleet_dir/sudoers"
	sudo_policy "$fleet_dir/policy" "$fleet_dir/sudoers"
	sudo_policy "$fleet_dir/policy-no-drop-in" -
}

# start_fleet_host N: host N (from 1), named and placed by N, with its
# role's stand-in and sudo policy: its sshd in namespaces of its own.
start_fleet_host() {
	local name addr role policy
	name=$(printf 'node%02d' "$1")
	addr=127.0.0.$((10 + $1))
	role=$(role_of "$1") || bail_out "no host role has the place of host $1 among every eight"
	fleet_names+=("$name")
	fleet_roles+=("$role")
	must mkdir -p "$fleet_dir/$name"
	printf 'Host %s\n\tHostName %s\n' "$name" "$addr" >>"$fleet_dir/ssh/hosts"
	echo "[$addr]:$fleet_port $(cut -d' ' -f1-2 "$fleet_dir/ssh/host_key.pub")" >>"$fleet_dir/ssh/known_hosts"
	host_sshd_config "$addr" "$fleet_dir/$name" >"$fleet_dir/$name/sshd_config"
	policy=$fleet_dir/policy
	[ "$(role_field "$role" 3)" = yes ] || policy=$fleet_dir/policy-no-drop-in
	TARVEL_OUTER_MOUNTS=$(mount_namespace) background "$fleet_lifetime" "$fleet_dir/$name/sshd.log" \
		unshare --mount --propagation private --pid --fork --kill-child \
		"$(dirname "${BASH_SOURCE[0]}")/host.sh" "$(role_field "$role" 2)" "$fleet_dir/$name" "$fleet_dir/bin" "$policy"
	fleet_pids+=("$background_pid")
}

# host_sshd_config ADDRESS DIR: the configuration of a host's sshd, on ADDRESS
# and the fleet's port, its pid file in the host's DIR.
host_sshd_config() {
	cat <<CONF
ListenAddress $1:$fleet_port
HostKey $fleet_dir/ssh/host_key
PidFile $2/sshd.pid
AuthorizedKeysFile /run/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
MaxStartups 200
MaxSessions 200
LogLevel ERROR
Subsystem sftp internal-sftp
CONF
}

# write_route_configs: one ssh configuration a route, for the login it
# uses: root, or perfuser on the sudo route.
write_route_configs() {
	local route user
	for route in root sudo; do
		user=root
		[ "$route" = sudo ] && user=perfuser
		{
			cat "$fleet_dir/ssh/hosts"
			cat <<CONF
Host *
	User $user
	Port $fleet_port
	IdentityFile $fleet_dir/ssh/id_ed25519
	IdentitiesOnly yes
	UserKnownHostsFile $fleet_dir/ssh/known_hosts
	StrictHostKeyChecking yes
	BatchMode yes
	ConnectTimeout 10
CONF
		} >"$fleet_dir/ssh/config.$route"
	done
}

# wait_for_fleet: waits until every host answers over ssh; fails, with the
# log of the first that does not, where one never does.
wait_for_fleet() {
	local name
	for name in "${fleet_names[@]}"; do
		if ! wait_until 30 timeout 5 ssh -F "$fleet_dir/ssh/config.sudo" "$name" true 2>/dev/null; then
			echo "# host $name does not answer; its log:"
			sed 's/^/# /' "$fleet_dir/$name/sshd.log"
			return 1
		fi
	done
}

# reset_fleet: every stand-in file back to "1\n".
reset_fleet() {
	local i
	for i in "${!fleet_names[@]}"; do
		[ "$(role_field "${fleet_roles[i]}" 2)" = kept-old ] || printf '1\n' >"$fleet_dir/${fleet_names[i]}/nmi_watchdog"
	done
}

# arm_fifos OPENS: serves each FIFO host once (the library's serve_fifo),
# for a tool whose opens of the tunable are OPENS (r: it reads, and gets 1;
# w: it writes, and the text is taken).
fifo_pids=()
arm_fifos() {
	local i
	answering '1\n' "$1"
	for i in "${!fleet_names[@]}"; do
		[ "$(role_field "${fleet_roles[i]}" 2)" = kept-old ] || continue
		# shellcheck disable=SC2154 # set by answering, in standin.bash
		serve_fifo "$fleet_dir/${fleet_names[i]}/nmi_watchdog" "$fleet_dir/${fleet_names[i]}" 120 "${answered[@]}"
		fifo_pids+=("$fifo_server_pid")
	done
}
disarm_fifos() {
	[ "${#fifo_pids[@]}" = 0 ] && return
	stop_group "${fifo_pids[@]}"
	fifo_pids=()
}

# stand_in_of NAME: what the host's stand-in file holds now, as od shows it.
stand_in_of() {
	file_bytes "$fleet_dir/$1/nmi_watchdog"
}

stop_fleet() {
	disarm_fifos
	[ "${#fleet_pids[@]}" = 0 ] && return
	stop_group "${fleet_pids[@]}"
	fleet_pids=()
}

# use_route root|sudo: how the engines log in, and which hosts must then be
# reported failed: those whose stand-in does not hold 0 afterwards.
use_route() {
	local i
	fleet_route=$1 fleet_ssh_config=$fleet_dir/ssh/config.$1 fleet_failing=()
	for i in "${!fleet_names[@]}"; do
		[ "$(held_after "${fleet_roles[i]}")" = 0 ] || fleet_failing+=("${fleet_names[i]}")
	done
}

# held_after ROLE: what a host of ROLE holds once this route has run.
held_after() {
	if [ "$fleet_route" = sudo ]; then role_field "$1" 4; else role_field "$1" 5; fi
}

# readme_example WORD: the README's example ("On many machines") whose
# first line starts with WORD; readme_playbook: its playbook.
readme_example() {
	local n block
	for ((n = 1; n <= 10; n++)); do
		block=$(doc_block "$fleet_readme" "On many machines" "$n")
		[[ $block == "$1 "* ]] && echo "$block" && return
	done
}
readme_playbook() { readme_example -; }

# example WORD COMMAND: sets $example_line to the README's example for
# WORD, with COMMAND (one word for the shell) in place of its own and this
# fleet's hosts in place of node[01-64]; bails out where the README has no
# such example.
example_command="sudo -n tarvel -nmi 0"
example() {
	local line quoted
	line=$(readme_example "$1")
	printf -v quoted %q "$2"
	case $line in
	*" 'node[01-64]' $example_command") line="${line%" 'node[01-64]' $example_command"} '$(hostset)' $quoted" ;;
	*" -a '$example_command'") line="${line%" '$example_command'"} $quoted" ;;
	*) bail_out "the README has no example for $1 that runs '$example_command' on 'node[01-64]': '$line'" ;;
	esac
	example_line=$line
}

# route_command COMMAND: COMMAND as this route runs it.
route_command() {
	if [ "$fleet_route" = sudo ]; then echo "$1"; else echo "${1#sudo -n }"; fi
}

# The engines, each running the README's example with COMMAND on every
# host and leaving its output in $fleet_dir/out and its exit status in
# $engine_status.
engine_pdsh() {
	example pdsh "$(route_command "$1")"
	PDSH_SSH_ARGS_APPEND="-F $fleet_ssh_config" eval "timeout 300 $example_line" >"$fleet_dir/out" 2>&1 </dev/null
	engine_status=$?
}
engine_clush() {
	example clush "$(route_command "$1")"
	eval "timeout 300 ${example_line/#clush /clush -o $(printf %q "-F $fleet_ssh_config") }" >"$fleet_dir/out" 2>&1 </dev/null
	engine_status=$?
}
ansible_setup() {
	export ANSIBLE_HOME=$fleet_dir/ansible ANSIBLE_LOCAL_TEMP=$fleet_dir/ansible/tmp
	# On the hosts: their own /run, which every login may write.
	export ANSIBLE_REMOTE_TEMP=/run/tmp ANSIBLE_HOST_KEY_CHECKING=False
	# No lingering connection masters: every run logs in afresh, and
	# nothing is left running or written in root's home.
	export ANSIBLE_SSH_ARGS="-o ControlMaster=no -o ControlPath=none"
	export ANSIBLE_SSH_CONTROL_PATH_DIR=$fleet_dir/ansible/cp
	export ANSIBLE_FORKS=64 ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default
	{
		echo "[fleet]"
		printf '%s\n' "${fleet_names[@]}"
		echo "[fleet:vars]"
		echo "ansible_ssh_common_args='-F $fleet_ssh_config'"
		echo "ansible_python_interpreter=/usr/bin/python3"
	} >"$fleet_dir/inventory"
}
engine_ansible() {
	example ansible "$(route_command "$1")"
	ansible_setup
	eval "timeout 300 ${example_line/#ansible fleet /ansible fleet -i $(printf %q "$fleet_dir/inventory") }" >"$fleet_dir/out" 2>&1 </dev/null
	engine_status=$?
}
engine_playbook() {
	local play
	play=$(readme_playbook)
	has "$play" "^      ansible.builtin.command: $example_command\$" || bail_out "the README's playbook does not run '$example_command'"
	ansible_setup
	printf '%s\n' "${play/"command: $example_command"/"command: $(route_command "$1")"}" >"$fleet_dir/playbook.yml"
	timeout 300 ansible-playbook -i "$fleet_dir/inventory" "$fleet_dir/playbook.yml" >"$fleet_dir/out" 2>&1 </dev/null
	engine_status=$?
}

# The hosts an engine's output names as failed, sorted, one a line.
failed_pdsh() { sed -n 's/^pdsh@[^:]*: \([^:]*\): ssh exited with exit code [0-9]*$/\1/p' "$fleet_dir/out" | sort -u; }
failed_clush() {
	# Its progress counter ends in carriage returns, not newlines.
	tr '\r' '\n' <"$fleet_dir/out" |
		sed -n 's/^ *clush: \([^ ]*\)\( ([0-9]*)\)\?: exited with exit code [0-9]*$/\1/p' |
		while read -r set; do nodeset -e "$set" | tr ' ' '\n'; done | sort -u
}
failed_ansible() { sed -n 's/^\([^ ]*\) | \(FAILED\|UNREACHABLE!\).*/\1/p' "$fleet_dir/out" | sort -u; }
failed_playbook() { awk '$2 == ":" && ($0 ~ /failed=[1-9]/ || $0 ~ /unreachable=[1-9]/) { print $1 }' "$fleet_dir/out" | sort -u; }

# hostset: the fleet's hosts as pdsh and clush write a range: node[01-08].
hostset() {
	printf 'node[01-%02d]\n' "${#fleet_names[@]}"
}
