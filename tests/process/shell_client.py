"""A small telnet client for the test shell: speaks the option bytes a real
client sends and collects what the shell answers."""

import socket
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
ECHO, SGA, NAWS, TTYPE, LINEMODE = 1, 3, 31, 24, 34

NEGOTIATION = bytes([IAC, WILL, ECHO, IAC, WILL, SGA, IAC, DONT, LINEMODE])
WELCOME = b"\r\nWelcome to the test shell. Type 'help'.\r\n> "
EL = b"\r\033[K"
UP = b"\x1b[A"
DOWN = b"\x1b[B"


class ShellClient:
    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def answer_negotiation(self):
        """What a telnet client answers, with a window size and a terminal
        type in subnegotiations."""
        self.send(bytes([IAC, DO, ECHO, IAC, DO, SGA, IAC, WILL, NAWS,
                         IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE,
                         IAC, SB, TTYPE, 0]) + b"xterm" + bytes([IAC, SE]))

    def read_until(self, marker, timeout=10.0):
        """Everything up to and including `marker`; the rest stays buffered."""
        deadline = time.monotonic() + timeout
        while marker not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{marker!r} not received; got {self.buf[-2000:]!r}")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError(f"closed before {marker!r}; got {self.buf[-2000:]!r}")
            self.buf += chunk
        end = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:end], self.buf[end:]
        return out

    def read_to_eof(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(deadline - time.monotonic())
            chunk = self.sock.recv(65536)
            if not chunk:
                out, self.buf = self.buf, b""
                return out
            self.buf += chunk
        raise AssertionError(f"still open; got {self.buf[-2000:]!r}")

    def start(self):
        """Reads the negotiation and welcome, answers like a telnet client."""
        assert self.read_until(WELCOME) == NEGOTIATION + WELCOME
        self.answer_negotiation()
        return self

    def command(self, line, end=b"\r\n", until=b"> \r\n>"):
        """Types a line; returns everything up to the command's closing "> "
        and the session's prompt after it."""
        self.send(line + end)
        return self.read_until(until)

    def close(self):
        self.sock.close()
