// navsim --serve: serves the live page and runs the scenario of this very
// command line in a process of its own, anew at every restart from the
// page. A power-up thus always meets the firmware's statics as they are
// at reset, on the host build as on the emulator.
#pragma once

#include <functional>

namespace live {

struct ServeSetup {
    int port;                             // 0: any free one
    std::function<int()> pending_signal;  // the signal that came (SIGINT, SIGTERM), or 0
};

// Until a signal ends it; the exit code (128 + the signal), or 1 when the
// page cannot be served or the run cannot be started.
int serve(const ServeSetup &setup);

}  // namespace live
