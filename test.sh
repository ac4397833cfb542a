#!/usr/bin/env bash
# Builds both configurations (host with the tests, and the ARM cross build)
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
vnx_ensure_packages $(vnx_browser_packages)
# Without Slurm its cluster test skips; the rest goes on.
(vnx_ensure_slurm) || echo "Slurm could not be installed: the campaign's cluster test will be skipped" >&2
jobs=$(vnx_jobs)
cmake --preset arm >/dev/null
cmake --build --preset arm -j "$jobs"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"
