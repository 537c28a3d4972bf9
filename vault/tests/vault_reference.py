#!/usr/bin/python3
"""Known answers for the key vault, from implementations of the primitives that are not ours:
hashlib's BLAKE2b for the digests and PyNaCl's SecretBox (XSalsa20-Poly1305) for the seal.

Given the device inputs as files in a directory, writes there:
  key, legacy_key, nonce    the current key, the legacy key and the nonce
  vault, legacy_vault       the blob sealed under each key: the vault file each writes

Inputs in the directory: serial (the serial number kernel file), netif_num, mac_addresses,
cpuinfo, blob (496 bytes); the processor capability word is the second argument.
"""
import hashlib
import re
import struct
import sys

import nacl.secret

CPU_NAMES = (b"CPU implementer", b"CPU architecture", b"CPU variant", b"CPU part",
             b"CPU revision")


def digest(data, size):
    return hashlib.blake2b(data, digest_size=size).digest()


def lines(data):
    """The file's lines, each with its line end (the last one perhaps without)."""
    out = data.split(b"\n")
    tail = out.pop()
    return [line + b"\n" for line in out] + ([tail] if tail else [])


def serial_text(raw):
    text = raw[:35].split(b"\0")[0]
    return text[:-1] if text.endswith(b"\n") else text


def network_bytes(netif_num, mac_addresses):
    count = int(re.match(rb"\s*(\d+)", netif_num).group(1))
    assert 1 <= count <= 65535, "the reference handles good inputs only"
    rows = lines(mac_addresses)[:count]
    assert len(rows) == count and all(re.fullmatch(rb"[0-9A-Fa-f]{12}\n", r) for r in rows)
    return b"".join(bytes.fromhex(r[:12].decode()) for r in rows)


def processor_digest(cpuinfo, hwcap):
    state = hashlib.blake2b(digest_size=16)
    for line in lines(cpuinfo):
        for name in CPU_NAMES:
            if name in line:
                state.update(line)
    state.update(struct.pack("<I", hwcap & 0xFFFFFFFF))
    return state.digest()


def main():
    directory, hwcap = sys.argv[1], int(sys.argv[2], 0)

    def read(name):
        with open(f"{directory}/{name}", "rb") as f:
            return f.read()

    serial = serial_text(read("serial"))
    network = network_bytes(read("netif_num"), read("mac_addresses"))
    cpuinfo = read("cpuinfo")
    blob = read("blob")
    assert len(blob) == 496

    serial16 = digest(serial, 16)
    network16 = digest(network, 16)
    key = digest(serial16 + network16 + processor_digest(cpuinfo, hwcap), 32)
    legacy_key = digest(serial16 + network16 + digest(cpuinfo, 16), 32)
    nonce = digest(serial, 24)

    outputs = {"key": key, "legacy_key": legacy_key, "nonce": nonce}
    for name, k in (("vault", key), ("legacy_vault", legacy_key)):
        # The combined form: the tag, then the cipher text; the nonce is not stored.
        outputs[name] = nacl.secret.SecretBox(k).encrypt(blob, nonce).ciphertext
        assert len(outputs[name]) == 512
    for name, data in outputs.items():
        with open(f"{directory}/{name}", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
