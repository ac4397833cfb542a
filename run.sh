#!/usr/bin/env bash
# The main job: build the host firmware and let it drive the waypoint course
# on the simulated board, printing its console report as it comes and a
# summary at the end; the track picture goes to build/host/course.svg.
# Any arguments go to navsim instead (navsim --help).
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
vnx_ensure_packages
cmake --preset host >/dev/null
cmake --build --preset host -j "$(vnx_jobs)" --target navsim
# The flash image is the arm build's: make it when a run asks for the emulator
# without naming an image of its own.
case " $* " in
    *" --image "* | *" --image="*) ;;
    *" --target arm "* | *" --target=arm "* | *" --gdb"*)
        cmake --preset arm >/dev/null
        cmake --build --preset arm -j "$(vnx_jobs)" >/dev/null
        ;;
esac
if [ $# -gt 0 ]; then
    exec ./build/host/tools/navsim "$@"
fi
./build/host/tools/navsim --track build/host/course.svg --gpx build/host/course.gpx --steering build/host/steering.csv
echo "track picture: build/host/course.svg (GPX: build/host/course.gpx, steering bursts: build/host/steering.csv)"
