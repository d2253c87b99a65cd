#!/usr/bin/env -S python3 -B
"""The key and signature fixtures of rsa_signature_test.cpp, made anew:

    make_fixtures.py [DIR]    (default: fixtures/ beside this script)

adbkey.pub is a key of Debian's `adb keygen` (exponent 65537), exactly as
the host puts it into a phone's adb_keys; adbkey_e3.pub an exponent-3 key
of `openssl genrsa -3` and adbkey_1024.pub a 1024-bit one, both written in
the same form here. Each *.sig.hex is its key's signature of token.hex by
`openssl pkeyutl -sign -pkeyopt digest:sha1` (PKCS#1 v1.5 over a SHA-1
DigestInfo of the token), as the adb host signs a phone's token. Needs adb
and openssl."""
import base64
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

COMMENT = "fixture@phone-adbd-test"


def adb_key_line(modulus: int, exponent: int, bits: int) -> str:
    """The adb_keys line of a public key: base64 of {len, n0inv, n, rr, e}."""
    words = bits // 32
    n0inv = (-pow(modulus, -1, 1 << 32)) % (1 << 32)
    rr = pow(2, 2 * bits, modulus)
    data = (words.to_bytes(4, "little") + n0inv.to_bytes(4, "little") + modulus.to_bytes(bits // 8, "little")
            + rr.to_bytes(bits // 8, "little") + exponent.to_bytes(4, "little"))
    return base64.b64encode(data).decode() + " " + COMMENT + "\n"


def modulus_of(pem: Path) -> int:
    out = subprocess.run(["openssl", "rsa", "-in", str(pem), "-noout", "-modulus"], check=True,
                         capture_output=True, text=True).stdout
    return int(re.search(r"Modulus=([0-9A-F]+)", out).group(1), 16)


def sign(pem: Path, token: Path) -> str:
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(pem), "-pkeyopt", "digest:sha1",
                                "-in", str(token)], check=True, capture_output=True).stdout
    return signature.hex() + "\n"


def main() -> int:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "fixtures"
    out.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        token = work / "token"
        token.write_bytes(os.urandom(20))
        (out / "token.hex").write_text(token.read_bytes().hex() + "\n")

        adbkey = work / "adbkey"
        subprocess.run(["adb", "keygen", str(adbkey)], check=True, capture_output=True, env={**os.environ,
                                                                                            "HOME": str(work)})
        line = (work / "adbkey.pub").read_text().split()[0] + " " + COMMENT + "\n"
        # The conversion below writes what adb writes.
        assert line == adb_key_line(modulus_of(adbkey), 65537, 2048), "adb keygen's key differs from ours"
        (out / "adbkey.pub").write_text(line)
        (out / "adbkey.sig.hex").write_text(sign(adbkey, token))

        for name, exponent, bits in (("adbkey_e3", 3, 2048), ("adbkey_1024", 65537, 1024)):
            pem = work / name
            subprocess.run(["openssl", "genrsa", "-out", str(pem)] + (["-3"] if exponent == 3 else []) + [str(bits)],
                           check=True, capture_output=True)
            (out / f"{name}.pub").write_text(adb_key_line(modulus_of(pem), exponent, bits))
            if bits == 2048:
                (out / f"{name}.sig.hex").write_text(sign(pem, token))
    return 0


if __name__ == "__main__":
    sys.exit(main())
