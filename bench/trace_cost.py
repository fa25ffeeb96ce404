#!/usr/bin/env python3
"""What qelhost --trace costs: paced polls of the simulator with and without the wire trace.

    python3 bench/trace_cost.py QELHOST [--runs 5] [--cycles 20] [--baud 9600]

Each run is `qelhost poll --sim --sim-baud BAUD --count CYCLES --interval 0 --csv` over the
simulator's six readable gates; the traced runs add `--trace FILE`. Runs alternate, so that a
change in the machine's load meets both. The table gives the median time per read of each kind
(from the first read's end to the last one's, by the CSV rows' times, so that start-up stays
out) and the difference; the trace's own copy is the only thing that differs.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from datetime import datetime


def run(qelhost, baud, cycles, trace):
    args = [qelhost, "poll", "--sim", "--sim-baud", str(baud), "--count", str(cycles),
            "--interval", "0", "--csv", "-q"]
    if trace:
        args += ["--trace", trace]
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"qelhost failed ({done.returncode}):\n{done.stderr}")
    rows = [line for line in done.stdout.splitlines()[1:] if line]
    if len(rows) < 2 or any(",ok," not in row for row in rows):
        sys.exit("a read was not carried out:\n" + done.stdout)
    # The time from the first read's end to the last one's, by the rows' own times: qelhost's
    # start-up and the line start-up stay out of it.
    times = [datetime.strptime(row.split(",")[0], "%Y-%m-%dT%H:%M:%S.%fZ") for row in rows]
    return (times[-1] - times[0]).total_seconds() / (len(rows) - 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("qelhost")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cycles", type=int, default=20)
    parser.add_argument("--baud", type=int, default=9600)
    options = parser.parse_args()

    plain, traced = [], []
    with tempfile.TemporaryDirectory() as work:
        trace = os.path.join(work, "trace.txt")
        for _ in range(options.runs):
            plain.append(run(options.qelhost, options.baud, options.cycles, None))
            traced.append(run(options.qelhost, options.baud, options.cycles, trace))
        with open(trace) as f:
            lines = sum(1 for _ in f)
    a = statistics.median(plain) * 1000
    b = statistics.median(traced) * 1000
    print(f"paced poll of the simulator at {options.baud} baud, {options.runs} runs of "
          f"{options.cycles} cycles each (6 gates), medians; {lines} trace lines written")
    print()
    print("| | ms per read | spread (min .. max) |")
    print("|---|---:|---:|")
    print(f"| without --trace | {a:.2f} | {min(plain) * 1000:.2f} .. {max(plain) * 1000:.2f} |")
    print(f"| with --trace | {b:.2f} | {min(traced) * 1000:.2f} .. {max(traced) * 1000:.2f} |")
    print(f"| difference | {b - a:+.2f} ({(b - a) / a * 100:+.1f} %) | |")


if __name__ == "__main__":
    main()
