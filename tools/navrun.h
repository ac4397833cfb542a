// One run of the firmware on a fresh rig (harness/rig.h: the board, its
// devices, the world of a course, the outputs a user asked for), with what
// the runner adds: the stop rule, progress lines, the course summary and
// pictures, and the run check. navsim parses a command line into Options
// and hands it here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace navsim {

struct Options {
    std::string nmea;                     // log to replay
    bool gps_continuous = false;          // back to back instead of 1 Hz epochs
    double gps_rate_error = 0;            // percent, + is fast
    std::optional<double> heading = 0.0;  // compass heading; none: no pulse
    bool compass_stuck = false;           // the compass gives `heading` whatever the vehicle does
    // Faults on the GPS line, drawn from the seed.
    double gps_bit_errors = 0;            // probability that a data bit flips
    bool gps_garbage = false;             // bursts of junk between sentences
    struct Dropout {
        double start, seconds;
    };
    std::vector<Dropout> gps_dropouts;    // the receiver sends nothing
    bool gps_silent = false;              // the receiver never sends
    bool encoder_noise = false;           // glitches on the encoder line
    // Check the run against its rules at the end (always, with a fault on);
    // a broken rule fails the run.
    bool verify = false;
    bool faults() const
    {
        return gps_bit_errors > 0 || gps_garbage || !gps_dropouts.empty() || gps_silent || compass_stuck ||
               encoder_noise;
    }
    double encoder_hz = 0;
    std::optional<std::uint64_t> cycles;  // stop after this many reports
    std::optional<double> seconds;        // stop after this much simulated time
    std::string console;                  // file for the console bytes; empty: stdout
    std::string steering;                 // CSV of the steering bursts
    std::string vcd;                      // logic trace
    bool quiet = false;                   // no progress lines
    bool arm = false;                     // run the flash image on the emulator
    std::string image;                    // the image (default: the arm build's)
    struct Injection {
        std::string kind;                 // undef, swi, pabort, dabort, spurious-irq
        double seconds;
    };
    std::vector<Injection> inject;
    struct Typed {
        std::string text;
        double seconds;
    };
    std::vector<Typed> typed;             // console input, sent in at its time
    bool strict = false;                  // end the run at a memory fault
    // A GDB remote protocol server on 127.0.0.1 at this port (0: any free
    // one), waiting for a debugger before the first instruction unless
    // gdb_continue.
    std::optional<int> gdb_port;
    bool gdb_continue = false;
    // Every poll loop pass by pass and every instruction executed, as the
    // chip would: the same run, only slower (for comparisons).
    bool exact = false;

    // The course (when no log is given): a vehicle drives the waypoint table.
    bool course = false;
    // The course file the firmware was built from (GPX or QGC WPL); empty:
    // the firmware's own table (the image's, when it tells).
    std::string course_file;
    double speed = 1.5;                   // m/s
    double turn_rate = 30;                // deg/s at full steering
    double gps_noise = 0;                 // m, standard deviation per axis
    double compass_noise = 0;             // degrees, standard deviation
    std::uint64_t seed = 1;
    double max_seconds = 3600;            // an unfinished course fails after this
    bool soak = false;                    // go on holding at the last waypoint until --seconds
    double encoder_per_metre = 20;
    std::string track;                    // SVG picture of the run
    std::string gpx;

    // The live page (tools/live): served on 127.0.0.1 at this port (0: any
    // free one), the run kept at a pace (infinity: as fast as it goes;
    // none: 1 with the page, as fast as it goes without).
    std::optional<int> serve;  // port for the live page
    std::optional<double> pace;  // simulated s per real s
};

// Runs; returns the process exit code (0 finished, 1 failed).
int run(const Options &options);

}  // namespace navsim
