#!/usr/bin/env bash
# The main job: build the host firmware and run it on the simulated board.
# Without arguments it replays a short drive (tools/demo.nmea); any
# arguments go to navsim instead (navsim --help).
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
vnx_ensure_packages
cmake --preset host >/dev/null
cmake --build --preset host -j "$(vnx_jobs)" --target navsim
if [ $# -eq 0 ]; then
    set -- --nmea tools/demo.nmea --heading 30 --encoder-hz 20 --steering build/host/steering.csv
fi
exec ./build/host/tools/navsim "$@"
