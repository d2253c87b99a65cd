#!/usr/bin/env python3
"""The start of an adbd on 127.0.0.1:PORT, enough for adb connect: it
answers the server's CNXN with its own, without authentication, and keeps
each connection open until the server closes it. Prints "listening" once
it accepts connections.

    fake_adbd.py PORT"""
import socket
import struct
import sys
import threading

CNXN = 0x4E584E43
VERSION = 0x01000000
MAX_DATA = 4096
BANNER = b"device::ro.product.name=fake;ro.product.model=fake;ro.product.device=fake;\0"


def message(command, arg0, arg1, data=b""):
    # adb's message header: command, two arguments, the payload's length and
    # byte sum, and the command's complement as its magic.
    return struct.pack("<6I", command, arg0, arg1, len(data), sum(data) & 0xFFFFFFFF, command ^ 0xFFFFFFFF) + data


def receive(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve(conn):
    with conn:
        try:
            while True:
                command, _, _, length, _, _ = struct.unpack("<6I", receive(conn, 24))
                receive(conn, length)
                if command == CNXN:
                    conn.sendall(message(CNXN, VERSION, MAX_DATA, BANNER))
        except (EOFError, OSError):
            pass


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", int(sys.argv[1])))
    server.listen()
    print("listening", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
