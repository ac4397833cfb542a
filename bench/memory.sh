#!/usr/bin/env bash
# Peak memory of a log replay against the log's size: random bytes (the
# worst a log can be: no sentence ends where it should, epochs run to
# their 64 KiB bound) replayed whole, on the host build, then the same
# through the emulator for the smallest. The log is read as it is sent, so
# the peak should stay flat while the file grows two hundredfold.
#
# Usage: bench/memory.sh [BUILD_DIR [SIZES_MB...]]   (default build/host, 1 10 200)
# The 200 MB run replays about five simulated days of line time: several
# minutes. Prints a Markdown table.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
shift || true
sizes=("${@:-1 10 200}")
read -r -a sizes <<<"${sizes[*]}"
navsim=$build/tools/navsim
[ -x "$navsim" ] || { echo "memory: no $navsim (build the host preset first)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "| input | size | target | simulated | real | peak RSS | RSS per input byte |"
echo "|---|---|---|---|---|---|---|"
row() {  # row LABEL FILE TARGET
    local label=$1 file=$2 target=$3 bytes
    bytes=$(stat -c %s "$file")
    /usr/bin/time -f "%e %M" -o "$tmp/time" "$navsim" --nmea "$file" --target "$target" --quiet \
        --console /dev/null 2>"$tmp/err" || true
    read -r real kb <"$tmp/time"
    sim=$(sed -n 's/.* \([0-9.]*\) simulated s in .*/\1/p' "$tmp/err" | tail -1)
    awk -v l="$label" -v b="$bytes" -v t="$target" -v s="$sim" -v r="$real" -v k="$kb" 'BEGIN {
        printf "| %s | %.0f MB | %s | %s s | %s s | %.1f MB | %.6f |\n", l, b / 1e6, t, s, r, k / 1024, k * 1024 / b }'
}
for mb in "${sizes[@]}"; do
    head -c "$((mb * 1000000))" /dev/urandom >"$tmp/random.bin"
    echo "[memory] $mb MB of random bytes" >&2
    row "random bytes" "$tmp/random.bin" host
    [ "$mb" = "${sizes[0]}" ] && row "random bytes" "$tmp/random.bin" arm
    rm -f "$tmp/random.bin"
done
