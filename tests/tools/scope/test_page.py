"""The scope's page in a real browser (headless Chromium from Debian, driven
by Selenium) against `tqx5903 scope --simulate`: what a person sees and
does, read back from the page's own elements and its trace canvas."""
import functools
import hashlib
import http.server
import os
import threading
import time

import pytest
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def wait(driver, what, timeout=10, message=""):
    # The page rebuilds its measurement rows with every update: an element
    # found a moment ago may be gone, which is asked again, not a failure.
    return WebDriverWait(driver, timeout, poll_frequency=0.05,
                         ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: what(d), message)


def open_page(driver, scope, fragment=""):
    driver.get(scope.url + fragment)
    wait(driver, lambda d: d.execute_script("return window.scopeStats && window.scopeStats.frames") > 2,
         message="no frames reached the page")
    # The page of the test before may take a moment to leave; then this one controls.
    wait(driver, lambda d: d.find_element(By.ID, "role").text.startswith("this page controls"),
         message="the page did not get control of the card")


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def set_select(driver, id_, value):
    Select(driver.find_element(By.ID, id_)).select_by_value(str(value))


def canvas_digest(driver):
    return hashlib.sha1(js(driver, "return document.getElementById('trace').toDataURL()").encode()).hexdigest()


def frames(driver):
    return js(driver, "return window.scopeStats.frames")


def value_at(driver, channel, seconds):
    return js(driver, "return window.scopeValueAt(arguments[0], arguments[1])", channel, seconds)


def apply_channels(driver, first, last, rate=None):
    set_select(driver, "first", first)
    set_select(driver, "last", last)
    if rate is not None:
        box = driver.find_element(By.ID, "scanRate")
        box.clear()
        box.send_keys(str(rate))
    driver.find_element(By.ID, "applyAcq").click()
    # Frames of the new acquisition: its channels, and its rate (the one before
    # may have scanned the same channels).
    wait(driver, lambda d: js(d, "const f = window.scopeFrame(); return f && f.first === arguments[0] && "
                                 "f.channels === arguments[1] && (arguments[2] === null || "
                                 "Math.abs(f.rate / arguments[2] - 1) < 0.01)", first, last - first + 1, rate),
         message=f"no frames of channels {first}-{last} at {rate} scans/s")


def test_page_loads_traces_move_and_frames_come_at_30_per_second(shared_scope, browser):
    open_page(browser, shared_scope)
    assert "TQX5903 scope" in browser.title
    set_select(browser, "mode", "roll")
    set_select(browser, "timeDiv", "0.01")
    wait(browser, lambda d: js(d, "return window.scopeFrame().mode") == 0)
    first = canvas_digest(browser)
    time.sleep(0.2)
    assert canvas_digest(browser) != first, "the rolling trace did not change between frames"
    start, t0 = frames(browser), time.time()
    time.sleep(2)
    rate = (frames(browser) - start) / (time.time() - t0)
    assert rate >= 30, f"{rate:.1f} frames/s"
    assert int(browser.find_element(By.ID, "fps").text) >= 30


def test_without_the_token_the_page_and_its_socket_are_refused(shared_scope, browser):
    browser.get(shared_scope.base + "/")
    assert "needs the access token" in browser.find_element(By.TAG_NAME, "body").text
    outcome = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const ws = new WebSocket(arguments[0]);
        ws.onopen = () => done('open'); ws.onerror = () => done('refused');
        setTimeout(() => done('timeout'), 5000);""", f"ws://127.0.0.1:{shared_scope.port}/ws")
    assert outcome == "refused"


def test_a_page_of_another_origin_cannot_open_the_socket(shared_scope, browser, tmp_path):
    (tmp_path / "index.html").write_text("<!doctype html><title>elsewhere</title>")
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(tmp_path))
    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    try:
        browser.get(f"http://127.0.0.1:{other.server_address[1]}/")
        outcome = browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const ws = new WebSocket(arguments[0]);
            ws.onopen = () => done('open'); ws.onerror = () => done('refused');
            setTimeout(() => done('timeout'), 5000);""",
            f"ws://127.0.0.1:{shared_scope.port}/ws?token={shared_scope.token}")
        assert outcome == "refused"
    finally:
        other.shutdown()


def test_normal_trigger_holds_the_phase_and_single_stops_after_one_frame(shared_scope, browser):
    open_page(browser, shared_scope)
    apply_channels(browser, 8, 11, 10000)
    set_select(browser, "timeDiv", "0.002")
    set_select(browser, "trigCh", 8)
    set_select(browser, "mode", "normal")
    wait(browser, lambda d: js(d, "return window.scopeFrame().mode") == 2)
    # Channel 8 is a 100 Hz sine: 1 ms after a rising trigger at 0 V it is at
    # 10 V x sin(36 degrees) = 5.9 V, in every frame.
    seen = []
    last = frames(browser)
    deadline = time.time() + 5
    while len(seen) < 10 and time.time() < deadline:
        now = frames(browser)
        if now != last:
            last = now
            seen.append((value_at(browser, 8, 0.0), value_at(browser, 8, 0.001)))
        time.sleep(0.01)
    assert len(seen) == 10
    for at_trigger, later in seen:
        assert abs(at_trigger) < 0.5 and abs(later - 5.87) < 0.5, seen

    browser.find_element(By.ID, "single").click()
    wait(browser, lambda d: d.find_element(By.ID, "runState").text == "stopped", message="single did not stop")
    stopped_at = frames(browser)
    time.sleep(1.0)
    assert frames(browser) == stopped_at
    assert abs(value_at(browser, 8, 0.001) - 5.87) < 0.5
    browser.find_element(By.ID, "run").click()
    wait(browser, lambda d: frames(d) > stopped_at + 3)


def test_a_short_pulse_shows_at_full_height_when_zoomed_out(shared_scope, browser):
    open_page(browser, shared_scope)
    apply_channels(browser, 0, 3, 100000)
    set_select(browser, "mode", "roll")
    set_select(browser, "timeDiv", "0.1")   # 1 s across about 1300 columns: ~80 scans a column
    js(browser, "window.scopeSend({op: 'ao', ch: 1, code: 2048})")
    time.sleep(0.5)
    js(browser, "window.scopeSend({op: 'ao', ch: 1, code: 4095}); window.scopeSend({op: 'ao', ch: 1, code: 2048});")
    wait(browser, lambda d: js(d, "return window.scopeFrameMax(1)") > 9.9, timeout=3,
         message="the pulse did not reach full scale in the envelope")
    assert js(browser, "const f = window.scopeFrame(); return f.samples") is False
    # Elsewhere the channel sits at 0 V: the pulse is a spike, not a level.
    quiet = js(browser, """
        const f = window.scopeFrameData(), n = f.columns, base = (1 - f.first) * n * 2;
        let flat = 0, drawn = 0;
        for (let i = 0; i < n; i++) {
          const lo = f.data[base + 2 * i], hi = f.data[base + 2 * i + 1];
          if (lo > hi) continue;  // before the acquisition began
          drawn++;
          if (Math.abs(hi - 2048) <= 20) flat++;
        }
        return flat / drawn;""")
    assert quiet > 0.9


def test_analog_output_3_at_5_volts_moves_channel_3(shared_scope, browser):
    open_page(browser, shared_scope)
    apply_channels(browser, 0, 3, 10000)
    set_select(browser, "mode", "auto")
    set_select(browser, "timeDiv", "0.002")
    set_select(browser, "aoUnit", "V")
    box = browser.find_element(By.ID, "aoValue3")
    box.clear()
    box.send_keys("5")
    started = time.time()
    browser.find_element(By.ID, "aoSet3").click()
    wait(browser, lambda d: abs((value_at(d, 3, 0.0) or 0) - 5) < 0.05, timeout=1.5,
         message="the trace of channel 3 did not reach 5 V")
    wait(browser, lambda d: "5 V" in d.find_element(By.ID, "meas3").text or "4.99" in d.find_element(By.ID, "meas3").text,
         timeout=1.5, message="the readout of channel 3 did not reach 5 V")
    assert time.time() - started < 1.5
    # The exact value in codes: 5 V is code 3072.
    set_select(browser, "aoUnit", "code")
    assert browser.find_element(By.ID, "aoValue3").get_attribute("value") == "3072"


def test_digital_output_5_lights_input_5_and_counters_count_toggles(shared_scope, browser):
    open_page(browser, shared_scope)
    lamp = browser.find_element(By.ID, "di5")
    was_on = "on" in lamp.get_attribute("class")
    browser.find_element(By.ID, "do5").click()
    wait(browser, lambda d: ("on" in d.find_element(By.ID, "di5").get_attribute("class")) != was_on, timeout=2,
         message="DI5 did not follow DO5")
    # Counter 0 counts the rising edges of DO0.
    browser.find_element(By.ID, "cntReset0").click()
    wait(browser, lambda d: d.find_element(By.ID, "cnt0").text == "0", timeout=2)
    for _ in range(6):  # three rising edges
        before = js(browser, "return window.scopeOutputs().do")
        browser.find_element(By.ID, "do0").click()
        wait(browser, lambda d: js(d, "return window.scopeOutputs().do") != before, timeout=2)
    wait(browser, lambda d: d.find_element(By.ID, "cnt0").text == "3", timeout=2,
         message="counter 0 did not count the three rising edges")


def test_a_stored_setting_survives_a_reload(shared_scope, browser):
    open_page(browser, shared_scope)
    apply_channels(browser, 2, 5, 20000)
    browser.find_element(By.ID, "saveSettings").click()
    wait(browser, lambda d: "saved" in d.find_element(By.ID, "notice").text)
    apply_channels(browser, 8, 11, 10000)
    browser.refresh()
    wait(browser, lambda d: d.execute_script("return window.scopeStats.frames") > 2)
    assert Select(browser.find_element(By.ID, "first")).first_selected_option.text == "8"
    browser.find_element(By.ID, "loadSettings").click()
    wait(browser, lambda d: js(d, "const f = window.scopeFrame(); return f && f.first === 2 && f.channels === 4"),
         message="the stored channels 2-5 did not come back")
    assert float(browser.find_element(By.ID, "scanRate").get_attribute("value")) == 20000
    # The session itself is in the address: the same page comes back at 2-5.
    assert "first=2" in browser.current_url
    browser.refresh()
    wait(browser, lambda d: js(d, "const f = window.scopeFrame(); return f && f.first === 2"))


def test_the_session_in_the_address_is_restored(shared_scope, browser):
    open_page(browser, shared_scope, "#first=9&last=10&rate=5000&tdiv=0.005&vdiv=2&mode=normal&tch=10&slope=falling"
                                     "&tmv=1000&pre=20&cur=1&ca=-0.002&cb=0.004&cch=10")
    wait(browser, lambda d: js(d, "const f = window.scopeFrame(); return f && f.first === 9 && f.mode === 2"))
    assert Select(browser.find_element(By.ID, "trigSlope")).first_selected_option.text == "falling"
    assert browser.find_element(By.ID, "trigLevel").get_attribute("value") == "1000"
    assert browser.find_element(By.ID, "pre").get_attribute("value") == "20"
    readout = browser.find_element(By.ID, "cursorReadout").text
    assert "ΔT 6 ms" in readout and "1/ΔT 166.7 Hz" in readout, readout


def test_a_stopped_trace_zooms_to_its_samples_and_exports_them(shared_scope, browser, tmp_path):
    open_page(browser, shared_scope)
    apply_channels(browser, 8, 9, 10000)
    set_select(browser, "mode", "auto")
    set_select(browser, "timeDiv", "0.05")  # 5000 scans across the screen: an envelope
    wait(browser, lambda d: js(d, "return window.scopeFrame().samples") is False)
    browser.find_element(By.ID, "stop").click()
    wait(browser, lambda d: d.find_element(By.ID, "runState").text == "stopped")
    # Zoomed in to 4 ms: 40 scans, drawn as the samples themselves.
    js(browser, "window.scopeZoom(-0.002, 0.002)")
    wait(browser, lambda d: js(d, "const f = window.scopeFrame(); return f.samples && f.columns <= 42"),
         message="the zoomed view did not come as samples")
    assert abs(js(browser, "return window.scopeFrame().dt") - 1e-4) < 1e-9
    # Panned past what was kept: nothing more to show, the last view stays.
    csv = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch('/export/samples.csv?token=' + arguments[0] + '&from=-0.002&to=0.002')
          .then(r => r.text()).then(done);""", shared_scope.token)
    lines = csv.strip().split("\n")
    assert lines[0] == "time_s,ch8_V,ch9_V"
    assert 39 <= len(lines) - 1 <= 42
    assert all(len(line.split(",")) == 3 for line in lines[1:])
    png = js(browser, "const c = document.getElementById('trace'); return c.toDataURL('image/png').length")
    assert png > 1000
    browser.find_element(By.ID, "run").click()
    wait(browser, lambda d: d.find_element(By.ID, "runState").text == "running")


def test_record_writes_a_file_on_the_server_in_each_format_and_shows_its_path(shared_scope, browser):
    open_page(browser, shared_scope)
    apply_channels(browser, 8, 9, 10000)
    formats = [o.get_attribute("value") for o in Select(browser.find_element(By.ID, "recFormat")).options]
    assert {"csv", "bin"} <= set(formats)
    for fmt in formats:
        set_select(browser, "recFormat", fmt)
        browser.find_element(By.ID, "record").click()
        wait(browser, lambda d: d.find_element(By.ID, "recPath").text.startswith("recording"))
        time.sleep(0.5)
        browser.find_element(By.ID, "record").click()
        wait(browser, lambda d: "written:" in d.find_element(By.ID, "recPath").text)
        text = browser.find_element(By.ID, "recPath").text
        path = text.split("written: ", 1)[1].split(" (", 1)[0]
        assert os.path.dirname(path) == os.path.realpath(shared_scope.dir) and path.endswith("." + fmt)
        if fmt == "csv":
            with open(path) as f:
                rows = f.read().splitlines()
            assert rows[0] == "time_s,ch8_V,ch9_V" and len(rows) > 1000
        elif fmt == "bin":
            words = open(path, "rb").read()
            assert len(words) > 4000 and {w >> 12 for w in memoryview(words).cast("H")} == {8, 9}
        else:
            import h5py
            with h5py.File(path, "r") as f:
                assert f["codes"].shape[1] == 2 and f["codes"].shape[0] > 1000
        time.sleep(1.1)  # the next file's name has another second


def test_a_page_that_watches_first_applies_its_address_once_it_controls(shared_scope, browser):
    import sys
    sys.path.insert(0, os.path.dirname(__file__))
    from wsclient import WebSocket
    other = WebSocket(shared_scope.host, shared_scope.port, "/ws?token=" + shared_scope.token)
    time.sleep(0.5)
    browser.get(shared_scope.url + "#first=10&last=11&rate=8000&tdiv=0.005&mode=auto")
    wait(browser, lambda d: d.find_element(By.ID, "role").text.startswith("another page controls"))
    assert "first=10" in browser.current_url  # the address is kept while watching
    other.close()
    wait(browser, lambda d: js(d, "const f = window.scopeFrame(); return f && f.first === 10 && f.channels === 2"),
         message="the page's session was not applied when it got control")


def test_screenshot_of_four_test_sines(shared_scope, browser, request):
    """The picture for the docs (compared with nothing)."""
    open_page(browser, shared_scope, "#first=8&last=11&rate=20000&tdiv=0.002&vdiv=5&mode=normal&tch=8&slope=rising"
                                     "&tmv=0&pre=25&cur=1&ca=0&cb=0.0025&cch=8")
    wait(browser, lambda d: js(d, "const f = window.scopeFrame(); return f && f.first === 8 && f.mode === 2"))
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#meas tbody tr"))
    time.sleep(0.5)
    target = request.config.getoption("--screenshot")
    if target:
        os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
        browser.save_screenshot(target)
