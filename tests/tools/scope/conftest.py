"""Fixtures of the scope's tests: a running `tqx5903 scope --simulate` with
its printed address, and headless Chromium driven by Selenium."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

import pytest


def pytest_addoption(parser):
    parser.addoption("--tool", required=True, help="the tqx5903 program")
    parser.addoption("--screenshot", default="", help="where to put the page's picture for the docs")


class Scope:
    """tqx5903 scope on a private virtual card, in a private directory."""

    def __init__(self, tool, *args, argv=None, runtime=None):
        """`tqx5903 scope --simulate --port 0 ARGS`, or `argv` as given (with
        `runtime` as its XDG_RUNTIME_DIR, to reach cards served there)."""
        self.dir = tempfile.mkdtemp(prefix="tqx-scope-test-")
        if runtime is None:
            runtime = os.path.join(self.dir, "run")
            os.mkdir(runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        argv = argv or [tool, "scope", "--simulate", "--port", "0", *args]
        self.proc = subprocess.Popen(argv, cwd=self.dir, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = None
        deadline = time.time() + 30
        lines = []
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            lines.append(line)
            m = re.search(r"(http://\S+)", line)
            if m:
                self.url = m.group(1)
                break
        if not self.url:
            self.proc.kill()
            raise RuntimeError("scope printed no address: " + "".join(lines) + self.proc.stderr.read())
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]
        self.base = f"http://{self.host}:{self.port}"

    def stop(self, timeout=20):
        """Ctrl-C; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("scope did not stop within %d s of Ctrl-C" % timeout)
        return self.proc.returncode

    def close(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def scope(request):
    s = Scope(request.config.getoption("--tool"))
    yield s
    s.close()


@pytest.fixture(scope="module")
def shared_scope(request):
    s = Scope(request.config.getoption("--tool"))
    yield s
    s.close()


def chromium(window="1400,900"):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="tqx-scope-chromium-")
    for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                f"--window-size={window}", "--disable-dev-shm-usage"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.set_page_load_timeout(30)
    driver._tqx_profile = profile
    return driver


@pytest.fixture
def browser():
    driver = chromium()
    yield driver
    driver.quit()
    shutil.rmtree(driver._tqx_profile, ignore_errors=True)
