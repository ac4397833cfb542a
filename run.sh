#!/usr/bin/env bash
# The main job: build the host firmware on the simulated board and run it.
# Arguments go to navsim.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
vnx_ensure_packages
cmake --preset host >/dev/null
cmake --build --preset host -j "$(vnx_jobs)" --target navsim
exec ./build/host/tools/navsim "$@"
