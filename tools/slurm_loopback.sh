#!/usr/bin/env bash
# A single-node Slurm cluster on the loopback, for the campaign's test and
# bench: Debian's slurmctld and slurmd started by hand (no systemd, no
# munge), every file in one folder, ports of its own.
#
#   tools/slurm_loopback.sh up DIR [CPUS]   configure and start; prints SLURM_CONF=... to source
#   tools/slurm_loopback.sh down DIR        scontrol shutdown, then wait for the daemons by their pids
#
# What a default configuration gets wrong here: auth/none and cred/none
# need no munge on a loopback-only machine; select/cons_tres with CR_Core
# gives a task one core, not the whole node; batch_sched_delay=0 starts an
# array's tasks at once instead of in waves every few seconds.
set -euo pipefail

free_port() {  # the first port from $1 on that nothing listens on
    local p=$1
    while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
    echo "$p"
}

up() {
    local dir cpus host base ctld slurmd
    dir=$(realpath -m "$1")
    cpus=${2:-$(nproc)}
    for c in slurmctld slurmd sbatch squeue scontrol; do
        command -v "$c" >/dev/null || { echo "slurm_loopback: $c is not installed" >&2; return 77; }
    done
    host=$(hostname -s)
    mkdir -p "$dir/state" "$dir/spool"
    # Ports of this cluster's own, so that two can run on one machine.
    base=$((20000 + ($$ % 20000)))
    ctld=$(free_port "$base")
    slurmd=$(free_port $((ctld + 1)))
    cat >"$dir/slurm.conf" <<CONF
ClusterName=loopback
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld
SlurmdPort=$slurmd
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/none
CredType=cred/none
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerParameters=batch_sched_delay=0
MpiDefault=none
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=loopback Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
    export SLURM_CONF=$dir/slurm.conf
    slurmctld -f "$SLURM_CONF"
    slurmd -f "$SLURM_CONF"
    # Up once the node reports in.
    local i
    for i in $(seq 100); do
        if sinfo -h -o '%T' 2>/dev/null | grep -qE '^(idle|mixed|allocated)'; then
            echo "SLURM_CONF=$SLURM_CONF"
            return 0
        fi
        sleep 0.1
    done
    echo "slurm_loopback: the node did not come up; logs in $dir" >&2
    down "$dir"
    return 1
}

down() {
    local dir pids=() f p i
    dir=$(realpath -m "$1")
    export SLURM_CONF=$dir/slurm.conf
    for f in "$dir/slurmctld.pid" "$dir/slurmd.pid"; do
        [ -s "$f" ] && pids+=("$(cat "$f")")
    done
    scontrol shutdown >/dev/null 2>&1 || true
    for p in "${pids[@]}"; do
        for i in $(seq 100); do
            kill -0 "$p" 2>/dev/null || break
            sleep 0.1
        done
        # Still there after 10 s: ended by its pid, never by name.
        if kill -0 "$p" 2>/dev/null; then kill -TERM "$p" 2>/dev/null || true; fi
    done
}

case ${1:-} in
up) up "$2" "${3:-}" ;;
down) down "$2" ;;
*) echo "usage: $0 up DIR [CPUS] | down DIR" >&2; exit 2 ;;
esac
