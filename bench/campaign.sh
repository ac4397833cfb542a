#!/usr/bin/env bash
# Campaign throughput: 1,000 host courses and 100 image courses, through GNU
# parallel and through a single-node Slurm on the loopback
# (tools/slurm_loopback.sh), in runs per minute side by side, with each
# run's peak memory. Every run is the whole built-in course with GPS noise
# (so that no two are the same run), recorded and merged as any campaign.
#
# Usage: bench/campaign.sh [BUILD_DIR] [JOBS]   (default build/host, every core)
# Prints a Markdown table; uses JOBS cores for a few minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/host}
jobs=${2:-$(nproc)}
campaign=$build/tools/campaign
work=$(mktemp -d /tmp/vnx-campaign-bench.XXXXXX)
cluster=$work/cluster
trap '"$root/tools/slurm_loopback.sh" down "$cluster" 2>/dev/null || true; rm -rf "$work"' EXIT

cat >"$work/host.toml" <<'TOML'
name = "1000 host courses"
[scenario]
gps-noise = 3
max-seconds = 900
[sweep]
seed = { from = 1, to = 1000 }
TOML
cat >"$work/arm.toml" <<'TOML'
name = "100 image courses"
[scenario]
gps-noise = 3
max-seconds = 900
target = "arm"
[sweep]
seed = { from = 1, to = 100 }
TOML

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
per_min() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n * 60 / s }'; }
# The records' figures: arrivals, CPU per run, largest peak RSS.
figures() {
    jq -s '{n: length, arrived: map(select(.course.finished)) | length,
            cpu: (map(.job.cpu_s) | add / length), rss: (map(.job.max_rss_kb) | max)}' "$1"/runs/r*.json
}
rows=()
row() {  # engine, what, runs, seconds, out
    local f
    f=$(figures "$5")
    rows+=("| $1 | $2 | $3 | $4 s | **$(per_min "$3" "$4")** | $(jq -r '"\(.arrived) of \(.n)"' <<<"$f") | $(jq -r '"\(.cpu * 1000 | round) ms"' <<<"$f") | $(jq -r '"\(.rss / 1024 * 10 | round / 10) MB"' <<<"$f") |")
}

load0=$(cut -d' ' -f1-3 /proc/loadavg)
for t in host arm; do
    n=$([ $t = host ] && echo 1000 || echo 100)
    echo "parallel: $n $t courses, $jobs at a time" >&2
    t0=$(now)
    "$campaign" run "$work/$t.toml" --out "$work/par-$t" -j "$jobs" 2>"$work/par-$t.err"
    row "GNU parallel -j $jobs" "$t courses" "$n" "$(secs "$t0" "$(now)")" "$work/par-$t"
done

"$root/tools/slurm_loopback.sh" up "$cluster" "$jobs" >/dev/null
export SLURM_CONF=$cluster/slurm.conf
slurm() {  # name, toml, runs per task, runs
    local out=$work/slurm-$1 job t0
    "$campaign" slurm "$2" --out "$out" --per-task "$3" >/dev/null 2>"$work/slurm-$1.err"
    echo "slurm: $4 runs, $3 per array task" >&2
    t0=$(now)
    job=$(sbatch --parsable "$out/campaign.sbatch")
    while [ -n "$(squeue -h -j "$job" 2>/dev/null)" ]; do sleep 0.1; done
    row "Slurm, 1 node, $jobs CPUs" "${1%%-*} courses, $3 per task ($(( ($4 + $3 - 1) / $3 )) tasks)" "$4" \
        "$(secs "$t0" "$(now)")" "$out"
}
slurm host-wide "$work/host.toml" $(( (1000 + jobs - 1) / jobs )) 1000
slurm host-10 "$work/host.toml" 10 1000
slurm arm-wide "$work/arm.toml" $(( (100 + jobs - 1) / jobs )) 100
load1=$(cut -d' ' -f1-3 /proc/loadavg)

echo "Measured by \`bench/campaign.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit \`$(git -C "$root" rev-parse --short HEAD)\`, $(nproc) cores, load average $load0 at the start and $load1 at the end."
echo
echo "| engine | runs | count | wall time | runs per minute | arrived | CPU per run | largest peak RSS |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
