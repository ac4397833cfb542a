#!/usr/bin/env python3
"""Guidance-cycle figures from a navsim logic trace (navsim --vcd).

Decodes gps_rx (4800 baud 8N1) into text to find where each GGA sentence
ends (the end of the stop bit of its line feed), and steer_tx (9600 baud
8N2) into frames, grouped into bursts (start bits more than 10 ms apart
begin a new burst). Prints "name value" lines:

  bursts, period_median_ms, period_worst_ms, period_best_ms: time between the
      first start bits of successive steering bursts;
  gga_delay_median_ms, gga_delay_worst_ms: from the end of the last GGA
      sentence before a burst to the burst's first start bit;
  steer_edge_dev_nominal_us, steer_edge_dev_104us_us: largest distance of a
      steering edge from its ideal time (a whole number of bit times after
      its frame's start edge) for a bit of 1/9600 s and of 104 us; the
      trace's 1 us resolution bounds these to within 1 us.

Usage: trace_figures.py TRACE.vcd
"""
import statistics
import sys


def read_vcd(path, names):
    """Edges (time in file units, level) of the named signals, and the unit in us."""
    codes, edges, unit_us = {}, {n: [] for n in names}, 1.0
    t = 0
    with open(path) as f:
        header = True
        for line in f:
            line = line.strip()
            if header:
                if line.startswith("$timescale"):
                    text = "".join(line.split()[1:-1])
                    num = int("".join(c for c in text if c.isdigit()))
                    unit = text.lstrip("0123456789")
                    unit_us = num * {"s": 1e6, "ms": 1e3, "us": 1.0, "ns": 1e-3, "ps": 1e-6}[unit]
                elif line.startswith("$var"):
                    parts = line.split()
                    if parts[4] in names:
                        codes[parts[3]] = parts[4]
                elif line.startswith("$enddefinitions"):
                    header = False
                continue
            if not line or line.startswith("$"):
                continue
            if line[0] == "#":
                t = int(line[1:])
            elif line[0] in "01" and line[1:] in codes:
                edges[codes[line[1:]]].append((t * unit_us, int(line[0])))
    return edges


def decode(edges, baud, stop_bits, idle_at_start):
    """Frames (start us, value, end of the last stop bit us) of a true-polarity line.

    The steering line's first frame follows its long low level by less than
    the trace's unit: the trace shows that rise one unit wide, so the first
    start bit is there too, a unit late at most."""
    bit = 1e6 / baud
    frames, level, since, i, n = [], idle_at_start, 0.0, 0, len(edges)
    while i < n:
        t, v = edges[i]
        if v == 0 and level == 1:
            value, j = 0, i
            for k in range(1, 9):
                at = t + (k + 0.5) * bit
                while j + 1 < n and edges[j + 1][0] <= at:
                    j += 1
                value |= edges[j][1] << (k - 1)
            frames.append((t, value, t + (9 + stop_bits) * bit))
            stop_middle = t + 9.5 * bit
            while i + 1 < n and edges[i + 1][0] <= stop_middle:
                i += 1
            level, since = edges[i][1], edges[i][0]
            i += 1
            continue
        if v != level:
            level, since = v, t
        i += 1
    return frames


def edge_deviation(edges, frames, bit):
    """Largest |edge - nearest whole bit time after its frame's start| over every frame."""
    worst, i, n = 0.0, 0, len(edges)
    for start, _, _ in frames:
        while i < n and edges[i][0] <= start:
            i += 1
        j = i
        while j < n and edges[j][0] - start <= 10.5 * bit:
            since = edges[j][0] - start
            worst = max(worst, abs(since - round(since / bit) * bit))
            j += 1
    return worst


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    e = read_vcd(sys.argv[1], {"gps_rx", "steer_tx"})
    gps = decode(e["gps_rx"], 4800, 1, 1)
    steer = decode(e["steer_tx"], 9600, 2, 0)

    gga_ends, line = [], []
    for _, value, end in gps:
        if value == 0x0A:
            if "".join(line).lstrip("\r").startswith("$") and "GGA," in "".join(line):
                gga_ends.append(end)
            line = []
        else:
            line.append(chr(value))

    # Bursts as [first start bit, frames]; only whole ones (50 frames) count.
    bursts = []
    for start, _, _ in steer:
        if not bursts or start - last > 10e3:
            bursts.append([start, 0])
        bursts[-1][1] += 1
        last = start
    whole = [b[1] == 50 for b in bursts]
    periods = [(b[0] - a[0]) / 1e3 for a, b, wa, wb in zip(bursts, bursts[1:], whole, whole[1:]) if wa and wb]
    partial = whole.count(False)
    bursts = [b[0] for b, w in zip(bursts, whole) if w]
    delays, k = [], 0
    for b in bursts:
        while k + 1 < len(gga_ends) and gga_ends[k + 1] < b:
            k += 1
        if gga_ends and gga_ends[k] < b:
            delays.append((b - gga_ends[k]) / 1e3)

    print("gps_bytes", len(gps))
    print("gga_sentences", len(gga_ends))
    print("steer_frames", len(steer))
    print("bursts", len(bursts))
    print("bursts_partial", partial)
    if periods:
        print("period_median_ms %.1f" % statistics.median(periods))
        print("period_worst_ms %.1f" % max(periods))
        print("period_best_ms %.1f" % min(periods))
    if delays:
        print("gga_delay_median_ms %.1f" % statistics.median(delays))
        print("gga_delay_worst_ms %.1f" % max(delays))
        print("gga_delay_best_ms %.1f" % min(delays))
    print("steer_edge_dev_nominal_us %.2f" % edge_deviation(e["steer_tx"], steer, 1e6 / 9600))
    print("steer_edge_dev_104us_us %.2f" % edge_deviation(e["steer_tx"], steer, 104.0))


if __name__ == "__main__":
    main()
