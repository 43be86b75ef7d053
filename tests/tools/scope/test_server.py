"""The scope's server against clients that are not its page: missing or
wrong tokens, foreign names and origins, malformed and oversized requests
and messages. After each the server must still serve its page."""
import http.client
import json
import os
import signal
import socket
import subprocess
import time

import pytest

from wsclient import Refused, WebSocket


def status(scope, path, headers=None, method="GET"):
    c = http.client.HTTPConnection(scope.host, scope.port, timeout=10)
    c.request(method, path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def raw(scope, data, read=True):
    s = socket.create_connection((scope.host, scope.port), timeout=3)
    try:
        s.sendall(data)
        if not read:
            return b""
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


def alive(scope):
    code, body = status(scope, "/?token=" + scope.token)
    assert code == 200 and b"TQX5903 scope" in body


def test_the_page_needs_the_token_and_the_served_name(shared_scope):
    s = shared_scope
    host = f"127.0.0.1:{s.port}"
    cases = [
        ("/?token=" + s.token, {}, 200),
        ("/", {}, 403),
        ("/?token=" + s.token[:-1], {}, 403),
        ("/?token=" + s.token + "0", {}, 403),
        ("/", {"X-Scope-Token": s.token}, 200),
        ("/?token=" + s.token, {"Host": f"rebound.example:{s.port}"}, 403),
        ("/?token=" + s.token, {"Host": f"localhost:{s.port}"}, 200),
        ("/?token=" + s.token, {"Origin": "http://evil.example"}, 403),
        ("/?token=" + s.token, {"Origin": f"http://{host}"}, 200),
        ("/export/samples.csv", {}, 403),
        ("/nothing", {}, 404),
    ]
    for path, headers, expected in cases:
        code, body = status(s, path, headers)
        assert code == expected, (path, headers, code, body)
        assert s.token.encode() not in body
    assert status(s, "/?token=" + s.token, method="POST")[0] == 405


def test_the_websocket_needs_the_token_the_name_and_its_own_origin(shared_scope):
    s = shared_scope
    for path, headers in [("/ws", {}), ("/ws?token=wrong", {}),
                          ("/ws?token=" + s.token, {"Origin": "http://evil.example"}),
                          ("/ws?token=" + s.token, {"Host": f"rebound.example:{s.port}"})]:
        with pytest.raises(Refused, match="403"):
            WebSocket(s.host, s.port, path, headers)
    ws = WebSocket(s.host, s.port, "/ws?token=" + s.token, {"Origin": f"http://127.0.0.1:{s.port}"})
    op, payload = ws.receive()
    assert op == 1 and json.loads(payload)["type"] == "state"
    ws.close()


def test_hostile_requests_get_an_error_and_the_server_goes_on(shared_scope):
    s = shared_scope
    big = b"GET /?token=" + s.token.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + b"a" * 100_000 + b"\r\n\r\n"
    for request in [
        b"\x00\x01\x02garbage\r\n\r\n",
        b"GET\r\n\r\n",
        b"GET / HTTP/9.9\r\n\r\n",
        b"GET /" + b"a" * 50_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
        big,
        b"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
        b"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        b"GET /?token=%zz%",
    ]:
        answer = raw(s, request)
        assert s.token.encode() not in answer
        assert not answer.startswith(b"HTTP/1.1 200"), request[:40]
        alive(s)
    # A client that sends half a request and waits does not block the others.
    stalled = socket.create_connection((s.host, s.port))
    stalled.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:")
    alive(s)
    stalled.close()


def test_malformed_and_oversized_messages_end_only_their_own_socket(shared_scope):
    s = shared_scope
    ws = WebSocket(s.host, s.port, "/ws?token=" + s.token)
    for text in [b"not json", b"[]", b'{"op": 5}', b'{"op": "nothing"}', b'{"op": "ao", "ch": "x"}',
                 b'{"op": "ao", "ch": 99, "code": 1}', b'{"op": "config", "first": 9, "last": 3}',
                 b'{"op": "config", "scanRate": -1}', b'{"op": "view", "from": "a"}',
                 b'{"op": "counter", "idx": 7}', b'{"op": "settings", "action": "drop table"}',
                 '{"op": "config", "mode": "\u00e9"}'.encode()]:
        ws.send_frame(1, text)
    errors = []
    deadline = time.time() + 5
    while len(errors) < 11 and time.time() < deadline:
        op, payload = ws.receive()
        if op == 1 and json.loads(payload)["type"] == "error":
            errors.append(json.loads(payload)["text"])
    assert len(errors) >= 11, errors
    # A message larger than the bound closes this socket only.
    ws.send_frame(1, b'{"op":"ping","pad":"' + b"a" * 40_000 + b'"}')
    with pytest.raises((ConnectionError, OSError)):
        for _ in range(10_000):
            op, _ = ws.receive()
            if op == 8:
                raise ConnectionError("closed")
    alive(s)
    # A frame that announces more than it sends, and a binary one.
    ws = WebSocket(s.host, s.port, "/ws?token=" + s.token)
    ws.send_frame(2, b"\x00" * 10)
    ws.close()
    ws = WebSocket(s.host, s.port, "/ws?token=" + s.token)
    ws.send_frame(1, b"x" * 10, declared_length=1 << 40)
    ws.close()
    alive(s)


def test_one_page_controls_the_others_watch_until_it_leaves(shared_scope):
    s = shared_scope

    def state(ws):
        while True:
            op, payload = ws.receive()
            if op == 1 and json.loads(payload)["type"] == "state":
                return json.loads(payload)

    # Pages of the tests before may take a moment to be gone.
    first = WebSocket(s.host, s.port, "/ws?token=" + s.token)
    deadline = time.time() + 5
    while not state(first)["controller"]:
        assert time.time() < deadline, "a new page alone did not get control"
    second = WebSocket(s.host, s.port, "/ws?token=" + s.token)
    assert state(second)["controller"] is False
    second.send_json({"op": "do", "bits": 1})
    while True:
        op, payload = second.receive()
        m = json.loads(payload) if op == 1 else {}
        if m.get("type") == "error":
            assert "another page controls the card" in m["text"]
            break
    first.close()
    deadline = time.time() + 5
    while not state(second)["controller"]:
        assert time.time() < deadline
    second.close()


def test_ctrl_c_stops_it_and_releases_the_card(scope):
    ws = WebSocket(scope.host, scope.port, "/ws?token=" + scope.token)
    ws.receive()
    started = time.time()
    assert scope.stop() == 130
    assert time.time() - started < 10
    with pytest.raises(OSError):
        socket.create_connection((scope.host, scope.port), timeout=2)


def test_exit_with_page_ends_when_the_last_page_closes(request):
    from conftest import Scope
    s = Scope(request.config.getoption("--tool"), "--exit-with-page")
    try:
        ws = WebSocket(s.host, s.port, "/ws?token=" + s.token)
        ws.receive()
        time.sleep(0.5)
        assert s.proc.poll() is None
        ws.close()
        s.proc.wait(15)
        assert s.proc.returncode == 0
    finally:
        s.close()


def test_a_card_that_goes_away_is_reported_with_the_library_message(scope):
    ws = WebSocket(scope.host, scope.port, "/ws?token=" + scope.token)
    ws.receive()
    # The private virtual card is the tool's child process: end it.
    children = []
    for task in os.listdir(f"/proc/{scope.proc.pid}/task"):
        with open(f"/proc/{scope.proc.pid}/task/{task}/children") as f:
            children += [int(p) for p in f.read().split()]
    assert children
    for pid in children:
        os.kill(pid, signal.SIGKILL)
    deadline = time.time() + 10
    while True:
        assert time.time() < deadline, "no error reached the page"
        op, payload = ws.receive()
        if op == 1 and json.loads(payload)["type"] == "error":
            assert "TQX5903_" in json.loads(payload)["text"]
            break
    ws.close()
    alive(scope)


def test_listen_serves_that_address_with_a_warning_and_still_needs_the_token(request):
    from conftest import Scope
    s = Scope(request.config.getoption("--tool"), "--listen", "127.0.0.2")
    try:
        assert s.host == "127.0.0.2"
        assert status(s, "/?token=" + s.token)[0] == 200
        assert status(s, "/")[0] == 403
        # The default loopback address is not served then.
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", s.port), timeout=2).close()
        assert s.stop() == 130
        warning = s.proc.stderr.read()
        assert "warning" in warning and s.token not in warning
    finally:
        s.close()


def see_card_work(s, physical_id):
    """Frames come, and DO 5 lights DI 5 on the card the scope opened."""
    ws = WebSocket(s.host, s.port, "/ws?token=" + s.token)
    frames, card, lit = 0, "", False
    deadline = time.time() + 15
    ws.send_json({"op": "do", "bits": 1 << 5})
    while time.time() < deadline and not (frames > 10 and lit):
        op, payload = ws.receive()
        if op == 2:
            frames += 1
            continue
        m = json.loads(payload)
        if m["type"] == "state":
            card = m["card"]
        elif m["type"] == "status" and "di" in m:
            lit = lit or (m["di"] >> 5) & 1 == 1
    ws.close()
    assert frames > 10 and lit, (frames, lit)
    assert str(physical_id) in card


def test_a_card_served_by_tqx5903_sim(request, tmp_path):
    tool = request.config.getoption("--tool")
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
    sim = subprocess.Popen([tool, "sim", "--card", "7"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert "ready" in sim.stdout.readline()
        from conftest import Scope
        s = Scope(tool, argv=[tool, "scope", "--phys", "7", "--port", "0"], runtime=str(runtime))
        try:
            see_card_work(s, 7)
            assert s.stop() == 130
        finally:
            s.close()
    finally:
        sim.send_signal(signal.SIGINT)
        sim.wait(10)


def test_an_emulated_usb_card(request):
    tool = request.config.getoption("--tool")
    from conftest import Scope
    s = Scope(tool, argv=[tool, "sim", "--usb", "--card", "5", "--", tool, "scope", "--phys", "5", "--port", "0"])
    try:
        see_card_work(s, 5)
    finally:
        s.close()


def test_a_page_that_does_not_read_loses_frames_and_slows_nothing(scope):
    import struct
    stalled = WebSocket(scope.host, scope.port, "/ws?token=" + scope.token)
    stalled.send_json({"op": "config", "first": 0, "last": 15, "scanRate": 100000, "mode": "roll",
                       "secondsPerDiv": 0.01, "columns": 1000})
    watcher = WebSocket(scope.host, scope.port, "/ws?token=" + scope.token)
    rates, dropped = [], 0
    deadline = time.time() + 4
    while time.time() < deadline:
        op, payload = watcher.receive()
        if op == 1:
            m = json.loads(payload)
            if m["type"] == "status" and m.get("acquiring"):
                rates.append(m["scansPerSecond"])
                dropped = m["framesDropped"]
    # The acquisition kept its rate while a page read nothing.
    assert rates and sorted(rates)[len(rates) // 2] > 90_000, rates
    assert dropped > 50
    numbers = []
    while len(numbers) < 200:
        op, payload = stalled.receive()
        if op == 2:
            numbers.append(struct.unpack_from("<I", payload, 4)[0])
    gaps = [b - a for a, b in zip(numbers, numbers[1:])]
    assert max(gaps) > 50, "the stalled page was sent every frame"
    stalled.close()
    watcher.close()
