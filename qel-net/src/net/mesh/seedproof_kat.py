#!/usr/bin/python3
# Independent computation of the mesh key and the proof tag with hashlib and
# hmac only, for the known-answer test beside it. All arguments are hex except
# the epoch (decimal) and the role (0 dialer, 1 acceptor).
#   mesh_key  <seed> <subnet> <epoch>
#   proof_tag <mesh key> <role> <subnet> <epoch> <dialer key> <acceptor key> <dialer nonce> <acceptor nonce>
# Prints the 32 bytes as lowercase hex.
import hashlib
import hmac
import struct
import sys

MESH_KEY_LABEL = b"qel-core/mesh/key/1"
TAG_LABEL = b"qel-core/mesh/seed-proof/1"
ROLE_NAMES = {"0": b"dialer", "1": b"acceptor"}
assert len(MESH_KEY_LABEL) == 19 and len(TAG_LABEL) == 26


def hkdf_sha256(salt, ikm, info, length):
    prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
    okm, block, i = b"", b"", 1
    while len(okm) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        okm += block
        i += 1
    return okm[:length]


def mesh_key(seed, subnet, epoch):
    info = MESH_KEY_LABEL + struct.pack(">I", len(subnet)) + subnet + struct.pack(">Q", epoch)
    return hkdf_sha256(b"", seed, info, 32)


def proof_tag(key, role, subnet, epoch, dk, ak, dn, an):
    msg = TAG_LABEL + role + struct.pack(">I", len(subnet)) + subnet + struct.pack(">Q", epoch) + dk + ak + dn + an
    return hmac.new(key, msg, hashlib.sha256).digest()


def main(argv):
    h = bytes.fromhex
    if argv[0] == "mesh_key":
        out = mesh_key(h(argv[1]), h(argv[2]), int(argv[3]))
    elif argv[0] == "proof_tag":
        out = proof_tag(h(argv[1]), ROLE_NAMES[argv[2]], h(argv[3]), int(argv[4]),
                        h(argv[5]), h(argv[6]), h(argv[7]), h(argv[8]))
    else:
        sys.exit("unknown mode " + argv[0])
    print(out.hex())


main(sys.argv[1:])
