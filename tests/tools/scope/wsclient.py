"""A small WebSocket client (RFC 6455) for the scope's tests: enough to
open the page's socket, send commands, and read text and binary messages,
and to misbehave on purpose."""
import base64
import json
import os
import socket
import struct


class Refused(Exception):
    """The server answered the upgrade with an HTTP status other than 101."""


class WebSocket:
    def __init__(self, host, port, path, headers=None, timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: {host}:{port}", "Upgrade: websocket",
                 "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        for name, value in (headers or {}).items():
            if name.lower() == "host":
                lines[1] = f"Host: {value}"
            else:
                lines.append(f"{name}: {value}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            response += chunk
        head, _, self.pending = response.partition(b"\r\n\r\n")
        status = head.split(b"\r\n")[0].decode(errors="replace")
        if " 101 " not in status + " ":
            self.sock.close()
            raise Refused(status)

    def _read(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def send_frame(self, opcode, payload, fin=True, declared_length=None):
        header = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload) if declared_length is None else declared_length
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send_json(self, message):
        self.send_frame(1, json.dumps(message).encode())

    def receive(self):
        """The next message as (opcode, payload); opcode 8 is the close."""
        b0, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        payload = self._read(n)
        opcode = b0 & 0x0F
        if opcode == 9:
            self.send_frame(10, payload)
            return self.receive()
        return opcode, payload

    def close(self):
        try:
            self.send_frame(8, b"")
        except OSError:
            pass
        self.sock.close()
