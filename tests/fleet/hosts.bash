# shellcheck shell=bash disable=SC2034 # it sets variables for the scripts
# SPDX-License-Identifier: MIT
# Sourced by the fleet test and bench/fleet, after the library: N simulated
# hosts on this machine.  Each is a private mount namespace and a PID
# namespace (so that nothing its sshd starts outlives it) running its own
# sshd on its own loopback address (127.0.0.11 up) and one high port, never
# 22, with root login by a key made for the run, its own /run, the tool to
# run in /usr/local/sbin, and its own stand-in for the tunable, holding 1,
# of the library's kinds:
#   writable   most hosts
#   read-only  a read-only mount
#   kept-old   a FIFO served from here (arm_fifos) like a kernel that takes
#              the written text and goes on answering 1
#   missing    no tunable
# Every host stops by itself after $fleet_lifetime seconds, or as a process
# group in stop_fleet.  Sets fleet_names, fleet_kinds, fleet_failing (the
# hosts that must be reported failed) and fleet_ssh_config.

fleet_lifetime=${fleet_lifetime:-600}

# kind_of INDEX: hosts 6, 7 and 8 of every eight are the bad ones.
kind_of() {
	case $(($1 % 8)) in
	6) echo read-only ;;
	7) echo kept-old ;;
	0) echo missing ;;
	*) echo writable ;;
	esac
}

# start_fleet WORK COUNT TOOL...: makes the keys, the configurations and the
# hosts, with TOOL (and any further programs) in their /usr/local/sbin.
start_fleet() {
	local work=$1 count=$2 i name addr kind
	shift 2
	fleet_dir=$work/fleet
	must mkdir -p "$fleet_dir/ssh" "$fleet_dir/bin"
	must cp "$@" "$fleet_dir/bin/"
	must ssh-keygen -q -t ed25519 -N '' -f "$fleet_dir/ssh/host_key"
	must ssh-keygen -q -t ed25519 -N '' -f "$fleet_dir/ssh/id_ed25519"
	must cp "$fleet_dir/ssh/id_ed25519.pub" "$fleet_dir/ssh/authorized_keys"
	fleet_port=$((40000 + $$ % 20000))
	fleet_ssh_config=$fleet_dir/ssh/config
	fleet_names=() fleet_kinds=() fleet_failing=() fleet_pids=()
	: >"$fleet_dir/ssh/known_hosts"
	: >"$fleet_ssh_config"
	for ((i = 1; i <= count; i++)); do
		name=$(printf 'node%02d' "$i")
		addr=127.0.0.$((10 + i))
		kind=$(kind_of "$i")
		fleet_names+=("$name")
		fleet_kinds+=("$kind")
		[ "$kind" = writable ] || fleet_failing+=("$name")
		must mkdir -p "$fleet_dir/$name"
		printf 'Host %s\n\tHostName %s\n' "$name" "$addr" >>"$fleet_ssh_config"
		echo "[$addr]:$fleet_port $(cut -d' ' -f1-2 "$fleet_dir/ssh/host_key.pub")" >>"$fleet_dir/ssh/known_hosts"
		cat >"$fleet_dir/$name/sshd_config" <<CONF
ListenAddress $addr:$fleet_port
HostKey $fleet_dir/ssh/host_key
PidFile $fleet_dir/$name/sshd.pid
AuthorizedKeysFile $fleet_dir/ssh/authorized_keys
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
		TARVEL_OUTER_MOUNTS=$(mount_namespace) background "$fleet_lifetime" "$fleet_dir/$name/sshd.log" \
			unshare --mount --propagation private --pid --fork --kill-child \
			"$(dirname "${BASH_SOURCE[0]}")/host.sh" "$kind" "$fleet_dir/$name" "$fleet_dir/bin"
		fleet_pids+=("$background_pid")
	done
	cat >>"$fleet_ssh_config" <<CONF
Host *
	Port $fleet_port
	User root
	IdentityFile $fleet_dir/ssh/id_ed25519
	IdentitiesOnly yes
	UserKnownHostsFile $fleet_dir/ssh/known_hosts
	StrictHostKeyChecking yes
	BatchMode yes
	ConnectTimeout 10
CONF
	# Ready when every host answers.
	local tries
	for ((i = 0; i < count; i++)); do
		for ((tries = 0; tries < 100; tries++)); do
			timeout 5 ssh -F "$fleet_ssh_config" "${fleet_names[i]}" true 2>/dev/null && break
			sleep 0.1
		done
		if [ "$tries" = 100 ]; then
			echo "# host ${fleet_names[i]} does not answer; its log:"
			sed 's/^/# /' "$fleet_dir/${fleet_names[i]}/sshd.log"
			return 1
		fi
	done
}

# reset_fleet: every stand-in file back to "1\n".
reset_fleet() {
	local i
	for i in "${!fleet_names[@]}"; do
		[ "${fleet_kinds[i]}" = kept-old ] || printf '1\n' >"$fleet_dir/${fleet_names[i]}/nmi_watchdog"
	done
}

# arm_fifos OPENS: serves each FIFO host once (the library's fake_kernel),
# for a tool whose opens of the tunable are OPENS (r: it reads, and gets 1;
# w: it writes, and the text is taken).
fifo_pids=()
arm_fifos() {
	local i opens=() open
	for open in $1; do
		if [ "$open" = r ]; then opens+=('r:1\n'); else opens+=(w); fi
	done
	for i in "${!fleet_names[@]}"; do
		[ "${fleet_kinds[i]}" = kept-old ] || continue
		fake_kernel "$fleet_dir/${fleet_names[i]}/nmi_watchdog" "$fleet_dir/${fleet_names[i]}" 120 "${opens[@]}"
		fifo_pids+=("$fake_kernel_pid")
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

# The engines, each running COMMAND on every host and leaving its output in
# $fleet_dir/out and its exit status in $engine_status.
engine_pdsh() {
	PDSH_SSH_ARGS_APPEND="-F $fleet_ssh_config" timeout 300 \
		pdsh -R ssh -S -w "$(hostlist)" "$1" >"$fleet_dir/out" 2>&1
	engine_status=$?
}
engine_clush() {
	timeout 300 clush -b -S -o "-F $fleet_ssh_config" -w "$(hostlist)" "$1" >"$fleet_dir/out" 2>&1
	engine_status=$?
}
ansible_setup() {
	export ANSIBLE_HOME=$fleet_dir/ansible ANSIBLE_LOCAL_TEMP=$fleet_dir/ansible/tmp
	export ANSIBLE_REMOTE_TEMP=$fleet_dir/ansible/remote ANSIBLE_HOST_KEY_CHECKING=False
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
	ansible_setup
	timeout 300 ansible fleet -i "$fleet_dir/inventory" -m ansible.builtin.command -a "$1" >"$fleet_dir/out" 2>&1
	engine_status=$?
}
engine_playbook() {
	ansible_setup
	cat >"$fleet_dir/playbook.yml" <<PLAY
- name: Switch the NMI watchdog off for profiling
  hosts: fleet
  gather_facts: false
  tasks:
    - name: Switch the NMI watchdog off
      ansible.builtin.command: $1
      changed_when: true
PLAY
	timeout 300 ansible-playbook -i "$fleet_dir/inventory" "$fleet_dir/playbook.yml" >"$fleet_dir/out" 2>&1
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

hostlist() {
	local IFS=,
	echo "${fleet_names[*]}"
}
