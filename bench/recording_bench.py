#!/usr/bin/env python3
"""The recording figures: what `tqx5903 acquire` costs to write an HDF5
recording of 16 channels at 1 MS/s beside a CSV file and the raw words, and
a virtual card replaying that recording at the same rate.

    python3 bench/recording_bench.py --library build-bench/libTQX5903.so.1 --tool build-bench/tqx5903

Every output is written by the tool against the same paced virtual card, in
turns (no output, CSV, raw, HDF5, `--rounds` times); the CPU of the writing
is the tool's CPU time (user + system) less that of the run without an
output in the same round, medians over the rounds. The replay row measures
the server's CPU time while it serves the recording, beside the same server
serving its own sines, and checks every code read against the recording.
Prints rows of the figures table; exit status 0 when the targets are met.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import h5py  # noqa: E402
import numpy as np  # noqa: E402

import tqx5903  # noqa: E402

RATE = 1_000_000
CHANNELS = 16
TARGET_RATIO = 0.5


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def process_cpu(pid):
    """User + system seconds of a running process, from /proc."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def acquire(tool, work, seconds, out=None, card=0):
    args = [tool, "acquire", "--card", str(card), "--channels", f"0-{CHANNELS - 1}", "--frequency", str(RATE),
            "--seconds", str(seconds)]
    if out:
        args += ["--out", out]
    before = children_cpu()
    run = subprocess.run(args, cwd=work, capture_output=True, text=True, timeout=seconds * 10 + 60)
    cpu = children_cpu() - before
    if run.returncode != 0:
        raise SystemExit(f"tqx5903 acquire failed: {run.stdout}{run.stderr}")
    return cpu, "overrun: no" in run.stdout


def table(rows):
    header = ["figure", "value", "reference", "ratio", "target", "met"]
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
    for cells in (header, ["-" * w for w in widths], *rows):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    tqx5903.load_library(args.library)
    work = Path(tempfile.mkdtemp(prefix="tqx5903-recording-bench-"))
    outputs = [None, "run.csv", "run.bin", "run.h5"]
    cpu = {out: [] for out in outputs}
    clean = True
    with tqx5903.simulate(cards=[0], tool=tool):
        for _ in range(args.rounds):
            for out in outputs:
                seconds, no_overrun = acquire(tool, work, args.seconds, out)
                cpu[out].append(seconds)
                clean = clean and no_overrun
    sizes = {out: (work / out).stat().st_size for out in outputs if out}
    base = statistics.median(cpu[None])
    writing = {out: max(0.0, statistics.median(cpu[out]) - base) for out in outputs if out}
    ratio = writing["run.h5"] / writing["run.csv"] if writing["run.csv"] else float("inf")
    span = f"16 ch at 1 MS/s, {args.seconds:g} s"
    rows = [
        [f"HDF5 recording, write CPU, {span}", f"{writing['run.h5']:.2f} s CPU",
         f"{writing['run.csv']:.2f} s CSV", f"{ratio:.3f}", "< 0.5 of CSV's, no overrun",
         "yes" if ratio < TARGET_RATIO and clean else "NO"],
        [f"raw .bin, write CPU, {span}", f"{writing['run.bin']:.2f} s CPU", f"{writing['run.csv']:.2f} s CSV",
         f"{writing['run.bin'] / writing['run.csv']:.3f}" if writing["run.csv"] else "-", "-", "-"],
        [f"HDF5 recording, file size, {span}", f"{sizes['run.h5'] / 1e6:.2f} MB",
         f"{sizes['run.csv'] / 1e6:.1f} MB CSV, {sizes['run.bin'] / 1e6:.1f} MB raw",
         f"{sizes['run.h5'] / sizes['run.bin']:.3f}", "- (of raw)", "-"],
    ]

    # The virtual card's sines compress far better than a rig's signals: the
    # same figures for full-scale noise, which a card replaying a recording
    # of random codes delivers (one second of it, looping).
    rng = np.random.default_rng(28)
    with h5py.File(work / "noise.h5", "w") as f:
        f["codes"] = rng.integers(0, 4096, size=(RATE // CHANNELS, CHANNELS), dtype=np.uint16)
        f.attrs["format"] = "TQX5903 recording"
        f.attrs["format_version"] = 1
        f.attrs["channels"] = np.arange(CHANNELS, dtype=np.int32)
        f.attrs["sample_clock_divider"] = 40
        f.attrs["scan_rate_hz"] = RATE / CHANNELS
    noise = {out: [] for out in outputs}
    with tqx5903.simulate(cards=[f"0,replay={work / 'noise.h5'}"], tool=tool):
        for _ in range(args.rounds):
            for out in outputs:
                seconds, no_overrun = acquire(tool, work, args.seconds, out and "noise-" + out)
                noise[out].append(seconds)
                clean = clean and no_overrun
    noise_base = statistics.median(noise[None])
    noise_writing = {out: max(0.0, statistics.median(noise[out]) - noise_base) for out in outputs if out}
    noise_sizes = {out: (work / ("noise-" + out)).stat().st_size for out in outputs if out}
    noise_ratio = noise_writing["run.h5"] / noise_writing["run.csv"] if noise_writing["run.csv"] else float("inf")
    rows += [
        [f"HDF5 recording of noise, write CPU, {span}", f"{noise_writing['run.h5']:.2f} s CPU",
         f"{noise_writing['run.csv']:.2f} s CSV", f"{noise_ratio:.3f}", "< 0.5 of CSV's, no overrun",
         "yes" if noise_ratio < TARGET_RATIO and clean else "NO"],
        [f"HDF5 recording of noise, file size, {span}", f"{noise_sizes['run.h5'] / 1e6:.2f} MB",
         f"{noise_sizes['run.csv'] / 1e6:.1f} MB CSV, {noise_sizes['run.bin'] / 1e6:.1f} MB raw",
         f"{noise_sizes['run.h5'] / noise_sizes['run.bin']:.3f}", "- (of raw)", "-"],
    ]

    # The replay: the recording just made, served back at its own rate.
    with h5py.File(work / "run.h5", "r") as f:
        recorded = f["codes"][:]
    served = {}
    for name, card in (("sines", "0"), ("replay", f"0,replay={work / 'run.h5'}")):
        started = time.monotonic()
        with tqx5903.simulate(cards=[card], tool=tool) as sim:
            ready = time.monotonic() - started
            before = process_cpu(sim.process.pid)
            wall = time.monotonic()
            _, no_overrun = acquire(tool, work, args.seconds, "replayed.bin")
            served[name] = (process_cpu(sim.process.pid) - before, time.monotonic() - wall, ready, no_overrun)
    words = np.fromfile(work / "replayed.bin", dtype="<u2")
    scans = len(words) // CHANNELS
    got = (words[:scans * CHANNELS] & 0x0FFF).reshape(scans, CHANNELS)
    first = 512 // CHANNELS
    expected = recorded[(first + np.arange(scans)) % len(recorded)]
    exact = bool(np.array_equal(got, expected))
    replay_cpu, replay_wall, replay_ready, replay_clean = served["replay"]
    sine_cpu, sine_wall, _, _ = served["sines"]
    met = replay_clean and exact
    rows.append([f"replay of that recording, {span}",
                 f"{replay_cpu / replay_wall:.3f} core (ready in {replay_ready:.2f} s)",
                 f"{sine_cpu / sine_wall:.3f} core serving its sines", f"{replay_cpu / max(sine_cpu, 1e-9):.3f}",
                 "no overrun, every code as recorded", "yes" if met else "NO"])
    table(rows)
    for path in work.iterdir():
        path.unlink()
    work.rmdir()
    return 0 if all(row[-1] != "NO" for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
