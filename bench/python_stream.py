#!/usr/bin/env python3
"""The Python package's streaming figure: card.stream of an --unpaced virtual
card in volts, in M samples/s, against numpy's one pass that makes volts of
the same words already centred (np.multiply of an int16 array by the scale
into float64, the least any conversion to volts does) in the same run; and
the cost of handing a read from one thread to another (a SimpleQueue round
trip, halved), which every read of a stream pays.

    python3 bench/python_stream.py --library build-bench/libTQX5903.so.1 --tool build-bench/tqx5903

The two take turns in short batches, so that both meet the same machine;
the ratio is the median of the ratios of neighbouring batches, the rate the
median of the stream's batches. Prints one row of the figures table; exit
status 0 when the targets are met, 1 when one is missed.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import numpy as np  # noqa: E402

import tqx5903  # noqa: E402

CHANNELS = range(16)
BLOCK_SCANS = 16384  # 262,144 words (512 KiB) per read and per block
BATCH_SECONDS = 0.2
ROUNDS = 10
TARGET_RATE = 27e6
TARGET_RATIO = 0.5
SCALE = 10 / 2048
HANDOFFS = 2000


def numpy_volts(centred):
    """The one numpy pass from centred codes to volts on the +-10 V range."""
    return np.multiply(centred, SCALE)


def numpy_kernel(centred):
    """The ufunc loop that numpy_volts runs, and the SIMD targets numpy picks from."""
    loop = np.multiply.resolve_dtypes((centred.dtype, np.dtype(np.float64), None))
    try:
        from numpy.core._multiarray_umath import __cpu_features__ as features
        from numpy.core._multiarray_umath import __cpu_dispatch__ as dispatch
        simd = [target for target in dispatch if features.get(target)]
        best = simd[-1] if simd else "baseline"
    except ImportError:
        best = "unknown"
    inputs = "".join(t.char for t in loop[:2])
    return f"np.multiply of {centred.dtype} by a float, the {inputs}->{loop[2].char} loop, SIMD up to {best}"


def handoff_seconds():
    """Half the median round trip of an item between two threads through SimpleQueues."""
    import queue
    import threading
    there, back = queue.SimpleQueue(), queue.SimpleQueue()

    def echo():
        while (item := there.get()) is not None:
            back.put(item)

    thread = threading.Thread(target=echo)
    thread.start()
    trips = []
    for i in range(HANDOFFS):
        start = time.perf_counter()
        there.put(i)
        back.get()
        trips.append(time.perf_counter() - start)
    there.put(None)
    thread.join()
    return statistics.median(trips) / 2


def stream_batch(blocks, seconds):
    samples, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        samples += next(blocks).data.size
    return samples / (time.perf_counter() - start)


def convert_batch(words, seconds):
    samples, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        numpy_volts(words)
        samples += words.size
    return samples / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--tool", required=True)
    args = parser.parse_args()

    tqx5903.load_library(args.library)
    streamed, converted = [], []
    with tqx5903.simulate(cards=[0], unpaced=True, tool=args.tool):
        with tqx5903.open() as card:
            # The same words the stream converts: one block of them as codes.
            codes = card.read(channels=CHANNELS, rate=1e6, samples=BLOCK_SCANS, units="codes").data
            words = (codes.astype(np.int16) - 2048).reshape(-1)
            with card.stream(channels=CHANNELS, rate=1e6, block_samples=BLOCK_SCANS) as stream:
                blocks = iter(stream)
                stream_batch(blocks, BATCH_SECONDS)  # warm up
                convert_batch(words, BATCH_SECONDS)
                for _ in range(ROUNDS):
                    streamed.append(stream_batch(blocks, BATCH_SECONDS))
                    converted.append(convert_batch(words, BATCH_SECONDS))
            overrun = stream.overrun
    ratios = [s / c for s, c in zip(streamed, converted)]
    rate, limit, ratio = statistics.median(streamed), statistics.median(converted), statistics.median(ratios)
    met = rate >= TARGET_RATE and ratio >= TARGET_RATIO and overrun is False
    handoff = handoff_seconds()
    rows = [["Python card.stream in volts, 262,144-word blocks", f"{rate / 1e6:.1f} M samples/s",
             f"{limit / 1e6:.1f} M samples/s {numpy_kernel(words)}", f"{ratio:.3f}",
             ">= 0.5 of the multiply and >= 27 M samples/s, no overrun", "yes" if met else "NO"],
            ["Python hand-off per read", f"{handoff * 1e6:.1f} us", "SimpleQueue round trip / 2", "-",
             "stated in python/README.md", "-"]]
    header = ["figure", "value", "reference", "ratio", "target", "met"]
    widths = [max(len(cells[i]) for cells in [header] + rows) for i in range(len(header))]
    for cells in [header, ["-" * w for w in widths]] + rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
