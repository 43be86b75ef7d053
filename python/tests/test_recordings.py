"""HDF5 recordings of `tqx5903 acquire --out run.h5`, read back with h5py the
way a lab's own analysis reads them: the codes, the volts and the times from
the attributes alone, a file whose writer was killed, and a full disk."""

import datetime
import os
import re
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")


def sine_codes(channel, t):
    return 2048 + np.round(2047 * np.sin(2 * np.pi * (channel - 7) * 100.0 * t))


def acquire(tool, cwd, *args, check=True):
    run = subprocess.run([tool, "acquire", "--simulate", *args], cwd=cwd, capture_output=True, text=True,
                         timeout=120)
    if check:
        assert run.returncode == 0, run.stdout + run.stderr
    return run


def scan_times(f, scans):
    """Each scan's time from the attributes alone (continuous mode): its first
    word's place in the card's stream, on the card's divided clock."""
    words = f.attrs["first_scan_word"] + np.arange(scans) * len(f.attrs["channels"])
    return words * f.attrs["sample_clock_divider"] / f.attrs["base_clock_hz"]


def test_a_recording_holds_the_codes_volts_times_and_what_the_tool_said(tool, tmp_path):
    run = acquire(tool, tmp_path, "--channels", "8-11", "--frequency", "40000", "--samples", "12345",
                  "--out", "run.h5")
    with h5py.File(tmp_path / "run.h5", "r") as f:
        codes = f["codes"]
        assert codes.dtype == np.uint16 and codes.shape == (12345, 4)
        assert codes.compression == "gzip" and codes.shuffle and codes.chunks[1] == 4
        assert f.attrs["format"] == "TQX5903 recording" and f.attrs["format_version"] == 1
        assert list(f.attrs["channels"]) == [8, 9, 10, 11]
        assert f.attrs["sample_rate_hz"] == 40000 and f.attrs["scan_rate_hz"] == 10000
        assert f.attrs["sample_clock_divider"] == 1000
        assert f.attrs["ended_early"] == 0 and f.attrs["end_reason"] == "complete"
        assert f.attrs["overrun"] == 0 and f.attrs["first_gap_scan"] == -1
        assert f.attrs["trigger"] == "none" and "trigger_scan_index" not in f.attrs
        assert f.attrs["card_physical_id"] == 0 and f.attrs["card_firmware"] == 0x010000
        assert "Frequency=40000\n" in f.attrs["acquisition_parameters"]
        started = datetime.datetime.strptime(f.attrs["start_time_utc"], "%Y-%m-%dT%H:%M:%S.%fZ")
        assert abs(datetime.datetime.utcnow() - started) < datetime.timedelta(minutes=2)
        # The first whole scan follows the 512 words the library discards.
        assert f.attrs["first_scan_word"] == 512
        t = scan_times(f, codes.shape[0])
        data = codes[:]
        volts = data * codes.attrs["scale_factor"] + codes.attrs["add_offset"]
        assert codes.attrs["units"] == "V"
    # Each sample at its own word's time, as the card took it.
    for column, channel in enumerate(range(8, 12)):
        np.testing.assert_array_equal(data[:, column], sine_codes(channel, t + column / 40000))
    np.testing.assert_allclose(volts, (data.astype(float) - 2048) * 10 / 2048)
    # What the tool printed is what the file says.
    assert "40000 samples/s (10000 scans/s per channel)" in run.stdout
    assert "words read: 49380 (12345 whole scans" in run.stdout
    assert "wrote run.h5 (12345 scans)" in run.stdout
    # The package's load gives the same, as a Reading.
    import tqx5903
    loaded = tqx5903.load(tmp_path / "run.h5")
    np.testing.assert_allclose(loaded.data, volts)
    np.testing.assert_array_equal(loaded.time, t)
    assert loaded.rate == 10000 and loaded.overrun is False
    assert loaded.recording_attrs["channels"].tolist() == [8, 9, 10, 11]
    np.testing.assert_array_equal(tqx5903.load(tmp_path / "run.h5", units="codes").data, data)
    stats = re.search(r"ch8 +(\S+) +(\S+) +(\S+) +(\S+)", run.stdout).groups()
    assert float(stats[0]) == pytest.approx(volts[:, 0].min(), abs=1e-4)
    assert float(stats[2]) == pytest.approx(volts[:, 0].mean(), abs=1e-4)


def test_a_trigger_is_recorded_with_the_crossing_before_the_first_scan(tool, tmp_path):
    acquire(tool, tmp_path, "--channels", "8-9", "--frequency", "20000", "--samples", "1000", "--trigger", "rising",
            "--trigger-level", "5000", "--out", "trig.h5")
    with h5py.File(tmp_path / "trig.h5", "r") as f:
        assert f.attrs["trigger"] == "rising" and f.attrs["trigger_level_mv"] == 5000
        assert f.attrs["trigger_channel"] == 8 and f.attrs["trigger_mode"] == 1
        # The crossing is word 0 of the stream, 256 scans before scan 0.
        assert f.attrs["trigger_scan_index"] == -256
        assert f.attrs["first_scan_time_s"] == pytest.approx(512 / 20000)


def test_the_file_grows_for_a_reader_and_a_killed_run_keeps_all_but_the_last_second(tool, tmp_path):
    process = subprocess.Popen([tool, "acquire", "--simulate", "--channels", "8-15", "--frequency", "160000",
                                "--seconds", "30", "--out", "run.h5"], cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        path = tmp_path / "run.h5"
        deadline = time.monotonic() + 20
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert path.exists(), "the recording took its name with its first data"
        # A reader follows the file as it grows (single-writer/multiple-reader).
        with h5py.File(path, "r", swmr=True) as f:
            codes = f["codes"]
            first = codes.shape[0]
            start = datetime.datetime.strptime(f.attrs["start_time_utc"], "%Y-%m-%dT%H:%M:%S.%fZ")
            time.sleep(2.5)
            codes.refresh()
            assert codes.shape[0] >= first + 20000
            assert f.attrs["ended_early"] == 1
        process.send_signal(signal.SIGKILL)
        killed = datetime.datetime.utcnow()
        process.wait(timeout=10)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    # A killed writer leaves the file marked as open: SWMR readers open it as
    # it is, and `h5clear -s -i` makes it an ordinary file again.
    with pytest.raises(OSError, match="already open for write"):
        h5py.File(path, "r")
    with h5py.File(path, "r", swmr=True) as f:
        scans = f["codes"].shape[0]
        assert f.attrs["ended_early"] == 1 and f.attrs["end_reason"].startswith("unfinished")
        assert f.attrs["overrun"] == -1
        data = f["codes"][:]
        t = scan_times(f, scans)
    # Everything up to a second before the kill (the start took at most
    # another half second after the recorded start time).
    recorded_seconds = (killed - start).total_seconds() - 0.5
    assert scans >= (recorded_seconds - 1.0) * 20000, (scans, recorded_seconds)
    np.testing.assert_array_equal(data[:, 0], sine_codes(8, t))
    import tqx5903
    loaded = tqx5903.load(path, units="codes")
    np.testing.assert_array_equal(loaded.data, data)
    assert loaded.overrun is None and loaded.recording_attrs["ended_early"] == 1
    # A virtual card replays it as it is.
    with tqx5903.simulate(cards=[f"1,replay={path}"], tool=tool):
        with tqx5903.open(logical=0) as card:
            replayed = card.read(channels=range(8, 16), rate=20000, samples=1000, units="codes").data
    np.testing.assert_array_equal(replayed, data[64:1064])
    if shutil.which("h5clear"):
        subprocess.run(["h5clear", "-s", "-i", str(path)], check=True, capture_output=True)
        with h5py.File(path, "r") as f:
            np.testing.assert_array_equal(f["codes"][:], data)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"), reason="a private tmpfs needs root")
def test_a_full_disk_ends_the_run_with_a_message_and_a_readable_file(tool, tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    # 1.8 MB: about a second of 16 channels at 1 MS/s fits beside the
    # writer's reserve; the run asks for a minute.
    script = (f"mount -t tmpfs -o size=1800k tmpfs {disk} && "
              f"{tool} acquire --simulate --channels 0-15 --frequency 1000000 --seconds 60 --out {disk}/run.h5; "
              f"status=$?; cp {disk}/run.h5 {tmp_path}/kept.h5; exit $status")
    run = subprocess.run(["unshare", "-m", "sh", "-c", script], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    if "mount" in run.stderr and "permission" in run.stderr.lower():
        pytest.skip("no mount namespace here: " + run.stderr)
    assert run.returncode == 1, run.stdout + run.stderr
    assert re.search(r"the disk of .*run\.h5 is full \(\d+ KiB left\): the recording ends after \d+ scans; "
                     r".*run\.h5 holds the scans before and says it ended early", run.stderr), run.stderr
    with h5py.File(tmp_path / "kept.h5", "r") as f:
        assert f.attrs["ended_early"] == 1 and f.attrs["end_reason"] == "disk full"
        scans = f["codes"].shape[0]
        assert 0 < scans < 60 * 62500
        np.testing.assert_array_equal(f["codes"][:, 8], sine_codes(8, scan_times(f, scans) + 8 / 1e6))


def record_sine(tool, cwd, name, *extra):
    acquire(tool, cwd, "--channels", "8", "--rate", "20000", "--samples", "1000", "--out", name, *extra)


def acquire_codes(tool, cwd, card, scans, prefix=()):
    """Channel 2 of a served card, in codes, at the recording's rate."""
    args = [*prefix, tool, "acquire", "--card", str(card), "--channels", "2", "--rate", "20000",
            "--samples", str(scans), "--codes", "--out", "got.csv"]
    run = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    return np.loadtxt(cwd / "got.csv", delimiter=",", skiprows=1)[:, 1]


def test_a_recorded_sine_replays_code_for_code_on_another_cards_input(tool, tmp_path):
    import tqx5903
    record_sine(tool, tmp_path, "rec.h5")
    record_sine(tool, tmp_path, "rec.csv")
    with h5py.File(tmp_path / "rec.h5", "r") as f:
        recorded = f["codes"][:, 0]
    csv_recorded = np.round(np.loadtxt(tmp_path / "rec.csv", delimiter=",", skiprows=1)[:, 1] * 204.8 + 2048)
    # Played once, so that where the recording ends shows in what is read:
    # the card's stream starts with scan 0, the library discards 512 words,
    # and after the last scan the input holds its code.
    cards = ["3,replay=rec.h5,replay-at=2,replay-once", "4,replay=rec.csv,replay-at=2,replay-once"]
    old = os.getcwd()
    os.chdir(tmp_path)
    try:
        with tqx5903.simulate(cards=cards, tool=tool):
            for card, codes in ((0, recorded), (1, csv_recorded)):
                got = acquire_codes(tool, tmp_path, card, 1000)
                np.testing.assert_array_equal(got[:488], codes[512:])
                np.testing.assert_array_equal(got[488:], np.full(512, codes[-1]))
    finally:
        os.chdir(old)


def test_a_replay_loops_on_the_emulated_usb_card_too(tool, tmp_path):
    # A recording that does not repeat: random codes on two channels, written
    # as the format says by any HDF5 writer.
    rng = np.random.default_rng(5)
    codes = rng.integers(0, 4096, size=(700, 2), dtype=np.uint16)
    with h5py.File(tmp_path / "noise.h5", "w") as f:
        f["codes"] = codes
        f.attrs["format"] = "TQX5903 recording"
        f.attrs["format_version"] = 1
        f.attrs["channels"] = np.array([5, 6], dtype=np.int32)
        f.attrs["scan_rate_hz"] = 20000.0
    got = acquire_codes(tool, tmp_path, 0, 2000,
                        prefix=(tool, "sim", "--usb", "--card", "3,replay=noise.h5", "--"))
    # Input 2 has no recording: it reads analog output 2 (0).
    np.testing.assert_array_equal(got, np.zeros(2000))
    got = acquire_codes(tool, tmp_path, 0, 2000,
                        prefix=(tool, "sim", "--usb", "--card", "3,replay=noise.h5,replay-at=1", "--"))
    np.testing.assert_array_equal(got, codes[(512 + np.arange(2000)) % 700, 1])


def test_a_file_that_cannot_be_replayed_is_refused_at_start(tool, tmp_path):
    import tqx5903
    record_sine(tool, tmp_path, "rec.h5")
    with h5py.File(tmp_path / "rec.h5", "r") as f:
        chunk = f["codes"].id.get_chunk_info(0)
    damaged = bytearray((tmp_path / "rec.h5").read_bytes())
    damaged[chunk.byte_offset:chunk.byte_offset + chunk.size] = bytes(chunk.size)
    (tmp_path / "damaged.h5").write_bytes(bytes(damaged))
    (tmp_path / "cut.h5").write_bytes(bytes(damaged[:2000]))
    (tmp_path / "text.h5").write_text("not a recording\n")
    cases = {
        "damaged.h5": "its codes cannot be read (the file is damaged)",
        "cut.h5": "HDF5 cannot open it: truncated file",
        "text.h5": "it is not an HDF5 file",
        "missing.h5": "cannot open it",
    }
    for name, reason in cases.items():
        run = subprocess.run([tool, "sim", "--card", f"3,replay={name}"], cwd=tmp_path, capture_output=True,
                             text=True, timeout=30)
        assert run.returncode == 2 and f"tqx5903 sim: cannot replay {name}: {reason}" in run.stderr, run.stderr
    with pytest.raises(tqx5903.TQX5903Error, match="cannot replay .*damaged.h5: its codes cannot be read"):
        with tqx5903.simulate(cards=[f"3,replay={tmp_path / 'damaged.h5'}"], tool=tool):
            pass


def test_a_reading_saved_and_loaded_is_the_same_reading_and_record_streams_to_a_file(card, tmp_path):
    import tqx5903
    reading = card.read(channels=range(8, 10), rate=20000, samples=3000)
    reading.save(tmp_path / "saved.h5")
    loaded = tqx5903.load(tmp_path / "saved.h5")
    np.testing.assert_array_equal(loaded.data, reading.data)
    np.testing.assert_array_equal(loaded.time, reading.time)
    assert (loaded.rate, loaded.overrun) == (reading.rate, reading.overrun)
    assert loaded.recording_attrs["card_physical_id"] == 0 and loaded.recording_attrs["ended_early"] == 0
    codes = card.read(channels=8, rate=20000, samples=100, units="codes")
    codes.save(tmp_path / "codes.h5")
    np.testing.assert_array_equal(tqx5903.load(tmp_path / "codes.h5", units="codes").data, codes.data)

    recorded = card.record(tmp_path / "rec.h5", channels=range(8, 12), rate=20000, seconds=2.5,
                           trigger=tqx5903.Trigger(level_mv=0))
    assert recorded.scans == 50000 and recorded.rate == 20000 and recorded.overrun is False
    with h5py.File(tmp_path / "rec.h5", "r") as f:
        assert f.attrs["ended_early"] == 0 and f.attrs["end_reason"] == "complete"
        assert f.attrs["trigger"] == "rising" and f.attrs["trigger_scan_index"] == -128
        assert f["codes"].shape == (50000, 4) and f["codes"].compression == "gzip"
        t = scan_times(f, 50000)
        data = f["codes"][:]
    # Time 0 is the rising crossing of 0 V on channel 8, within one sample
    # period of the sine's own zero.
    assert abs(int(data[0, 0]) - int(sine_codes(8, t[0]))) <= 2 * 2047 * 2 * np.pi * 100 / 80000 + 1

    made_by_hand = tqx5903.Reading(np.zeros((3, 1)), np.arange(3.0), 1.0, False)
    with pytest.raises(ValueError, match="which channels"):
        made_by_hand.save(tmp_path / "hand.h5")
    with pytest.raises(ValueError, match="not a TQX5903 recording"):
        with h5py.File(tmp_path / "other.h5", "w") as f:
            f["x"] = 1
        tqx5903.load(tmp_path / "other.h5")


DOCS = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "recordings.md")


def doc_blocks(language):
    with open(DOCS, encoding="utf-8") as page:
        return re.findall(r"```" + language + r"\n(.*?)```", page.read(), re.S)


def test_the_documented_readers_work_on_a_recording(tool, tmp_path, capsys):
    acquire(tool, tmp_path, "--channels", "8-11", "--frequency", "40000", "--samples", "2000", "--out", "run.h5")
    blocks = doc_blocks("python")
    assert len(blocks) == 2
    old = os.getcwd()
    os.chdir(tmp_path)
    try:
        for block in blocks:
            scope = {}
            exec(compile(block, DOCS, "exec"), scope)
    finally:
        os.chdir(old)
    printed = capsys.readouterr().out
    assert "2000 scans of channels [8, 9, 10, 11] at 10000.0 scans/s" in printed and "ended: complete" in printed
    assert "(2000, 4) 10000.0 False [ 8  9 10 11] none" in printed

    # MATLAB is not here: each h5read/h5readatt call of the example is
    # checked against the file instead (the object and attribute exist, and
    # a numeric attribute is a scalar where the example takes one).
    matlab = doc_blocks("matlab")
    assert len(matlab) == 1
    calls = re.findall(r"h5read(att)?\('run\.h5', '([^']+)'(?:, '([^']+)')?\)", matlab[0])
    assert len(calls) == matlab[0].count("h5read")
    with h5py.File(tmp_path / "run.h5", "r") as f:
        for is_attribute, where, name in calls:
            obj = f[where]
            if not is_attribute:
                assert obj.shape == (2000, 4)  # MATLAB sees it as 4 x 2000, hence the transpose
                continue
            value = obj.attrs[name]
            assert np.issubdtype(np.asarray(value).dtype, np.number), name
            assert np.ndim(value) == (1 if name == "channels" else 0), name


@pytest.mark.parametrize("ending", ["unplug", "ctrl-c"])
def test_a_run_that_ends_early_leaves_a_closed_file_that_says_so(tool, tmp_path, ending):
    import tqx5903
    card = "0,unplug-after=1500" if ending == "unplug" else "0"
    with tqx5903.simulate(cards=[card], tool=tool):
        process = subprocess.Popen([tool, "acquire", "--card", "0", "--channels", "8-9", "--frequency", "40000",
                                    "--seconds", "6", "--out", "run.h5"], cwd=tmp_path,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if ending == "ctrl-c":
            time.sleep(1.5)
            process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    assert process.returncode == (1 if ending == "unplug" else 130), out + err
    assert "wrote run.h5 (" in out, out + err
    with h5py.File(tmp_path / "run.h5", "r") as f:  # closed properly: no SWMR needed
        scans = f["codes"].shape[0]
        assert f.attrs["ended_early"] == 1
        if ending == "unplug":
            assert f.attrs["end_reason"].startswith("a read failed: TQX5903_ReadDeviceAD failed")
        else:
            assert f.attrs["end_reason"] == "stopped by Ctrl-C" and f.attrs["overrun"] == 0
        # About 1.5 s of 20,000 scans/s came in.
        assert 15000 <= scans <= 40000, scans
        np.testing.assert_array_equal(f["codes"][:, 0], sine_codes(8, scan_times(f, scans)))


def test_a_write_that_fails_leaves_the_file_as_a_killed_writer_would(tool, tmp_path):
    # A file size limit (with its signal ignored) makes a write fail with
    # EFBIG while the disk still has room: the file keeps what was flushed.
    script = (f"trap '' XFSZ; ulimit -f 300; exec {tool} acquire --simulate --channels 0-15 --frequency 1000000 "
              f"--seconds 60 --out run.h5")
    run = subprocess.run(["bash", "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    assert re.search(r"cannot write run\.h5: File too large; run\.h5 holds the (\d+) scans written before",
                     run.stderr), run.stderr
    scans = int(re.search(r"holds the (\d+) scans", run.stderr).group(1))
    with h5py.File(tmp_path / "run.h5", "r", swmr=True) as f:
        assert f["codes"].shape[0] == scans > 0
        assert f.attrs["ended_early"] == 1
        np.testing.assert_array_equal(f["codes"][:, 8], sine_codes(8, scan_times(f, scans) + 8 / 1e6))
