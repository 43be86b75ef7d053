#!/usr/bin/env python3
"""acquire.py - one acquisition with the tqx5903 package, summarised per channel.

    python3 acquire.py [--library PATH] [--card L] [--channels A-B]
                       [--rate SCANS_PER_S] [--samples N] [--simulate]

Defaults: the library the package finds (or --library), card 0, channels
8-11 (the virtual card's test sines), 20000 scans per second, 8000 samples
per channel. Prints per channel the samples, minimum, maximum, mean and RMS
in volts. Without hardware, give --simulate (a private virtual card for the
run, served by tqx5903.simulate) or start `tqx5903 sim --card 0` in another
terminal.
"""

import argparse
import sys
from contextlib import nullcontext
from pathlib import Path

try:
    import tqx5903
except ImportError:  # run from the source tree, package not installed
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
    import tqx5903


def channel_range(text):
    first, _, last = text.partition("-")
    return range(int(first), int(last or first) + 1)


def main():
    parser = argparse.ArgumentParser(description="Acquire from a TQX5903 card.")
    parser.add_argument("--library", help="path of libTQX5903.so.1")
    parser.add_argument("--card", type=int, default=0, help="logical ID")
    parser.add_argument("--channels", type=channel_range, default=range(8, 12))
    parser.add_argument("--rate", type=float, default=20000, help="scans per second")
    parser.add_argument("--samples", type=int, default=8000, help="samples per channel")
    parser.add_argument("--simulate", action="store_true", help="serve a private virtual card")
    args = parser.parse_args()

    tqx5903.load_library(args.library)
    with tqx5903.simulate(cards=range(args.card + 1)) if args.simulate else nullcontext(), \
            tqx5903.open(logical=args.card) as card:
        data, _, rate, overrun = card.read(channels=args.channels, rate=args.rate, samples=args.samples)

    print(f"card {args.card}: {data.shape[0]} scans of channels {args.channels.start}-{args.channels.stop - 1} "
          f"at {rate:.6g} scans/s; overrun: {'yes' if overrun else 'no'}")
    print(f"{'channel':8} {'samples':>8} {'min':>9} {'max':>9} {'mean':>9} {'rms':>9}  (V)")
    rms = (data ** 2).mean(axis=0) ** 0.5
    for i, channel in enumerate(args.channels):
        column = data[:, i]
        print(f"ch{channel:<6} {len(column):8} {column.min():9.4f} {column.max():9.4f} "
              f"{column.mean():9.4f} {rms[i]:9.4f}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (tqx5903.TQX5903Error, ValueError) as error:
        print(f"acquire.py: {error}", file=sys.stderr)
        sys.exit(1)
