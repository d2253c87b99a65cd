"""An adb host on a raw socket, for the tests that must say exactly what
the host sends (phone_adbd_test.py): well-formed messages, or any header
at all; its streams acknowledge the device's writes unless told to hold
them; and the sync requests and the answers they get."""
from __future__ import annotations

import socket
import struct

HEADER = struct.Struct("<6I")
VERSION = 0x01000000
MAX_PAYLOAD = 4096


def command_word(name: bytes) -> int:
    return struct.unpack("<I", name)[0]


A_CNXN, A_AUTH, A_OPEN, A_OKAY, A_CLSE, A_WRTE = map(command_word, (b"CNXN", b"AUTH", b"OPEN", b"OKAY", b"CLSE",
                                                                     b"WRTE"))
AUTH_TOKEN, AUTH_SIGNATURE, AUTH_RSAPUBLICKEY = 1, 2, 3


def message(command: int, arg0: int = 0, arg1: int = 0, data: bytes = b"", *, length: int | None = None,
            check: int | None = None, magic: int | None = None) -> bytes:
    """A message; `length`, `check` and `magic` replace the header's true values."""
    return HEADER.pack(command, arg0, arg1, len(data) if length is None else length,
                       sum(data) & 0xffffffff if check is None else check,
                       command ^ 0xffffffff if magic is None else magic) + data


class RawHost:
    def __init__(self, port: int, timeout: float) -> None:
        # The timeout only ends a test whose daemon stopped answering.
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.streams: dict[int, RawStream] = {}
        self.next_id = 1

    def close(self) -> None:
        self.sock.close()

    def send_bytes(self, data: bytes) -> None:
        self.sock.sendall(data)

    def send(self, command: int, arg0: int = 0, arg1: int = 0, data: bytes = b"", **header) -> None:
        self.send_bytes(message(command, arg0, arg1, data, **header))

    def _exactly(self, size: int) -> bytes | None:
        data = b""
        while len(data) < size:
            try:
                part = self.sock.recv(size - len(data))
            except ConnectionResetError:
                return None
            if not part:
                return None
            data += part
        return data

    def read(self) -> tuple[int, int, int, bytes] | None:
        """The next message, its framing checked; None once the daemon closed the connection."""
        header = self._exactly(HEADER.size)
        if header is None:
            return None
        command, arg0, arg1, length, check, magic = HEADER.unpack(header)
        assert magic == command ^ 0xffffffff, f"bad magic from the daemon: {header.hex()}"
        assert length <= MAX_PAYLOAD, f"the daemon sent {length} bytes in one message"
        data = self._exactly(length) if length else b""
        assert data is not None and sum(data) & 0xffffffff == check, "bad payload from the daemon"
        return command, arg0, arg1, data

    def closed(self) -> bool:
        """Reads until the daemon closes the connection: True then (a daemon
        that keeps it open makes the socket's timeout end the test)."""
        while self.pump() is not None:
            pass
        return True

    def pump(self) -> tuple[int, int, int, bytes] | None:
        """Reads one message and gives a stream's to it."""
        got = self.read()
        if got is None:
            return None
        command, arg0, arg1, data = got
        stream = self.streams.get(arg1)
        if stream is not None and command in (A_OKAY, A_WRTE, A_CLSE):
            stream.take(command, arg0, data)
        return got

    def connect(self, banner: bytes = b"host::\0") -> tuple[int, int, int, bytes] | None:
        """CNXN; the daemon's answer."""
        self.send(A_CNXN, VERSION, 256 * 1024, banner)
        return self.read()

    def open(self, service: str) -> RawStream:
        """OPEN: the stream, once the daemon took it (OKAY) or refused it (CLSE: `closed`)."""
        stream = RawStream(self, self.next_id)
        self.streams[stream.local] = stream
        self.next_id += 1
        self.send(A_OPEN, stream.local, 0, service.encode() + b"\0")
        while stream.remote is None and not stream.closed:
            if self.pump() is None:
                raise AssertionError(f"the daemon closed the connection when {service} was opened")
        return stream


class RawStream:
    def __init__(self, host: RawHost, local: int) -> None:
        self.host = host
        self.local = local
        self.remote: int | None = None
        self.ready = False  # the daemon acknowledged our last write
        self.closed = False
        self.data = bytearray()
        self.writes = 0  # WRTE messages received
        self.hold = False  # leave the daemon's writes unacknowledged

    def take(self, command: int, remote: int, data: bytes) -> None:
        if command == A_OKAY:
            self.remote = remote
            self.ready = True
        elif command == A_WRTE:
            self.writes += 1
            self.data += data
            if not self.hold:
                self.acknowledge()
        else:
            self.closed = True

    def acknowledge(self) -> None:
        self.host.send(A_OKAY, self.local, self.remote)

    def write(self, data: bytes) -> None:
        """One WRTE, once the daemon has acknowledged the last one."""
        while not self.ready and not self.closed:
            if self.host.pump() is None:
                raise AssertionError("the daemon closed the connection")
        self.ready = False
        self.host.send(A_WRTE, self.local, self.remote, data)

    def read_to_end(self) -> bytes:
        """All that the daemon writes until it closes the stream."""
        while not self.closed:
            if self.host.pump() is None:
                raise AssertionError("the daemon closed the connection, not the stream")
        return bytes(self.data)

    def close(self) -> None:
        self.host.send(A_CLSE, self.local, self.remote)
        self.closed = True


# The sync service's requests and answers.

def sync_request(request: bytes, payload: bytes = b"", *, length: int | None = None) -> bytes:
    return request + struct.pack("<I", len(payload) if length is None else length) + payload


def sync_send(path: str, mode: int, content: bytes, mtime: int, chunk: int = 64 * 1024) -> bytes:
    """SEND "path,mode", the content in DATA chunks, DONE with the mtime."""
    data = sync_request(b"SEND", f"{path},{mode}".encode())
    for at in range(0, len(content), chunk):
        data += sync_request(b"DATA", content[at:at + chunk])
    return data + b"DONE" + struct.pack("<I", mtime)


def sync_answers(requests: list[str], data: bytes) -> list[tuple]:
    """One answer per request (STAT, LIST, RECV, SEND, in the order sent):
    ("STAT", mode, size, mtime); ("LIST", {name: (mode, size)}); ("DATA",
    content) for a RECV; ("OKAY",) for a SEND; ("FAIL", reason) for either."""
    answers = []
    at = 0

    def take(size: int) -> bytes:
        nonlocal at
        part = data[at:at + size]
        assert len(part) == size, f"the answers end early: {data[at:]!r}"
        at += size
        return part

    for request in requests:
        if request == "STAT":
            assert take(4) == b"STAT"
            answers.append(("STAT",) + struct.unpack("<3I", take(12)))
            continue
        entries = {}
        content = b""
        while True:
            answer = take(4)
            length = struct.unpack("<I", take(4))[0]
            if answer == b"FAIL":
                answers.append(("FAIL", take(length).decode()))
                break
            if answer == b"OKAY" and request == "SEND":
                answers.append(("OKAY",))
                break
            if answer == b"DENT" and request == "LIST":
                size, _mtime, name_length = struct.unpack("<3I", take(12))
                entries[take(name_length).decode()] = (length, size)  # the first word is the mode
            elif answer == b"DATA" and request == "RECV":
                content += take(length)
            elif answer == b"DONE" and request == "LIST":
                take(12)
                answers.append(("LIST", entries))
                break
            elif answer == b"DONE" and request == "RECV":
                answers.append(("DATA", content))
                break
            else:
                raise AssertionError(f"{answer!r} in the answer to {request}")
    assert at == len(data), f"more than the answers: {data[at:]!r}"
    return answers
