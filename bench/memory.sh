#!/usr/bin/env bash
# Peak memory against the length of a run, on the host build and on the
# emulator: real receiver sentences (every log in ../shared/nmea-logs,
# concatenated again and again up to each size) replayed whole with the
# run check, and the course followed by hours of holding at its last
# waypoint with the check, the track picture and the GPX. Sentences make
# reports, positions to check and console text, so these are the runs
# whose records grow if any does; every record a run keeps is bounded, so
# the peak should not move with the size or the hours.
#
# Usage: bench/memory.sh [BUILD_DIR]   (default build/host)
#   VNX_MEMORY_LOG_MB     log sizes in MB (default "10 100")
#   VNX_MEMORY_SOAK_HOURS soak lengths in simulated hours (default "1 24")
#   VNX_MEMORY_TARGETS    targets (default "host arm")
# The 100 MB replay is about 58 simulated hours of line time: two minutes
# on the host build, half an hour on the emulator; the 24-hour soak takes
# under a minute and a quarter of an hour. Prints a Markdown table; the
# replays are skipped, with a message, when the logs are absent.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
navsim=$build/tools/navsim
[ -x "$navsim" ] || { echo "memory: no $navsim (build the host preset first)" >&2; exit 1; }
read -r -a log_mb <<<"${VNX_MEMORY_LOG_MB:-10 100}"
read -r -a soak_hours <<<"${VNX_MEMORY_SOAK_HOURS:-1 24}"
read -r -a targets <<<"${VNX_MEMORY_TARGETS:-host arm}"
logs=../shared/nmea-logs
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "| run | target | simulated | reports | check | real | peak RSS |"
echo "|---|---|---|---|---|---|---|"
row() {  # row LABEL TARGET ARGS...
    local label=$1 target=$2
    shift 2
    /usr/bin/time -f "%e %M" -o "$tmp/time" "$navsim" --target "$target" --quiet --console /dev/null --verify "$@" \
        2>"$tmp/err" || true
    read -r real kb <"$tmp/time"
    local sim reports check
    sim=$(sed -n 's/.* \([0-9.]*\) simulated s in .*/\1/p' "$tmp/err" | tail -1)
    reports=$(sed -n 's/^navsim: [^:]*: \([0-9]*\) reports, .*/\1/p' "$tmp/err" | tail -1)
    check=$(sed -n 's/^navsim: check: \(passed\|FAILED\)$/\1/p' "$tmp/err" | tail -1)
    awk -v l="$label" -v t="$target" -v s="$sim" -v n="$reports" -v c="$check" -v r="$real" -v k="$kb" 'BEGIN {
        printf "| %s | %s | %s s | %s | %s | %s s | %.1f MB |\n", l, t, s, n, c, r, k / 1024 }'
}

if [ -d "$logs" ] && compgen -G "$logs/*.nmea" >/dev/null; then
    for mb in "${log_mb[@]}"; do
        bytes=$((mb * 1000000))
        : >"$tmp/real.nmea"
        while [ "$(stat -c %s "$tmp/real.nmea")" -lt "$bytes" ]; do cat "$logs"/*.nmea >>"$tmp/real.nmea"; done
        truncate -s "$bytes" "$tmp/real.nmea"
        for target in "${targets[@]}"; do
            echo "[memory] $mb MB of receiver logs, $target" >&2
            row "receiver logs, $mb MB" "$target" --nmea "$tmp/real.nmea"
        done
    done
    rm -f "$tmp/real.nmea"
else
    echo "memory: no receiver logs at $logs: the replays are skipped" >&2
fi
for hours in "${soak_hours[@]}"; do
    for target in "${targets[@]}"; do
        echo "[memory] course and $hours h of holding, $target" >&2
        row "course soak, $hours h" "$target" --soak --seconds "$((hours * 3600))" \
            --track "$tmp/track.svg" --gpx "$tmp/track.gpx"
    done
done
