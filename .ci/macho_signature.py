#!/usr/bin/env python3
"""Checks the code signature of a thin Mach-O file as macOS checks it.

    macho_signature.py SLICE

Finds LC_CODE_SIGNATURE, reads the signature's CodeDirectory and hashes
every page of the file below its code limit with the CodeDirectory's hash;
each must equal the hash the CodeDirectory holds for that page, as must the
hash of every blob of the signature that a special slot names (such as the
requirements). The signature must start where the code ends and cover the
whole file before it. Prints what it checked and exits 0 when everything
matches, 1 with the first mismatch otherwise. An arm64 program whose pages
do not match is killed by the kernel of an Apple silicon Mac when it loads
the page.
"""
import hashlib
import struct
import sys

LC_CODE_SIGNATURE = 0x1D
MH_MAGIC_64 = 0xFEEDFACF
SUPERBLOB = 0xFADE0CC0
CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}
FLAGS = {0x2: "adhoc", 0x20000: "linker-signed", 0x10000: "runtime"}


def fail(message):
    sys.stderr.write("signature check failed: %s\n" % message)
    sys.exit(1)


def main(path):
    data = open(path, "rb").read()
    if len(data) < 32 or struct.unpack_from("<I", data, 0)[0] != MH_MAGIC_64:
        fail("%s is not a thin 64-bit Mach-O file" % path)
    ncmds = struct.unpack_from("<I", data, 16)[0]
    offset = 32
    signature = None
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        if cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", data, offset + 8)
        offset += size
    if signature is None:
        fail("%s has no LC_CODE_SIGNATURE" % path)
    sig_offset, sig_size = signature
    if sig_offset + sig_size > len(data):
        fail("the signature runs past the end of the file")
    blob = data[sig_offset : sig_offset + sig_size]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != SUPERBLOB:
        fail("the signature is not an embedded signature (magic %#x)" % magic)
    index = {}
    for i in range(count):
        slot, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        index[slot] = at
    if CSSLOT_CODEDIRECTORY not in index:
        fail("the signature has no CodeDirectory")
    cd_at = index[CSSLOT_CODEDIRECTORY]
    (magic, length, version, flags, hash_offset, ident_offset, n_special, n_code, code_limit) = struct.unpack_from(
        ">IIIIIIIII", blob, cd_at
    )
    hash_size, hash_type, _, page_shift = struct.unpack_from(">BBBB", blob, cd_at + 36)
    if magic != CODEDIRECTORY:
        fail("the CodeDirectory's magic is %#x" % magic)
    if hash_type not in HASHES or HASHES[hash_type][1] != hash_size:
        fail("hash type %d of %d bytes is unknown" % (hash_type, hash_size))
    algorithm = HASHES[hash_type][0]
    page_size = 1 << page_shift if page_shift else code_limit
    if code_limit != sig_offset:
        fail("the code limit %d is not where the signature starts (%d)" % (code_limit, sig_offset))
    if n_code != (code_limit + page_size - 1) // page_size:
        fail("%d page hashes for %d bytes in %d-byte pages" % (n_code, code_limit, page_size))
    cd = blob[cd_at : cd_at + length]

    def digest(chunk):
        return hashlib.new(algorithm, chunk).digest()[:hash_size]

    for page in range(n_code):
        start = page * page_size
        want = cd[hash_offset + page * hash_size : hash_offset + (page + 1) * hash_size]
        if digest(data[start : min(start + page_size, code_limit)]) != want:
            fail("page %d (bytes %d to %d) does not match its hash in the CodeDirectory" % (page, start, min(start + page_size, code_limit) - 1))
    for slot in range(1, n_special + 1):
        want = cd[hash_offset - slot * hash_size : hash_offset - (slot - 1) * hash_size]
        if slot in index:
            at = index[slot]
            blob_length = struct.unpack_from(">I", blob, at + 4)[0]
            if digest(blob[at : at + blob_length]) != want:
                fail("special slot %d does not match the blob it names" % slot)
        elif want != bytes(hash_size):
            fail("special slot %d names a blob the signature does not hold" % slot)
    identifier = cd[ident_offset : cd.index(b"\0", ident_offset)].decode("utf-8", "replace")
    names = ",".join(name for bit, name in sorted(FLAGS.items()) if flags & bit) or "none"
    print(
        "%s: CodeDirectory %#x, identifier %s, flags %s, %s; %d pages of %d bytes up to %d and %d special slots: all match"
        % (path, version, identifier, names, algorithm, n_code, page_size, code_limit, n_special)
    )


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: macho_signature.py SLICE\n")
        sys.exit(2)
    main(sys.argv[1])
