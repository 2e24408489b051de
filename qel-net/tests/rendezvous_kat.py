#!/usr/bin/python3
"""Known answers for the rendezvous digest and the derived endpoint id.

Computes both independently (hashlib, and Ed25519 from python3-cryptography)
and compares them with what the C++ code prints (rendezvous_vectors).
Usage: rendezvous_kat.py <path to rendezvous_vectors>
"""
import hashlib
import subprocess
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

DIGEST_LABEL = b"qel-core-pairing-rendezvous-v1"
ID_LABEL = b"qel-core-pairing-rendezvous-id-v1"
assert len(DIGEST_LABEL) == 30 and len(ID_LABEL) == 33

CASES = [
    ("home", 0),
    ("home", 1),
    ("home", 56666667),
    ("hone", 56666667),
    ("", 7),
    ("caf\u00e9 \u2014 lab", 123456789),
    ("x" * 300, 2**64 - 2),
]


def digest(subnet: str, window: int) -> bytes:
    name = subnet.encode("utf-8")
    return hashlib.sha256(DIGEST_LABEL + len(name).to_bytes(4, "big") + name + window.to_bytes(8, "big")).digest()


def derived(d: bytes):
    seed = hashlib.sha256(ID_LABEL + d).digest()
    pub = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return seed, pub


def main() -> int:
    args = []
    for subnet, window in CASES:
        args += [subnet, str(window)]
    out = subprocess.run([sys.argv[1]] + args, check=True, capture_output=True).stdout.decode().splitlines()
    if len(out) != len(CASES):
        print(f"expected {len(CASES)} lines, got {len(out)}")
        return 1
    failures = 0
    for (subnet, window), line in zip(CASES, out):
        before = max(window - 1, 0)
        d = digest(subnet, window)
        seed, pub = derived(d)
        want = [digest(subnet, before).hex(), d.hex(), digest(subnet, window + 1).hex(), seed.hex(), pub.hex()]
        got = line.split()
        if got != want:
            failures += 1
            print(f"mismatch for ({subnet!r}, {window}):\n  got  {got}\n  want {want}")
    # Window 0 probes windows 0, 0 and 1.
    first = out[0].split()
    if not (first[0] == first[1] == digest("home", 0).hex() and first[2] == digest("home", 1).hex()):
        failures += 1
        print("window 0 does not give (0, 0, 1)")
    print(f"{len(CASES)} cases, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
