#!/usr/bin/env python3
"""The scope's figures: the CPU of `tqx5903 scope` reading 16 channels at the
card's nearest rate at or above 1 M scans/s per channel (20 M samples/s in
all) with one page open in headless Chromium, against `tqx5903 acquire`
reading the same stream in the same run (no output file); the frames per
second the page receives, the bytes per second they take, and the time the
page takes to draw one frame of 16 traces.

    python3 bench/scope_bench.py --tool build-bench/tqx5903

CPU is the tool's own process (utime + stime from /proc, without the
virtual card's process), sampled over a steady window of each run. Prints
rows of the figures table; exit status 0 when the targets are met.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "tools" / "scope"))

CHANNELS = 16
TOTAL_RATE = 20_000_000          # 40 MHz / 2: the card's rate nearest above 16 x 1 MS/s
SCAN_RATE = TOTAL_RATE / CHANNELS
WINDOW = 4.0                     # seconds measured
SETTLE = 2.0                     # seconds before the window
TARGET_EXTRA_CPU = 15.0          # percent of a core beyond acquire's
TARGET_FPS = 30
TARGET_DRAW_MS = 16.0
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_percent(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100 * (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def private_env(root):
    runtime = os.path.join(root, "run")
    os.mkdir(runtime, 0o700)
    return dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(root, "config"))


def acquire_cpu(tool, root):
    os.mkdir(os.path.join(root, "acquire"))
    env = private_env(os.path.join(root, "acquire"))
    p = subprocess.Popen([tool, "acquire", "--simulate", "--channels", f"0-{CHANNELS - 1}", "--rate", str(TOTAL_RATE),
                          "--seconds", str(SETTLE + WINDOW + 2)], cwd=os.path.join(root, "acquire"), env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(SETTLE + 0.5)  # the start and the virtual card's own
    cpu = cpu_percent(p.pid, WINDOW)
    out, err = p.communicate(timeout=60)
    return cpu, "overrun: yes" in out + err


UPLOT = Path(__file__).resolve().parent / "vendor" / "uplot-1.6.32" / "uPlot.iife.min.js"


def compare_renderers(driver):
    """The page's own renderer against uPlot on the same stopped frame of 16
    traces, in the same page: the median milliseconds of 100 redraws each."""
    driver.execute_script("window.scopeSend({op: 'stop'})")
    time.sleep(0.5)
    driver.execute_script(UPLOT.read_text() + "\nwindow.uPlot = uPlot;")
    return driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
        const ours = [];
        for (let i = 0; i < 100; i++) ours.push(window.scopeDraw());
        const f = window.scopeFrameData(), n = f.columns;
        const trace = document.getElementById('trace');
        const x = new Float64Array(2 * n);
        for (let i = 0; i < 2 * n; i++) x[i] = f.t0 + ((i >> 1) + 0.5) * f.dt;
        const ys = [];
        for (let ch = 0; ch < f.channels; ch++) {
          const y = new Float64Array(2 * n);
          for (let i = 0; i < 2 * n; i++) y[i] = (f.data[ch * n * 2 + i] - 2048) * 10 / 2048;
          ys.push(y);
        }
        const holder = document.createElement('div');
        document.body.append(holder);
        const series = [{}].concat(ys.map(() => ({ stroke: '#4fc3f7', points: { show: false } })));
        const u = new uPlot({ width: trace.clientWidth, height: trace.clientHeight, series,
                              scales: { x: { time: false }, y: { range: [-20, 20] } },
                              legend: { show: false }, cursor: { show: false } }, [x, ...ys], holder);
        const theirs = [];
        (async () => {
          for (let i = 0; i < 100; i++) {
            for (const y of ys) y.copyWithin(0, 2);  // a new frame: the traces move one column
            const t = performance.now();
            u.setData([x, ...ys]);
            await new Promise((r) => queueMicrotask(r));  // uPlot commits in a microtask
            theirs.push(performance.now() - t);
          }
          done([median(ours), median(theirs)]);
        })();""")


def scope_figures(tool, root):
    from conftest import chromium
    os.mkdir(os.path.join(root, "scope"))
    env = private_env(os.path.join(root, "scope"))
    p = subprocess.Popen([tool, "scope", "--simulate", "--port", "0"], cwd=os.path.join(root, "scope"), env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = None
        for _ in range(10):
            m = re.search(r"(http://\S+)", p.stdout.readline())
            if m:
                url = m.group(1)
                break
        driver = chromium()
        try:
            driver.get(url + f"#first=0&last={CHANNELS - 1}&rate={SCAN_RATE:.0f}&tdiv=0.01&vdiv=5&mode=roll")
            deadline = time.time() + 20
            while time.time() < deadline and not driver.execute_script(
                    "const f = window.scopeFrame(); return f && f.channels === 16"):
                time.sleep(0.1)
            time.sleep(SETTLE)
            driver.execute_script("Object.assign(window.scopeStats, {drawTotal: 0, draws: 0, maxDrawMs: 0})")
            f0 = driver.execute_script("return window.scopeStats.frames")
            t0 = time.monotonic()
            cpu = cpu_percent(p.pid, WINDOW)
            elapsed = time.monotonic() - t0
            stats = dict(driver.execute_script("return window.scopeStats"))
            # Latency: analog output 0 (wired to input 0) steps from -10 V to
            # +5 V; the time until the newest column of the trace shows it.
            driver.execute_script("window.scopeSend({op: 'ao', ch: 0, code: 0})")
            time.sleep(0.5)
            latency = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const started = performance.now();
                window.scopeSend({op: 'ao', ch: 0, code: 3072});
                const poll = setInterval(() => {
                  const f = window.scopeFrame();
                  const v = f && window.scopeValueAt(0, f.t0 + (f.columns - 1) * f.dt);
                  if (v !== null && v > 4) { clearInterval(poll); done(performance.now() - started); }
                  else if (performance.now() - started > 3000) { clearInterval(poll); done(null); }
                }, 1);""")
            frame = driver.execute_script("return window.scopeFrame()")
            overrun = driver.execute_script("return !document.getElementById('overrun').hidden")
            fps = (stats["frames"] - f0) / elapsed
            frame_bytes = 64 + frame["channels"] * frame["columns"] * 4
            draw = stats["drawTotal"] / max(1, stats["draws"])
            ours, uplot = compare_renderers(driver)
            return dict(cpu=cpu, fps=fps, latency=latency, ours=ours, uplot=uplot, bytes=fps * frame_bytes, draw=draw, maxdraw=stats["maxDrawMs"],
                        columns=frame["columns"], overrun=overrun)
        finally:
            driver.quit()
            shutil.rmtree(driver._tqx_profile, ignore_errors=True)
    finally:
        p.send_signal(signal.SIGINT)
        p.wait(30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    args = parser.parse_args()
    args.tool = os.path.abspath(args.tool)
    root = tempfile.mkdtemp(prefix="tqx-scope-bench-")
    try:
        base, base_overrun = acquire_cpu(args.tool, root)
        s = scope_figures(args.tool, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    raw = TOTAL_RATE * 2
    rows = [
        ["scope server CPU, 16 ch x 1.25 M scans/s, one page", f"{s['cpu']:.1f} % of a core",
         f"{base:.1f} % acquire, same stream", f"+{s['cpu'] - base:.1f} points",
         f"<= acquire + {TARGET_EXTRA_CPU:.0f} points", "yes" if s["cpu"] - base <= TARGET_EXTRA_CPU else "NO"],
        ["scope frames/s delivered to one page (roll, 16 ch)", f"{s['fps']:.1f} frames/s", "60 frames/s sent",
         f"{s['fps'] / 60:.2f}", f">= {TARGET_FPS}", "yes" if s["fps"] >= TARGET_FPS else "NO"],
        ["scope data to the page", f"{s['bytes'] / 1e3:.0f} kB/s ({s['columns']} columns)",
         f"{raw / 1e6:.0f} MB/s raw samples", f"{s['bytes'] / raw:.4f}", "(for information)", "-"],
        ["scope page frame time in Chromium, 16 traces", f"{s['draw']:.2f} ms (max {s['maxdraw']:.1f})",
         "16.7 ms a display frame", f"{s['draw'] / 16.7:.3f}", f"<= {TARGET_DRAW_MS:.0f} ms",
         "yes" if s["draw"] <= TARGET_DRAW_MS else "NO"],
        ["scope page renderer vs uPlot 1.6.32, same 16-trace frame", f"{s['ours']:.2f} ms a redraw",
         f"{s['uplot']:.2f} ms uPlot", f"{s['ours'] / s['uplot']:.2f}", "faster than uPlot (ratio < 1)",
         "yes" if s["ours"] < s["uplot"] else "NO"],
        ["scope sample-to-screen latency (analog output step)",
         f"{s['latency']:.0f} ms" if s["latency"] is not None else "not seen", "100 ms",
         f"{(s['latency'] or 1e9) / 100:.2f}", "<= 100 ms",
         "yes" if s["latency"] is not None and s["latency"] <= 100 else "NO"],
        ["card overran during the runs", f"scope {'yes' if s['overrun'] else 'no'}",
         f"acquire {'yes' if base_overrun else 'no'}", "-", "(for information)", "-"],
    ]
    header = ["figure", "value", "reference", "ratio", "target", "met"]
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for cells in [header, ["-" * w for w in widths]] + rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |")
    return 0 if all(r[5] in ("yes", "-") for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
