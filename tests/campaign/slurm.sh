#!/usr/bin/env bash
# The smoke campaign on a real single-node Slurm on the loopback: the
# cluster brought up (tools/slurm_loopback.sh), the campaign's array script
# submitted, waited for by polling squeue, merged, and every daemon started
# torn down by its pid, all within a minute. Skips where Slurm's packages
# are not installed (test.sh installs them).
# usage: slurm.sh CAMPAIGN SOURCE_DIR WORK_DIR
set -euo pipefail
campaign=$1 src=$2
work=$3/campaign-slurm
start=$(date +%s.%N)
skip() { echo "skipped: $*"; exit 77; }
for c in slurmctld slurmd sbatch squeue scontrol sinfo; do
    command -v "$c" >/dev/null || skip "$c is not installed (apt-get install --no-install-recommends slurmctld slurmd slurm-client)"
done
rm -rf "$work"
mkdir -p "$work"
cluster=$work/cluster
pids() { cat "$cluster/slurmctld.pid" "$cluster/slurmd.pid" 2>/dev/null || true; }
teardown() { "$src/tools/slurm_loopback.sh" down "$cluster"; }
trap teardown EXIT

"$src/tools/slurm_loopback.sh" up "$cluster" 4 >/dev/null
export SLURM_CONF=$cluster/slurm.conf
echo "cluster up: daemons $(pids | tr '\n' ' ')"
out=$work/out
# Three runs per array task: four tasks for the twelve runs.
"$campaign" slurm "$src/examples/campaigns/smoke.toml" --out "$out" --per-task 3 >"$work/submit" 2>"$work/slurm.err"
grep -q "12 runs, 3 per array task (4 tasks)" "$work/slurm.err" || { echo "FAIL: the script"; cat "$work/slurm.err"; exit 1; }
job=$(sbatch --parsable "$out/campaign.sbatch")
echo "submitted array job $job"
# sbatch --wait polls slowly; squeue tells at once.
for _ in $(seq 450); do
    [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] && break
    sleep 0.1
done
[ -z "$(squeue -h -j "$job")" ] || { echo "FAIL: the array is still queued after 45 s"; squeue; exit 1; }
"$campaign" merge --tracks 1 "$out" >"$work/merge.out" || { echo "FAIL: merge"; cat "$work/merge.out" "$out"/slurm/*.out; exit 1; }
grep -q "12 runs, 12 recorded, 12 arrived" "$work/merge.out" || { echo "FAIL: merged"; cat "$work/merge.out"; exit 1; }
[ "$(ls "$out"/slurm/*.out | wc -l)" -eq 4 ] || { echo "FAIL: not four array tasks"; ls "$out/slurm"; exit 1; }
[ "$(tail -n +2 "$out/runs.csv" | cut -d, -f1 | sort -u | wc -l)" -eq 12 ] || { echo "FAIL: runs.csv"; exit 1; }

daemons=$(pids)
trap - EXIT
teardown
for p in $daemons; do
    if kill -0 "$p" 2>/dev/null; then echo "FAIL: daemon $p still running after the teardown"; exit 1; fi
done
took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
echo "Slurm round trip: up, 12 runs in 4 array tasks, merged and torn down in $took s"
rm -rf "$work"
