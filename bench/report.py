#!/usr/bin/env python3
"""Collects the outputs of bench/run_all.sh into one table of figures.

Usage: report.py RESULTS_DIR MARKDOWN_FILE
Prints the table (figure, value, how it was measured) on stdout and writes
it, with the date, the machine and the commit measured, as Markdown.
"""
import os
import re
import statistics
import sys

CLOCK_MHZ = 60.0


def read(d, name):
    try:
        with open(os.path.join(d, name), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def pairs(text):
    """'name value...' lines: the first word keyed to the rest."""
    out = {}
    for line in text.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2:
            out.setdefault(parts[0], parts[1].strip())
    return out


def num(v, default=None):
    try:
        return float(v)
    except (TypeError, ValueError):
        return default


def us(cycles):
    return cycles / CLOCK_MHZ


def stacks(text):
    """{mode: (deepest, size)} from navsim's or course_probe's stack lines."""
    got = {}
    for m in re.finditer(r"navsim: (\w+) stack: deepest use (\d+) of (\d+) bytes", text):
        got[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    for m in re.finditer(r"^stack (\w+) (\d+) (\d+)$", text, re.M):
        got[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return got


def course(text):
    """What navsim's course summary says: waypoints reached, end line, speed."""
    reached = total = 0
    for m in re.finditer(r"^\s+\d+\s+([\d.]+ s|not)\s", text, re.M):
        total += 1
        reached += m.group(1) != "not"
    done = re.search(r"course done in ([\d.]+) s, ([\d.]+) m driven; largest distance from the straight legs ([\d.]+) m", text)
    speed = re.search(r"([\d.]+) simulated s in ([\d.]+) s", text)
    return {
        "reached": reached,
        "total": total,
        "done": bool(done),
        "time": done.group(1) if done else None,
        "driven": done.group(2) if done else None,
        "offtrack": done.group(3) if done else None,
        "sim_s": num(speed.group(1)) if speed else None,
        "wall_s": num(speed.group(2)) if speed else None,
    }


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    d, md_path = sys.argv[1], sys.argv[2]
    meta = pairs(read(d, "meta.out"))
    rows = []  # (section, figure, value, how)

    def row(section, figure, value, how):
        rows.append((section, figure, value, how))

    # 1. Footprint.
    fp = read(d, "footprint.out")
    comp = {m.group(1): (int(m.group(2)), int(m.group(3))) for m in re.finditer(r"^footprint (\w+) (\d+) (\d+)$", fp, re.M)}
    kv = pairs(fp)
    names = {
        "nav": "application nav/",
        "board": "board support board/ (less printf)",
        "printf": "formatted output board/printf.cpp",
        "libm": "math library libm (sqrtf, fabsf)",
        "softfloat": "soft float (libgcc)",
        "libgcc": "rest of libgcc (unsigned division)",
        "libc": "C library",
        "fill": "alignment fill",
    }
    how_fp = "input sections of firmware.map charged to their object file (bench/footprint.py); flash = .text + .data initial values"
    ft, rt = int(kv.get("flash_total", 0)), int(kv.get("ram_total", 0))
    # The part the image is linked for, from its own symbols.
    part = {m.group(1): int(m.group(2)) for m in re.finditer(r"^symbol (_flash_size|_ram_size) (\d+)$", fp, re.M)}
    flash_size, ram_size = part.get("_flash_size") or 32768, part.get("_ram_size") or 8192
    row("Footprint", "flash, whole image", "%d B of %d (%.1f %%)" % (ft, flash_size, 100.0 * ft / flash_size), how_fp + ("" if kv.get("footprint_matches_elf") == "1" else " (DOES NOT match size -A)"))
    row("Footprint", "static RAM, whole image (.data + .bss)", "%d B of %d (%.1f %%)" % (rt, ram_size, 100.0 * rt / ram_size), "same; equals arm-none-eabi-size -A")
    for key, label in names.items():
        if key in comp:
            f, r = comp[key]
            row("Footprint", "flash / static RAM: " + label, "%d B / %d B" % (f, r), "map, by object file")

    # 2. Stacks.
    plain = stacks(read(d, "speed-arm.err"))
    console = stacks(read(d, "probe-arm-console.out"))
    inject = stacks(read(d, "inject.err"))
    swi = stacks(read(d, "swi.err"))
    sizes = {m.group(1): int(m.group(2)) for m in re.finditer(r"^stack_size (\w+) (\d+)$", fp, re.M)}
    modes = [
        ("System", "SYS/USR", "course on the emulator (navsim --target arm)", plain),
        ("Supervisor", "SVC", "navsim --target arm --inject swi@10 (the handler prints and stops)", swi),
        ("IRQ", "IRQ", "course on the emulator with a continuous 19200-baud console input stream (course_probe --console-input)", console),
        ("Undefined", "UND", "navsim --target arm --inject undef@20, pabort@40, dabort@60, spurious-irq@80 (each restarts the firmware)", inject),
        ("Abort", "ABT", "same run: prefetch and data aborts", inject),
        ("FIQ", "FIQ", "no source is routed to FIQ and the emulator cannot inject one", None),
    ]
    for mode, short, how, src in modes:
        base = plain.get(mode)
        if src is None:
            size = base[1] if base else sizes.get(short, 0)
            row("Stacks", "deepest %s stack use" % short, "never entered (0 of %d B)" % size, how)
            continue
        got = src.get(mode)
        if not got:
            row("Stacks", "deepest %s stack use" % short, "n/a", how)
            continue
        note = "" if not base or mode == "System" or base[0] else " (never entered in the plain course)"
        row("Stacks", "deepest %s stack use" % short, "%d of %d B (%d B unused)%s" % (got[0], got[1], got[1] - got[0], note), how + "; RAM pattern left untouched below the stack top")
    if "IRQ" in inject:
        row("Stacks", "deepest IRQ stack use with a spurious interrupt", "%d of %d B (%d B unused)" % (inject["IRQ"][0], inject["IRQ"][1], inject["IRQ"][1] - inject["IRQ"][0]),
            "the injection run above: the default vector runs UNDEF_Routine, and its printf, in IRQ mode")
    if "System" in console:
        row("Stacks", "deepest SYS/USR stack use with console input", "%d of %d B" % console["System"], "course_probe --console-input (interrupts use their own stack)")
    sys_deep = max([s.get("System", (0, 0))[0] for s in (plain, console, inject, swi)] or [0])
    mode_stacks = sum(sizes.values())
    if rt:
        head = ram_size - rt - mode_stacks - sys_deep
        row("Stacks", "RAM headroom", "%d B (%.0f %% of RAM)" % (head, 100.0 * head / ram_size),
            "%d - static RAM %d - mode stacks %d (UND+ABT+FIQ+IRQ+SVC) - deepest System use %d; "
            "includes the 512 B below the data and 292 B above the stacks that the layout leaves free" % (ram_size, rt, mode_stacks, sys_deep))

    # 3. crossTrack.
    sw = pairs(read(d, "sweep.out"))
    cases = {m.group(1): (int(m.group(2)), int(m.group(3))) for m in re.finditer(r"^case (\S+) (\d+) (\d+)$", read(d, "sweep.out"), re.M)}
    how_sweep = "crossTrack called on the emulator after start-up (crosstrack_cost), cycles from its first instruction to its return, 60 MHz"
    if sw:
        best = min([(int(sw["sweep_best_cycles"]), "bearing %s" % sw["sweep_best_bearing"])] + [(c, n) for n, (c, _) in cases.items()])
        row("Guidance cost", "crossTrack, best case", "%d cycles = %.1f us (%s)" % (best[0], us(best[0]), best[1]), how_sweep)
        b = int(sw["sweep_best_cycles"])
        row("Guidance cost", "crossTrack, best case with a bearing search", "%d cycles = %.1f us (bearing %s)" % (b, us(b), sw["sweep_best_bearing"]), "same sweep")
        sweep = [(float(m.group(1)), int(m.group(2))) for m in re.finditer(r"^sweep ([\d.]+) (\d+) ", read(d, "sweep.out"), re.M)]
        quads = []
        for q in range(4):
            inq = [(c, b) for b, c in sweep if q * 90 <= b < (q + 1) * 90]
            if inq:
                c, b = max(inq)
                quads.append("%.1f: %.2f ms" % (b, us(c) / 1000))
        if quads:
            row("Guidance cost", "crossTrack, worst bearing of each quadrant", ", ".join(quads), "same sweep: the search counts up from 0, 90, 180 or 270")
        w = int(sw["sweep_worst_cycles"])
        row("Guidance cost", "crossTrack, worst bearing of the sweep", "%d cycles = %.2f ms (bearing %s)" % (w, us(w) / 1000, sw["sweep_worst_bearing"]), how_sweep + "; one position per degree, 20000 units from waypoint 0")
        m = num(sw["sweep_mean_cycles"])
        row("Guidance cost", "crossTrack, mean over all bearings", "%.0f cycles = %.2f ms" % (m, us(m) / 1000), "same sweep")
        if "on-waypoint" in cases:
            c = cases["on-waypoint"][0]
            row("Guidance cost", "crossTrack, on the waypoint (search finds nothing)", "%d cycles = %.2f ms" % (c, us(c) / 1000), "same, x = y = 0: all 360 degrees scanned")
    for name, label, how in (("probe-arm.out", "crossTrack, course average", "every call over the course on the emulator (course_probe --target arm), timed by its entry and return"),
                             ("probe-arm-console.out", "crossTrack, course average with console input", "same, with the console receive interrupt busy")):
        p = pairs(read(d, name))
        if p.get("crosstrack_calls"):
            mean = num(p["crosstrack_mean_cycles"])
            row("Guidance cost", label, "%.0f cycles = %.2f ms (%s calls, %s .. %s cycles)" % (mean, us(mean) / 1000, p["crosstrack_calls"], p["crosstrack_min_cycles"], p["crosstrack_max_cycles"]), how)

    # 4. Guidance cycle from the trace.
    for target in ("host", "arm"):
        t = pairs(read(d, "trace-%s.out" % target))
        if not t:
            continue
        how = "navsim --vcd%s course trace: successive steering bursts' first start bits (bench/trace_figures.py); %s whole bursts" % (" --target arm" if target == "arm" else "", t.get("bursts"))
        row("Guidance cycle", "period, %s: median / worst" % target, "%s / %s ms (best %s)" % (t.get("period_median_ms"), t.get("period_worst_ms"), t.get("period_best_ms")), how)
        row("Guidance cycle", "GGA end to first steering start bit, %s: median / worst" % target, "%s / %s ms" % (t.get("gga_delay_median_ms"), t.get("gga_delay_worst_ms")),
            "same trace: end of the stop bit of the last GGA line feed on gps_rx (decoded 4800 8N1) before each burst")

    # 5. Software serial.
    for target in ("host", "arm"):
        m = re.search(r"console busy\): ([+-][\d.]+) % \.\. ([+-][\d.]+) %", read(d, "tol-%s.out" % target))
        nb = re.search(r"\((\d+) bytes", read(d, "tol-%s.out" % target))
        if m:
            row("Software serial", "GPS rate error received without loss, %s" % target, "%s %% .. %s %%" % (m.group(1), m.group(2)),
                "serial_tolerance%s: %s random bytes back to back at 4800 baud x (1 + e), console stream at 19200 meanwhile; bisection to 0.05 %%" % (" --target arm" if target == "arm" else "", nb.group(1) if nb else "?"))
    for target in ("host", "arm"):
        p = pairs(read(d, "probe-%s.out" % target))
        t = pairs(read(d, "trace-%s.out" % target))
        if p.get("steer_edge_dev_nominal_us"):
            row("Software serial", "steering bit edge, largest deviation, %s" % target,
                "%.2f us from 1/9600 s bits, %.2f us from 104 us bits" % (num(p["steer_edge_dev_nominal_us"]), num(p["steer_edge_dev_104us_us"])),
                "course_probe: pin edges in picoseconds, every edge of %s frames against its frame's start edge; the trace (1 us) says %s / %s us" % (p.get("steer_frames"), t.get("steer_edge_dev_nominal_us", "?"), t.get("steer_edge_dev_104us_us", "?")))

    # 6. Simulator.
    for target in ("host", "arm"):
        c = course(read(d, "speed-%s.err" % target))
        if c["sim_s"] and c["wall_s"]:
            row("Simulator", "course speed under load, %s" % target, "%.1f simulated s per real s (%.0f s in %.1f s)" % (c["sim_s"] / c["wall_s"], c["sim_s"], c["wall_s"]),
                "navsim%s --quiet, no trace, while the other benches ran (up to 8 at once)" % (" --target arm" if target == "arm" else ""))
    sp = pairs(read(d, "speed/speed.out"))
    how_speed = "bench/speed.sh, alone on the machine: the course, best of 3 with the time jumps, once with --exact"
    for target, label in (("host", "host"), ("arm", "arm")):
        if sp.get(target + "_warp_x"):
            row("Simulator", "course, time jumps, %s" % label,
                "%s× real time (%s s in %s s)" % (sp[target + "_warp_x"], sp[target + "_sim_s"], sp[target + "_warp_s"]), how_speed)
            row("Simulator", "course, --exact, %s" % label, "%s× real time (%s s)" % (sp[target + "_exact_x"], sp[target + "_exact_s"]),
                "same run; console bytes and steering CSV %s, %s %s" % (
                    "identical" if sp.get(target + "_same") == "1" else "DIFFERENT",
                    sp.get(target + "_work"), sp.get(target + "_unit", "").replace("_", " ") +
                    (" in both" if sp.get(target + "_same_work") == "1" else " (DIFFERENT)")))
            row("Simulator", "floor of the course, %s" % label, "%s s (%s %s left)" % (
                sp.get(target + "_floor_s"), sp.get(target + "_left"), "instructions" if target == "arm" else "register reads"),
                "the work the jumps leave, at the exact run's pace")
    if sp.get("soak_host_s"):
        row("Simulator", "soak with faults, host, 6 simulated hours", "%s s (check passed: %s)" % (sp["soak_host_s"], "yes" if sp.get("soak_host_check") == "1" else "NO"),
            "bench/speed.sh: bit errors, garbage, +3 %% rate error, encoder noise, --soak")
        row("Simulator", "soak with faults, arm, 1 simulated hour", "%s s (check passed: %s)" % (sp["soak_arm_s"], "yes" if sp.get("soak_arm_check") == "1" else "NO"),
            "same, -3 %% rate error, on the emulator")
    if sp.get("tests_2core_s"):
        row("Simulator", "test suite on two cores", "%s s (%s)" % (sp["tests_2core_s"], sp.get("tests_2core_result", "").replace("_", " ")),
            "taskset -c 0,1 ctest -j2 from a built tree")
    ct = pairs(read(d, "ctest.summary"))
    if ct:
        row("Simulator", "test suite wall time", "%s s (%s)" % (ct.get("wall_s"), ct.get("result")), "ctest --test-dir build/bench -j8, alone on the machine, before the other benches")

    # Course.
    for name, label in (("speed-host.err", "host"), ("speed-arm.err", "arm")):
        c = course(read(d, name))
        if c["total"]:
            row("Course", "waypoints reached, %s" % label, "%d of %d%s" % (c["reached"], c["total"], (", done in %s s, %s m driven, at most %s m off the legs" % (c["time"], c["driven"], c["offtrack"])) if c["done"] else ", NOT done"), "navsim%s course summary" % (" --target arm" if label == "arm" else ""))
    cons = pairs(read(d, "consoles.out"))
    if cons:
        row("Course", "host and arm console bytes", "identical (%s B)" % cons.get("bytes") if cons.get("identical") == "1" else "DIFFERENT", "cmp of navsim --console of both course runs")
    for seed in (1, 2, 3):
        c = course(read(d, "noise%d.err" % seed))
        if c["total"]:
            row("Course", "with noise, seed %d" % seed, "%d of %d%s" % (c["reached"], c["total"], (", done in %s s, at most %s m off the legs" % (c["time"], c["offtrack"])) if c["done"] else ", NOT done"), "navsim --gps-noise 3 --compass-noise 5 --seed %d" % seed)

    # Out.
    header = ("figure", "value", "how it was measured")
    width = [max(len(r[1]) for r in rows + [("",) + header]), max(len(r[2]) for r in rows + [("",) + header])]
    lines = []
    section = None
    for s, fig, val, how in rows:
        if s != section:
            lines.append("")
            lines.append("== " + s)
            section = s
        lines.append("%-*s  %-*s  %s" % (width[0], fig, width[1], val, how))
    print("\n".join(lines).lstrip("\n"))

    md = ["# Benchmark results", "",
          "Measured by `bench/run_all.sh` on %s, commit `%s`%s, on a machine with %s cores (%s at most at once); the run took %s s of wall time." % (
              meta.get("date", "?"), meta.get("commit", "?"), " (with uncommitted changes)" if meta.get("dirty") == "1" else "", meta.get("cores", "?"), meta.get("jobs", "?"), meta.get("wall_s", "?")),
          "Load average of the machine (shared with other work) at the start and the end: %s and %s; the speed figures depend on it." % (meta.get("load_start", "?"), meta.get("load_end", "?")),
          "Cycles are the emulator's ARM7TDMI cycle table at 60 MHz; simulated time is the board's one clock.", "",
          "| figure | value | how it was measured |", "|---|---|---|"]
    section = None
    for s, fig, val, how in rows:
        if s != section:
            md.append("| **%s** | | |" % s)
            section = s
        md.append("| %s | %s | %s |" % (fig, val, how.replace("|", "\\|")))
    with open(md_path, "w") as f:
        f.write("\n".join(md) + "\n")


if __name__ == "__main__":
    main()
