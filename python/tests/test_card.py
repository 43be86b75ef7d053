"""The card besides analog input, the settings, the errors, and finding the
cards and the library. On the virtual card DO k is wired to DI k, counter k
counts rising edges of DO k, and analog input k (0-7) reads analog output k."""

import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import tqx5903

PACKAGE_DIR = str(Path(tqx5903.__file__).resolve().parent.parent)


def test_analog_outputs_read_back_on_the_wired_inputs(card):
    codes = [0, 1, 2048, 4095, 0xABC, 7, 3000, 1234]
    for channel, code in enumerate(codes):
        assert card.write_analog(channel, code, units="codes") == code
    reading = card.read(channels=range(8), rate=10000, samples=50, units="codes")
    assert (reading.data == np.array(codes, dtype=np.uint16)).all()
    assert card.write_analog(3, 5.0, units="volts") == 2048 + 1024
    assert card.write_analog(4, -10.0, units="volts") == 0
    volts = card.read(channels=(3, 4), rate=50000, samples=5).data
    np.testing.assert_allclose(volts, [[5.0, -10.0]] * 5)


@pytest.mark.parametrize("bits", [0x0000, 0xFFFF, 0xA5C3, 0x8001])
def test_digital_outputs_read_back_on_the_digital_inputs(card, bits):
    card.write_digital(bits)
    assert card.read_digital() == bits


def test_counters_count_the_rising_edges_of_their_digital_output(card):
    for index, start in enumerate([0, 1000, 2**32 - 2]):
        card.set_counter(index, start, mode=index)
    for _ in range(3):  # three rising edges on DO 0-2
        card.write_digital(0b111)
        card.write_digital(0)
    assert [card.counter(i) for i in range(3)] == [3, 1003, 1]  # the last one wrapped


def test_a_card_is_released_at_the_end_of_its_block_also_on_an_exception(sim):
    with pytest.raises(RuntimeError):
        with tqx5903.open(logical=0) as card:
            stream = card.stream(channels=8, rate=10000)
            raise RuntimeError("the user's own failure")
    assert not stream.running
    with pytest.raises(ValueError, match="closed"):
        card.read_digital()
    card.close()  # twice is harmless


def test_trigger_level_identity_and_versions(card, sim):
    card.set_trigger_level(-10000)
    card.set_trigger_level(10000)
    assert card.versions() == (0x010000, 0x06010100)
    assert card.device_count() == 1
    assert (card.logical_id, card.physical_id) == (0, 0)


def test_settings_round_trip_by_field_name(card):
    defaults = card.settings.reset()
    assert defaults["Frequency"] == 25000 and defaults["InputRange"] == 3 and defaults["TrigWindow"] == 10
    saved = card.settings.save({"frequency": 123456, "GroupInterval": -5}, TriggerDir=2)
    assert card.settings.load() == saved
    assert saved["Frequency"] == 123456 and saved["GroupInterval"] == -5 and saved["TriggerDir"] == 2
    assert saved["LastChannel"] == defaults["LastChannel"]
    assert card.settings.reset() == defaults and card.settings.load() == defaults
    with pytest.raises(ValueError, match="no ADPara field"):
        card.settings.save(Frequncy=1)


def test_named_values_round_trip_and_share_their_names(card):
    settings = card.settings
    assert settings.get_int("runs", -7) == -7 and settings.get_text("who", "nobody") == "nobody"
    settings.set_int("runs", -2**31)
    settings.set_text("who", "Zhāng 张伟")
    assert settings.get_int("runs") == -2**31 and settings.get_text("who") == "Zhāng 张伟"
    settings.set_text("runs", "")  # one name, one value of either kind
    assert settings.get_text("runs", "x") == ""
    with pytest.raises(ValueError):
        settings.set_text("long", "x" * (settings.MAX_TEXT_BYTES + 1))


@pytest.mark.parametrize("call", [
    lambda c: c.read(channels=16, rate=1000, samples=1),
    lambda c: c.read(channels=[8, 10], rate=1000, samples=1),
    lambda c: c.read(channels=(9, 8), rate=1000, samples=1),
    lambda c: c.read(channels=8, rate=0, samples=1),
    lambda c: c.read(channels=8, rate=float("nan"), samples=1),
    lambda c: c.read(channels=range(16), rate=3e6, samples=1),
    lambda c: c.read(channels=8, rate=1000, samples=-1),
    lambda c: c.read(channels=8, rate=1000, samples=10, seconds=1),
    lambda c: c.read(channels=8, rate=1000, samples=1, units="millivolts"),
    lambda c: c.stream(channels=8, rate=1000, block_samples=0),
    lambda c: c.write_analog(8, 0),
    lambda c: c.write_analog(0, 10.0),
    lambda c: c.write_analog(0, 2048),
    lambda c: c.write_analog(0, 4096, units="codes"),
    lambda c: c.write_analog(0, 10.0, units="volts"),
    lambda c: c.write_digital(0x10000),
    lambda c: c.set_counter(3, 0),
    lambda c: c.set_counter(0, -1),
    lambda c: c.counter(-1),
    lambda c: c.set_trigger_level(10001),
    lambda c: tqx5903.Trigger(1.5),
    lambda c: c.settings.set_int("", 1),
    lambda c: c.settings.set_int("x", 2**31),
    lambda c: c.settings.save(Frequency="fast"),
    lambda c: c.read(channels=[8.7, 9.7], rate=1000, samples=1),
], ids=lambda _: "")
def test_bad_arguments_raise_value_error_before_anything_reaches_the_card(card, call):
    assert_refused_before_the_card(card, call, ValueError)


@pytest.mark.parametrize("channels", ["8", "8-11", b"8", ["8", "9"], ("8", "11")])
def test_channels_given_as_text_raise_type_error(card, channels):
    assert_refused_before_the_card(card, lambda c: c.read(channels=channels, rate=1000, samples=1), TypeError,
                                   match="channel numbers")


def assert_refused_before_the_card(card, call, error, match=None):
    class Recorder:
        def __init__(self, lib):
            self.lib, self.calls = lib, []

        def __getattr__(self, name):
            self.calls.append(name)
            return getattr(self.lib, name)

    library, card._lib = card._lib, Recorder(card._lib)
    try:
        with pytest.raises(error, match=match):
            call(card)
        assert card._lib.calls == []
    finally:
        card._lib = library
    assert card.read(channels=8, rate=100000, samples=2).data.shape == (2, 1)


def test_a_missing_card_raises_with_the_logged_message(sim):
    with pytest.raises(tqx5903.TQX5903Error) as raised:
        tqx5903.open(logical=3)
    assert raised.value.function == "TQX5903_CreateDevice"
    assert raised.value.message == "Sorry, there are no device drivers found in your system"
    assert raised.value.code == 1
    with pytest.raises(tqx5903.TQX5903Error, match="the device that the physical ID is 9 don't exist"):
        tqx5903.open(physical=9)


def test_a_card_that_refuses_its_configuration_logs_a_gbk_message_and_is_not_listed(tool):
    with tqx5903.simulate(cards=["2,refuse-config", "3,fail-status", 4], tool=tool):
        with pytest.raises(tqx5903.TQX5903Error) as raised:
            tqx5903.open()
        assert tqx5903.cards() == [(1, None, None), (2, 4, 0x010000)]
        with tqx5903.open(logical=1) as card:  # opens, though its IDs are unknown
            assert card.physical_id is None
    assert raised.value.message == "设备句柄hDevice无效"


def test_calls_on_a_vanished_card_raise_with_the_cards_error(tool):
    with tqx5903.simulate(cards=[0], tool=tool) as simulation:
        with tqx5903.open() as card:
            simulation.kill()
            with pytest.raises(tqx5903.TQX5903Error) as unlogged:
                card.read_digital()
            with pytest.raises(tqx5903.TQX5903Error) as logged:
                card.write_digital(1)
    assert (unlogged.value.function, unlogged.value.message) == ("TQX5903_GetDeviceDI", "No error message")
    assert unlogged.value.code == 1167
    assert logged.value.message == "Device handle is invalid ..."
    assert (logged.value.code, logged.value.logged_code) == (1167, 1)
    assert "ERROR_DEVICE_NOT_CONNECTED" in str(logged.value)


def run_python(code, cwd, library):
    environment = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    program = textwrap.dedent(code).replace("LIBRARY", repr(library))
    return subprocess.run([sys.executable, "-c", program], cwd=cwd, env=environment,
                          capture_output=True, text=True, timeout=60)


def test_cards_lists_every_card_opens_one_by_physical_id_and_logs_nothing(tmp_path, library, tool):
    done = run_python(f"""
        import tqx5903
        tqx5903.load_library(LIBRARY)
        with tqx5903.simulate(cards=[5, 3, 200], tool={tool!r}):
            print(tqx5903.cards())
            with tqx5903.open(physical=3) as card:
                print(card.logical_id, card.physical_id)
        print(tqx5903.cards())
    """, tmp_path, library)
    assert done.returncode == 0, done.stderr
    listed, by_physical, empty = done.stdout.splitlines()
    assert by_physical == "1 3"
    assert listed == str([tqx5903.CardInfo(0, 5, 0x010000), tqx5903.CardInfo(1, 3, 0x010000),
                          tqx5903.CardInfo(2, 200, 0x010000)])
    assert empty == "[]"
    # The error log written at the end holds only the search that found no card.
    log = (tmp_path / "TQX5903Err.log").read_bytes().splitlines()
    assert len(log) == 1 and b"[TQX5903_CreateDevice] Sorry" in log[0]


@pytest.mark.parametrize("path, expect", [
    ("/nonexistent/libTQX5903.so.1", "no such file"),
    (__file__, "invalid ELF header"),
])
def test_a_missing_library_raises_tqx5903_error_saying_what_was_searched(tmp_path, path, expect):
    done = run_python("""
        import tqx5903
        try:
            tqx5903.load_library(LIBRARY)
        except tqx5903.TQX5903Error as error:
            print(error)
    """, tmp_path, path)
    assert done.returncode == 0, done.stderr
    assert "the TQX5903 library was not found" in done.stdout
    assert path in done.stdout and expect in done.stdout


def test_the_default_search_names_every_place_it_looked():
    from tqx5903 import _library
    places = _library.search_places()
    assert places[0] == os.path.join(os.path.dirname(tqx5903.__file__), "libTQX5903.so.1")
    assert "libTQX5903.so.1" in places and "/usr/local/lib/libTQX5903.so.1" in places
    with pytest.raises(tqx5903.TQX5903Error) as raised:
        _library._open(["/nowhere/libTQX5903.so.1", "libTQX5903-missing.so.1"], explicit=False)
    text = str(raised.value)
    assert "/nowhere/libTQX5903.so.1: no such file" in text and "libTQX5903-missing.so.1" in text
    assert "load_library(path)" in text and "ldconfig" in text


def test_the_package_installs_offline_into_a_venv_with_the_system_packages(tmp_path, library):
    # The README's way under Debian's externally managed Python, from a copy
    # of the package so that the build leaves nothing in the source tree.
    import shutil
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                                        "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    python = str(venv / "bin" / "python")
    pip = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet",
                          str(source)], capture_output=True, text=True, timeout=300)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    done = subprocess.run([python, "-c", f"import tqx5903; print(tqx5903.__file__); "
                                         f"print(tqx5903.load_library({library!r}))"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    installed, loaded = done.stdout.splitlines()
    assert installed.startswith(str(venv)) and loaded == library


def test_opening_a_card_that_is_not_there_lists_the_cards_that_are(tool):
    with tqx5903.simulate(cards=[5, 3], tool=tool):
        for opening, headline in [(lambda: tqx5903.open(logical=7), "no card 7"),
                                  (lambda: tqx5903.open(physical=9), "no card with physical ID 9")]:
            with pytest.raises(tqx5903.TQX5903Error) as raised:
                opening()
            text = str(raised.value)
            assert text.startswith(f"{headline}: cards 0 (physical ID 5) and 1 (physical ID 3) are present ("), text
            assert raised.value.function.startswith("TQX5903_CreateDevice") and raised.value.code == 1
            assert pickle.loads(pickle.dumps(raised.value)).headline == raised.value.headline


@pytest.mark.parametrize("field, value, reason", [
    ("InputRange", 99, "InputRange 99 is outside 0-3"),
    ("TriggerMode", 7, "TriggerMode 7 is outside 0-3"),
    ("GroundingMode", -1, "GroundingMode -1 is outside 0-1"),
    ("Frequency", 0, "Frequency 0 is outside 1-40000000"),
    ("FirstChannel", 16, "FirstChannel 16 is outside 0-15"),
])
def test_settings_save_checks_the_record_as_the_tool_does_and_force_stores_it(card, field, value, reason):
    before = card.settings.load()
    with pytest.raises(ValueError, match=reason):
        card.settings.save(**{field: value})
    assert card.settings.load() == before
    assert card.settings.save(**{field: value}, force=True)[field] == value
    card.settings.reset()
