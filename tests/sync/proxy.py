"""A loopback TCP proxy in front of a tracking server, for the faults only a
network shows: the server gone (every connection cut), an answer lost after
the server did the work, a request cut within its body, a temporary refusal
(503) of chosen requests, requests held back until the test lets them go
(a round caught in its middle, whatever the machine's speed). It keeps the head of every request it passes, to
show what was sent."""

import socket
import threading
import time


class Proxy:
    """A loopback TCP proxy in front of a tracking server that can go away:
    while `down` is set it refuses every request (the connection is cut), as
    a server that stops does."""

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.down = threading.Event()
        self.cut_on: str | None = None  # goes down at the first request whose first line holds this
        self.lose_answer_on: str | None = None  # the first such request is served, its answer dropped
        self.refuse_on: str | None = None  # such requests are answered 503, `refusals` times
        self.refusals = 0
        self.cut_within: str | None = None  # such a request is passed for cut_after_bytes, then cut
        self.cut_after_bytes = 0
        self.hold_on: str | None = None  # such requests, once hold_after of them passed, wait for `release`
        self.hold_after = 0
        self.holding = threading.Event()  # set when a request is held
        self.release = threading.Event()
        self._hold_lock = threading.Lock()
        self.heads: list[bytes] = []  # the first bytes of every request
        self.cuts = 0  # connections and requests refused while down
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        self.closed = threading.Event()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        self.server.settimeout(0.2)
        while not self.closed.is_set():
            try:
                client, _ = self.server.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client: socket.socket):
        with client:
            if self.down.is_set():
                self.cuts += 1
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                return
            # Each piece goes on at once: Nagle's algorithm would hold a
            # request's body back for the ACK of its head (40 ms a request).
            for end in (client, upstream):
                end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            lost = threading.Event()
            with upstream:
                def pump_back():
                    try:
                        while data := upstream.recv(65536):
                            if lost.is_set():
                                continue
                            client.sendall(data)
                    except OSError:
                        pass
                    try:
                        client.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

                threading.Thread(target=pump_back, daemon=True).start()
                passed = None  # bytes of a request to be cut within, passed so far
                try:
                    while data := client.recv(65536):
                        first_line = data.split(b"\r\n", 1)[0]
                        if self.cut_within is not None and self.cut_within.encode() in first_line:
                            passed = 0
                        if passed is not None:
                            passed += len(data)
                            if passed > self.cut_after_bytes:
                                self.down.set()
                        if first_line[:4] in (b"POST", b"GET ", b"PUT "):
                            self.heads.append(data[:4096])
                        if self.refuse_on is not None and self.refusals > 0 and self.refuse_on.encode() in first_line:
                            self.refusals -= 1
                            body = b'{"error_code": "TEMPORARILY_UNAVAILABLE", "message": "try later"}'
                            client.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                           b"Connection: close\r\nContent-Length: " + str(len(body)).encode()
                                           + b"\r\n\r\n" + body)
                            return
                        if self.hold_on is not None and self.hold_on.encode() in first_line:
                            with self._hold_lock:
                                self.hold_after -= 1
                                hold = self.hold_after < 0
                            if hold and not self.release.is_set():
                                self.holding.set()
                                self.release.wait()
                        if self.cut_on is not None and self.cut_on.encode() in data.split(b"\r\n", 1)[0]:
                            self.down.set()
                        if self.down.is_set():
                            self.cuts += 1
                            return
                        upstream.sendall(data)
                        if self.lose_answer_on is not None and self.lose_answer_on.encode() in data.split(b"\r\n", 1)[0]:
                            self.lose_answer_on = None
                            lost.set()
                            time.sleep(1)  # the server does it; the client hears nothing
                            return
                except OSError:
                    pass

    def close(self):
        self.release.set()
        self.closed.set()
        self.server.close()
