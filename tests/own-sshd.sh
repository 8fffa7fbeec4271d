# shellcheck shell=bash
# Sourced: an ssh server of the caller's own on 127.0.0.1 at a free port,
# at the stock settings but for keys only, as the user running it, reached
# under the machine names alpha and beta, with dead for a port that nothing
# listens on. Every key may only run commands with HOME set to REMOTE_HOME
# and REMOTE_BIN first in PATH, as the other machine.
#
#   start_own_sshd DIR REMOTE_HOME REMOTE_BIN [SSHD_CONFIG_LINE...]
#
# Writes keys, configurations and the server's log under DIR/ssh; sets
# sshd_pid and exports PARALLEL_SSH="ssh -F DIR/ssh/config". stop_own_sshd
# stops it. Returns 77 with a reason on standard output where no ssh server
# binary is at hand.
sshd_pid=
made_privsep=false
stop_own_sshd() {
    [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
    ! $made_privsep || rmdir /run/sshd 2>/dev/null || true
    sshd_pid=
}
start_own_sshd() {
    local dir=$1/ssh home=$2 bin=$3 sshd port
    shift 3
    sshd=$(command -v sshd || echo /usr/sbin/sshd)
    [ -x "$sshd" ] || { echo "SKIPPED: no ssh server binary (openssh-server)"; return 77; }
    mkdir -p "$dir"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key"
    printf 'command="HOME=%s; PATH=%s:$PATH; export HOME PATH; cd; exec \\"$SHELL\\" -c \\"$SSH_ORIGINAL_COMMAND\\"",no-port-forwarding,no-agent-forwarding,no-X11-forwarding %s\n' \
        "$home" "$bin" "$(cat "$dir/client_key.pub")" >"$dir/authorized_keys"
    if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
        mkdir -p /run/sshd  # sshd's privilege separation folder, when run as root
        made_privsep=true
    fi
    # A free port: the first that the server can listen on.
    for _ in $(seq 20); do
        port=$((20000 + RANDOM % 40000))
        cat >"$dir/sshd_config" <<END
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile none
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
$(printf '%s\n' "$@")
END
        "$sshd" -D -e -f "$dir/sshd_config" 2>"$dir/log" &
        sshd_pid=$!
        for _ in $(seq 50); do
            grep -q 'Server listening' "$dir/log" && break 2
            kill -0 "$sshd_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$sshd_pid" 2>/dev/null || true
        wait "$sshd_pid" 2>/dev/null || true
        sshd_pid=
    done
    [ -n "$sshd_pid" ] || { echo "sshd does not start: $(cat "$dir/log")"; return 1; }
    cat >"$dir/config" <<END
Host alpha beta
    HostName 127.0.0.1
    Port $port
Host dead
    HostName 127.0.0.1
    Port $((port == 65000 ? 64999 : 65000))
Host *
    IdentityFile $dir/client_key
    IdentitiesOnly yes
    UserKnownHostsFile $dir/known_hosts
    StrictHostKeyChecking accept-new
    BatchMode yes
    ConnectTimeout 10
END
    export PARALLEL_SSH="ssh -F $dir/config"
}
