#!/usr/bin/env bash
# Course figures: the default course on the host build and on the emulator
# (same console bytes?), and with GPS and compass noise over three seeds.
# Usage: bench/course.sh [BUILD_DIR]   (default build/host)
set -euo pipefail
build=${1:-build/host}
navsim=$build/tools/navsim
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
run() {  # name, args...
    local name=$1; shift
    /usr/bin/time -f "%e" -o "$out/$name.time" "$navsim" --quiet --console "$out/$name.txt" "$@" 2>"$out/$name.err" || true
    echo "== $name ($(cat "$out/$name.time") s real): $(tail -n 1 "$out/$name.err")"
    grep -E '^ +[0-9]+ |course (done|not)|stack: deepest' "$out/$name.err" || true
}
run host --track "$out/host.svg"
run arm --target arm
if cmp -s "$out/host.txt" "$out/arm.txt"; then echo "host and arm console bytes: identical"; else echo "host and arm console bytes: DIFFERENT"; fi
for seed in 1 2 3; do run "noise-seed$seed" --gps-noise 3 --compass-noise 5 --seed "$seed"; done
