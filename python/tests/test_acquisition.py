"""Reads and streams from virtual cards, whose channels 8-15 carry sines of
(channel - 7) x 100 Hz, full scale, on the acquisition's own clock."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tqx5903

SINE_CHANNELS = range(8, 12)
FULL_SCALE_V = 2047 * 10 / 2048


def sine_hz(channel):
    return (channel - 7) * 100.0


def expected_sine(channel, t, phase=0.0):
    code = 2048 + np.round(2047 * np.sin(2 * np.pi * sine_hz(channel) * t + phase))
    return (code - 2048) * 10 / 2048


def word_times(t, column, rate, channels):
    """The time of a column's own sample: the scan's time is that of its first word."""
    return t + column / (rate * channels)


def rising_crossings_per_second(t, v):
    """Frequency from the rising zero crossings, each placed by interpolation."""
    below = np.flatnonzero((v[:-1] < 0) & (v[1:] >= 0))
    fraction = -v[below] / (v[below + 1] - v[below])
    crossings = t[below] + fraction * (t[below + 1] - t[below])
    return (len(crossings) - 1) / (crossings[-1] - crossings[0])


def reader_threads():
    return [t for t in threading.enumerate() if t.name == "tqx5903-reader"]


def test_read_gives_the_four_sines_in_volts_on_the_cards_clock(card):
    reading = card.read(channels=SINE_CHANNELS, rate=20000, seconds=1)
    data, t, rate, overrun = reading
    assert data.shape == (20000, 4) and data.dtype == np.float64
    assert rate == 20000.0 and overrun is False
    # The first whole scan follows the 512 words the library discards.
    assert t[0] == pytest.approx(512 / 80000)
    assert np.diff(t) == pytest.approx(np.full(len(t) - 1, 1 / 20000))
    for column, channel in enumerate(SINE_CHANNELS):
        assert rising_crossings_per_second(t, data[:, column]) == pytest.approx(sine_hz(channel), rel=1e-3)
        np.testing.assert_allclose(data[:, column], expected_sine(channel, word_times(t, column, rate, 4)),
                                   atol=1e-9)
    assert data.min() == pytest.approx(-FULL_SCALE_V) and data.max() == pytest.approx(FULL_SCALE_V)


def test_read_in_codes_and_the_real_rate_of_the_divided_clock(card):
    # 3 channels at 7000 scans/s: 21 kHz, divider 1905 -> 20997.4 samples/s.
    reading = card.read(channels=(9, 11), rate=7000, samples=700, units="codes")
    assert reading.data.shape == (700, 3) and reading.data.dtype == np.uint16
    assert reading.rate == pytest.approx(40e6 / 1905 / 3)
    assert 0 <= reading.data.min() and reading.data.max() <= 4095
    volts = tqx5903.volts(reading.data)
    np.testing.assert_allclose(volts[:, 0], expected_sine(9, reading.time), atol=1e-9)


@pytest.mark.parametrize("rising, level_mv", [(True, 5000), (False, 5000), (True, -2500)])
def test_a_trigger_starts_the_time_axis_at_the_crossing(card, rising, level_mv):
    trigger = tqx5903.Trigger(level_mv, rising=rising)
    data, t, rate, _ = card.read(channels=(8, 9), rate=10000, samples=2000, trigger=trigger)
    # Channel 8 (100 Hz) is sin(w t + phase): fit the phase of time 0.
    w = 2 * np.pi * sine_hz(8)
    a, b = np.linalg.lstsq(np.column_stack((np.sin(w * t), np.cos(w * t))), data[:, 0], rcond=None)[0]
    phase = np.arctan2(b, a)
    # The first sample at or past the level is word 0: within one scan after
    # the crossing in the trigger's direction.
    crossing = np.arcsin((level_mv / 10000 * 2048) / 2047)
    if not rising:
        crossing = np.pi - crossing
    late = (phase - crossing + np.pi) % (2 * np.pi) - np.pi
    assert -0.01 <= late <= w / rate + 0.01


def test_breaking_out_of_a_stream_stops_it_and_keeps_every_block_in_order(card):
    blocks = []
    with card.stream(channels=SINE_CHANNELS, rate=20000, block_samples=500) as stream:
        assert stream.rate == 20000.0
        for block in stream:
            blocks.append(block)
            if len(blocks) == 6:
                break
        assert not stream.running and not reader_threads()
        blocks += list(stream)  # what was read before the stop, if anything
    assert [b.first_scan for b in blocks] == list(np.cumsum([0] + [len(b) for b in blocks[:-1]]))
    data = np.concatenate([b.data for b in blocks])
    t = np.concatenate([b.time for b in blocks])
    for column, channel in enumerate(SINE_CHANNELS):
        np.testing.assert_allclose(data[:, column], expected_sine(channel, word_times(t, column, 20000, 4)),
                                   atol=1e-9)
    # The card is free again for the next acquisition.
    assert card.read(channels=8, rate=100000, samples=10).data.shape == (10, 1)


def test_a_stream_ends_with_the_scans_asked_for(card):
    with card.stream(channels=SINE_CHANNELS, rate=40000, samples=10001, block_samples=3000) as stream:
        sizes = [len(block) for block in stream]
    assert sum(sizes) == 10001 and sizes[0] == 3000
    assert not stream.running and stream.overrun is False


def test_an_unplugged_card_ends_the_stream_with_1167_after_the_blocks_it_delivered(tool):
    with tqx5903.simulate(cards=["0,unplug-after=700"], tool=tool):
        with tqx5903.open() as card:
            blocks = []
            with pytest.raises(tqx5903.TQX5903Error) as raised:
                with card.stream(channels=SINE_CHANNELS, rate=20000, block_samples=1000) as stream:
                    for block in stream:
                        blocks.append(block)
    error = raised.value
    assert error.function == "TQX5903_ReadDeviceAD"
    assert error.code == 1167 and error.code_name == "ERROR_DEVICE_NOT_CONNECTED"
    assert error.message == "Read data failed..." and error.logged_code == 2
    assert "1167" in str(error)
    # At most the 0.7 s the card lived, in whole scans on the card's clock.
    scans = sum(len(b) for b in blocks)
    assert 1000 <= scans < 14000
    data = np.concatenate([b.data for b in blocks])
    t = np.concatenate([b.time for b in blocks])
    np.testing.assert_allclose(data[:, 0], expected_sine(8, t), atol=1e-9)
    assert not reader_threads()


def test_ctrl_c_stops_the_stream_and_keeps_what_was_read(card):
    blocks = []
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    stream = card.stream(channels=SINE_CHANNELS, rate=20000, block_samples=200)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        for block in stream:
            blocks.append(block)
    timer.join()
    assert not stream.running and not reader_threads()
    blocks += list(stream)
    assert len(blocks) >= 3
    assert [b.first_scan for b in blocks] == list(np.cumsum([0] + [len(b) for b in blocks[:-1]]))


def test_ctrl_c_stops_a_read_at_once(card):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        card.read(channels=SINE_CHANNELS, rate=20000, seconds=30)
    timer.join()
    assert time.monotonic() - started < 10 and not reader_threads()
    assert card.read(channels=8, rate=100000, samples=10).data.shape == (10, 1)


@pytest.mark.parametrize("close_after", [0.0, 0.005, 0.02, 0.3])
def test_a_read_cut_short_by_a_close_from_another_thread_says_the_card_was_closed(card, close_after):
    outcome = {}

    def read():
        try:
            outcome["reading"] = card.read(channels=SINE_CHANNELS, rate=20000, seconds=5)
        except Exception as error:  # noqa: BLE001 - the error is the result
            outcome["error"] = error

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(close_after)
    card.close()
    reader.join(10)
    assert not reader.is_alive() and not reader_threads()
    error = outcome.get("error")
    # A close before the read began finds the card closed at once.
    if isinstance(error, ValueError):
        assert str(error) == "the card is closed"
        return
    assert isinstance(error, tqx5903.TQX5903Error), outcome
    assert error.function == "TQX5903_ReadDeviceAD"
    assert "the card was closed during the read" in str(error) and "No error message" not in str(error)


def test_a_long_read_peaks_near_the_size_of_what_it_returns(tmp_path, library, tool):
    # Measured in a process of its own: the peak of resident memory of a
    # read of 4M scans against the 64 MB of data and time axis it returns.
    program = f"""
        import resource, sys
        sys.path.insert(0, {os.path.dirname(os.path.dirname(tqx5903.__file__))!r})
        import tqx5903
        tqx5903.load_library({library!r})
        with tqx5903.simulate(cards=[0], unpaced=True, tool={tool!r}):
            with tqx5903.open() as card:
                card.read(channels=8, rate=1000, samples=1000)
                before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                reading = card.read(channels=8, rate=2_000_000, samples=4_000_000)
                peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print((peak - before) * 1024, reading.data.nbytes + reading.time.nbytes)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(program)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    growth, returned = map(int, done.stdout.split())
    assert returned == 64_000_000
    # The read buffers (at most 8 MB) and the interpreter's own allocations
    # on top; a full-size temporary would add another 32 MB or more.
    assert growth < returned + 24_000_000, f"{growth / 1e6:.0f} MB for {returned / 1e6:.0f} MB"


def test_a_reader_that_falls_behind_is_reported_as_an_overrun(card):
    # 16 channels at 62.5 kHz fill the card's 65,536 words in about 65 ms.
    with pytest.warns(tqx5903.OverrunWarning):
        with card.stream(channels=range(16), rate=62500, block_samples=256) as stream:
            for block in stream:
                time.sleep(0.4)
                if block.first_scan > 0:
                    break
    assert stream.overrun is True
    data, _, _, overrun = card.read(channels=8, rate=100000, samples=100)
    assert overrun is False  # the next start clears it


def test_a_slow_loop_over_a_stream_already_read_in_full_is_no_overrun(card):
    # The reader has all 4 x 512 scans long before the loop is through; the
    # card samples on until the stop and fills its buffer in 65 ms.
    with card.stream(channels=range(16), rate=62500, samples=2048, block_samples=512) as stream:
        for _ in stream:
            time.sleep(0.1)
    assert stream.scans == 2048 and stream.overrun is False


def test_volts_need_the_10_volt_range_and_codes_do_not(card):
    with pytest.raises(ValueError, match="InputRange 1"):
        card.read(channels=8, rate=100000, samples=10, para={"InputRange": 1})
    reading = card.read(channels=8, rate=100000, samples=10, units="codes", para={"InputRange": 1})
    assert reading.data.shape == (10, 1)
    with pytest.raises(ValueError):
        tqx5903.volts(np.zeros(3, np.uint16), input_range=0)


def test_a_record_given_fills_the_other_fields_with_the_defaults(card):
    card.settings.save(Frequency=4000, InputRange=0)  # not used: a record is given
    reading = card.read(samples=10, para={"FirstChannel": 9, "LastChannel": 9})
    assert reading.rate == 25000.0 and reading.data.shape == (10, 1)
    card.settings.reset()


def test_the_stored_record_is_where_a_read_starts(card):
    card.settings.save(FirstChannel=10, LastChannel=11, Frequency=4000)
    reading = card.read(samples=100)
    assert reading.data.shape == (100, 2) and reading.rate == 2000.0
    np.testing.assert_allclose(reading.data[:, 1], expected_sine(11, word_times(reading.time, 1, 2000, 2)),
                               atol=1e-9)
    card.settings.reset()


@pytest.mark.parametrize("channels, rate, block_samples, expected", [
    (range(16), 62500, None, 1024),   # 1/20 s would be 50,000 words: 16,384 at most
    (8, 1000, None, 50),              # 1/20 s
    (range(8, 12), 20000, 10, 10),    # small blocks, read 100 at a time
])
def test_blocks_are_sized_by_time_within_a_cap(card, channels, rate, block_samples, expected):
    with card.stream(channels=channels, rate=rate, block_samples=block_samples) as stream:
        lengths, firsts = [], []
        for block in stream:
            lengths.append(len(block))
            firsts.append(block.first_scan)
            if len(lengths) == 25:
                break
    assert lengths == [expected] * 25
    assert firsts == list(range(0, 25 * expected, expected))
    assert stream.overrun is False


def test_a_short_read_holds_buffers_of_its_own_size(card):
    import tracemalloc
    tracemalloc.start()
    try:
        # 16 MS/s: a read sized by the rate alone would take 4 x 1.6 MB.
        reading = card.read(channels=range(16), rate=1_000_000, samples=100, units="codes")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert reading.data.shape == (100, 16)
    assert peak < 200_000, f"{peak} bytes at the peak"


def test_a_finished_read_or_stream_is_not_kept_alive_by_the_card(card):
    import gc
    import weakref
    reading = card.read(channels=8, rate=100000, samples=5000)
    output = weakref.ref(reading.data.base if reading.data.base is not None else reading.data)
    with card.stream(channels=8, rate=100000, samples=5000) as stream:
        for _ in stream:
            pass
    finished = weakref.ref(stream)
    del reading, stream
    gc.collect()
    assert output() is None and finished() is None
    assert card.read(channels=8, rate=100000, samples=10).data.shape == (10, 1)
