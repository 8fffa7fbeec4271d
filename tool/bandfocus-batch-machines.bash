# shellcheck shell=bash
# bandfocus-batch's machines, sourced by it: each machine's record, read
# from the machines file (this machine alone without -S), and the other
# machines reached over ssh: their masters and first answers, the
# pictures' trips there and back in the jobs, and the sweep at the end.
# It uses the batch's globals, which its main sets (work, hold, jobs,
# processors, interrupted, master_pids, remote_script, tag), and its
# report, shown, list_pictures and outcome; shellcheck, reading this file
# alone, takes those (and the record's pid.K) for variables never
# assigned.
# shellcheck disable=SC2154
#
# Each m below is a name for one machine's record, an associative array.
# shellcheck disable=SC2178

# Jobs a master serves: with its own session, nine of the ten sessions an
# ssh server allows a connection by default.
readonly PER_MASTER=8
# Masters for one machine, at most.
readonly MAX_MASTERS=32
# Masters started at once: well below the ssh server's default limit of
# ten connections being set up at once.
readonly WAVE=8
# Two jobs for each picture at once on another machine, which take turns:
# while one runs the tool, the other copies.
readonly TURNS=2
# How long a master has to answer, in seconds.
readonly ANSWER_SECONDS=60

# --- The machines -------------------------------------------------------
#
# Machine I is the associative array machine_I, its one record:
#   login    the line as written
#   local    yes for this machine (':')
#   given    the pictures at once the line asks for (n/host), or empty
#   target   the ssh destination
#   state    unknown, up (answers and has what it needs) or out
#   cores    the processors it says it has
#   runs     pictures at once there
#   slots    job slots for it: runs, or TURNS times that on another machine
#   pid.K    master K's process, answer.K its answer line once it came
# and what the jobs running under parallel read of it is in the folder
# $work/machine.I: command (the ssh command's words, one a line), target,
# c.K (master K's control socket), said.K (its standard error), and dead
# once its masters are gone.
machine_count=0

# new_machine LOGIN: the next record; its number in `made`.
new_machine() {
    made=$machine_count
    declare -gA "machine_$made"
    local -n m=machine_$made
    m=([login]=$1 [local]="" [given]="" [target]="" [state]=unknown [cores]="" [runs]="" [slots]="")
    mkdir "$work/machine.$made" || exit 1
    machine_count=$((machine_count + 1))
}

# read_machines FILE: a record for each machine the file names.
read_machines() {
    local line words command
    while IFS= read -r line || [ -n "$line" ]; do
        [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
        read -ra words <<<"$line"
        line="${words[*]}" # trimmed, blanks made one
        new_machine "$line"
        local -n m=machine_$made
        if [[ $line =~ ^([1-9][0-9]*)/(.*)$ ]]; then
            m[given]=${BASH_REMATCH[1]}
            line=${BASH_REMATCH[2]}
        fi
        if [ "$line" = : ]; then
            m[local]=yes
            continue
        fi
        # The last word is the destination; any before it, the ssh command
        # (as in GNU parallel's sshlogins).
        m[target]=${line##* }
        command=ssh
        [ "$line" = "${m[target]}" ] || command=${line% *}
        [ "$line" != "${m[target]}" ] || [ -z "${PARALLEL_SSH:-}" ] || command=$PARALLEL_SSH
        read -ra words <<<"$command"
        printf '%s\n' "${words[@]}" >"$work/machine.$made/command"
        printf '%s' "${m[target]}" >"$work/machine.$made/target"
    done <"$1"
}

# runs_for I: pictures at once on machine I: as -j says, or its line, or
# its processors (0 while they are not known).
runs_for() {
    local -n m=machine_$1
    echo "${jobs:-${m[given]:-${m[cores]:-0}}}"
}

# masters_for JOBS: how many masters that many jobs on a machine take.
masters_for() {
    local n=$((($1 + PER_MASTER - 1) / PER_MASTER))
    echo $((n < 1 ? 1 : n > MAX_MASTERS ? MAX_MASTERS : n))
}

# ssh_command DIR K [master]: the ssh command, in the array `ssh`, for a
# connection through master K of the machine whose folder is DIR, or for
# that master itself. One that has to connect by itself (its master gone)
# gives up soon.
ssh_command() {
    mapfile -t ssh <"$1/command"
    ssh+=(-o "ControlPath=$1/c.$2" -o BatchMode=yes -o ConnectTimeout=30)
    if [ "${3:-}" = master ]; then
        ssh+=(-o ControlMaster=yes -o ControlPersist=no -o ServerAliveInterval=15
            -o ServerAliveCountMax=4)
    else
        ssh+=(-o ControlMaster=no)
    fi
}

# remote_command ARGS...: the shell command that runs the remote script
# with ARGS on another machine, quoted for its login shell.
remote_command() {
    printf "sh -c '%s' sh %s" "${remote_script//\'/\'\\\'\'}" "$*"
}

# start_master I K: master K of machine I, which says how many processors
# the machine has and whether bandfocus and rsync are there, and then waits
# for the end of its input: this run's end, however it comes.
start_master() {
    local -n m=machine_$1
    local dir=$work/machine.$1 ssh
    ssh_command "$dir" "$2" master
    : >"$dir/answer.$2"
    "${ssh[@]}" "${m[target]}" "$(remote_command hello)" \
        <"$work/hold" >"$dir/answer.$2" 2>"$dir/said.$2" {hold}>&- &
    m[pid.$2]=$!
    master_pids+=($!)
}

# wait_masters I.K...: until each has answered or ended (ANSWER_SECONDS at
# most), its answer then in answer.K, empty for none.
wait_masters() {
    local deadline=$((SECONDS + ANSWER_SECONDS)) i k left answer
    while true; do
        left=0
        for i in "$@"; do
            k=${i#*.}
            i=${i%.*}
            local -n m=machine_$i
            [ -z "${m[answer.$k]+set}" ] || continue
            if read -r answer <"$work/machine.$i/answer.$k" 2>/dev/null && [ -n "$answer" ]; then
                m[answer.$k]=$answer
            elif ! kill -0 "${m[pid.$k]}" 2>/dev/null || [ $SECONDS -ge $deadline ] || $interrupted; then
                kill "${m[pid.$k]}" 2>/dev/null
                m[answer.$k]=
            else
                left=$((left + 1))
            fi
        done
        [ "$left" -gt 0 ] || return 0
        sleep 0.05
    done
}

# start_masters I.K...: starts them WAVE at a time and waits for each
# wave's answers.
start_masters() {
    local m wave=()
    for m in "$@"; do
        start_master "${m%.*}" "${m#*.}"
        wave+=("$m")
        if [ ${#wave[@]} -ge $WAVE ]; then
            wait_masters "${wave[@]}"
            wave=()
        fi
    done
    [ ${#wave[@]} -eq 0 ] || wait_masters "${wave[@]}"
}

# take_answer I: machine I up, with its runs and slots, or out and named
# with the reason.
take_answer() {
    local -n m=machine_$1
    local name why _ cores has_bandfocus has_rsync
    read -r _ cores has_bandfocus has_rsync <<<"${m[answer.0]}"
    name=$(shown "${m[login]}")
    if [ -z "${m[answer.0]}" ]; then
        why=$(tail -n 1 "$work/machine.$1/said.0" | tr -d '[:cntrl:]')
        report "machine $name does not answer${why:+ ($why)}."
    elif [ "$has_bandfocus" != yes ]; then
        report "machine $name has no bandfocus; install it there."
    elif [ "$has_rsync" != yes ]; then
        report "machine $name has no rsync; the Debian package rsync has it."
    else
        m[state]=up
        m[cores]=${cores:-1}
        m[runs]=$(runs_for "$1")
        m[slots]=$((TURNS * m[runs]))
        return
    fi
    m[state]=out
}

# connect_machines: every other machine's masters, as many as its pictures
# at once take; the machines that do not answer, or lack a tool, named and
# left out, and fewer pictures at once where a further master could not
# be had. Lists the pictures while the first masters connect.
connect_machines() {
    local i k firsts=() extra=()
    # The first master of each machine; where it is known how many
    # pictures run there at once, the others with it.
    for ((i = 0; i < machine_count; i++)); do
        local -n m=machine_$i
        [ -z "${m[local]}" ] || continue
        firsts+=("$i.0")
        for ((k = 1; k < $(masters_for $((TURNS * $(runs_for "$i")))); k++)); do
            firsts+=("$i.$k")
        done
    done
    local first
    for first in "${firsts[@]:0:$WAVE}"; do start_master "${first%.*}" "${first#*.}"; done
    list_pictures
    wait_masters "${firsts[@]:0:$WAVE}"
    start_masters "${firsts[@]:$WAVE}"
    if $interrupted; then
        echo "Error: interrupted; a new run does all."
        exit 130
    fi
    for ((i = 0; i < machine_count; i++)); do
        local -n m=machine_$i
        [ -z "${m[local]}" ] || continue
        take_answer "$i"
        [ "${m[state]}" = up ] || continue
        for ((k = 1; k < $(masters_for "${m[slots]}"); k++)); do
            [ -n "${m[answer.$k]+set}" ] || extra+=("$i.$k")
        done
    done
    start_masters "${extra[@]}"
    for ((i = 0; i < machine_count; i++)); do
        local -n m=machine_$i
        if [ "${m[state]}" != up ] || [ -n "${m[local]}" ]; then
            continue
        fi
        for ((k = 0; k < $(masters_for "${m[slots]}"); k++)); do
            [ -n "${m[answer.$k]:-}" ] || break
        done
        [ "${m[slots]}" -le $((PER_MASTER * k)) ] || m[slots]=$((PER_MASTER * k))
        [ "${m[runs]}" -le "${m[slots]}" ] || m[runs]=${m[slots]}
    done
}

# take_this_machine: this machine's records up, running its pictures
# itself, one job each.
take_this_machine() {
    local i
    for ((i = 0; i < machine_count; i++)); do
        local -n m=machine_$i
        [ -n "${m[local]}" ] || continue
        m[state]=up
        m[cores]=$processors
        m[runs]=$(runs_for "$i")
        m[slots]=${m[runs]}
    done
}

# Whether machine I still takes pictures.
machine_up() {
    local -n m=machine_$1
    [ "${m[state]}" = up ] && [ ! -e "$work/machine.$1/dead" ]
}

# --- The pictures' trips to the other machines, in the jobs ------------

# run_there DIR K TURN NUMBER NAME...: the pictures copied to the machine
# whose folder is DIR, under their numbers; the tool run on each there; the
# results brought back and put beside the pictures, whole or not at all.
# Three ssh sessions, all through master K. The tool runs while holding
# the lock of TURN there, which one other job shares, so that one copies
# while the other runs.
run_there() {
    local dir=$1 ssh destination stage="$BFB_WORK/stage.$PARALLEL_JOBSLOT"
    local there=".bandfocus-batch.$BFB_TAG.$PARALLEL_JOBSLOT"
    local lock=".bandfocus-batch.$BFB_TAG.turn.$3"
    ssh_command "$dir" "$2"
    destination=$(<"$dir/target")
    shift 3
    local -A name
    local numbers=() files=() number
    rm -rf "$stage" && mkdir "$stage" || return
    while [ $# -ge 2 ]; do
        name[$1]=$2
        numbers+=("$1")
        ln -s "$BFB_ROOT/${2#./}" "$stage/$1"
        files+=("$stage/$1")
        shift 2
    done
    if ! rsync -qL -e "${ssh[*]}" -- "${files[@]}" "$destination:$there/" </dev/null >/dev/null 2>&1; then
        unanswered "$dir" "${numbers[@]}"
        return
    fi
    local lines status message suffix fetch=()
    local -A ran
    lines=$("${ssh[@]}" "$destination" "$(remote_command run "$there" "$lock" "${numbers[*]}")" \
        </dev/null 2>/dev/null)
    while read -r number status message; do
        [ -n "${name[$number]+set}" ] || continue
        ran[$number]=$status
        if [ "$status" -eq 0 ]; then
            fetch+=("$number$(result_suffix "${name[$number]}")")
        else
            outcome "$number" "$status" "$message"
        fi
    done <<<"$lines"
    if [ ${#fetch[@]} -gt 0 ]; then
        printf '%s\n' "${fetch[@]}" | rsync -q -e "${ssh[*]}" --files-from=- --remove-source-files \
            "$destination:$there/" "$stage/" >/dev/null 2>&1
    fi
    for number in "${numbers[@]}"; do
        if [ -z "${ran[$number]+set}" ]; then
            unanswered "$dir" "$number"
        elif [ "${ran[$number]}" -eq 0 ]; then
            suffix=$(result_suffix "${name[$number]}")
            if [ -f "$stage/$number$suffix" ] &&
                place "$stage/$number$suffix" "${name[$number]}$suffix"; then
                echo "$number ok"
            else
                echo "$number retry the result did not come back."
            fi
        fi
    done
    rm -rf "$stage"
}

# unanswered DIR NUMBER...: the machine did not answer for these; when its
# master is gone, it is left out from now on. Uses run_there's ssh and
# destination.
unanswered() {
    local dir=$1 number
    shift
    "${ssh[@]}" -O check "$destination" >/dev/null 2>&1 || : >"$dir/dead"
    for number in "$@"; do echo "$number retry the machine did not answer."; done
}

# place FROM TO: FROM as TO, through a hidden copy beside it, so that TO
# is never half written, whichever file systems they are on.
place() {
    local part="${2%/*}/.${2##*/}.part"
    if cp -- "$1" "$part" 2>/dev/null && mv -f -- "$part" "$2"; then
        return 0
    fi
    rm -f -- "$part"
    mv -f -- "$1" "$2" 2>/dev/null
}

# --- The end, however it comes ------------------------------------------

# Whatever an interrupted or failed copy left on the other machines.
sweep_remote() {
    local i ssh sweepers=()
    for ((i = 0; i < machine_count; i++)); do
        local -n m=machine_$i
        if [ -n "${m[local]}" ] || ! machine_up "$i"; then
            continue
        fi
        ssh_command "$work/machine.$i" 0
        "${ssh[@]}" "${m[target]}" "rm -rf .bandfocus-batch.$tag.*" </dev/null >/dev/null 2>&1 {hold}>&- &
        sweepers+=($!)
    done
    [ ${#sweepers[@]} -eq 0 ] || wait "${sweepers[@]}" 2>/dev/null
}
