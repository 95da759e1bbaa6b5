#!/usr/bin/env python3
"""The one way the release writes a tarball, whatever tar or gzip is installed.

    tarball.py rewrite IN OUT     writes OUT.tar.gz again from the archive IN
    tarball.py list FILE          prints one line per member of FILE:
                                  type mode uid gid mtime size name

`rewrite` reads IN (any tar format, compressed or not: `git archive`'s tar,
CPack's .tar.gz) and writes OUT with its regular files alone, in byte order
of their names, as plain ustar entries owned by root (uid and gid 0, names
root and wheel), with the mode bits of IN and no folder entry, link,
extended header, access or change time. When SOURCE_DATE_EPOCH is set,
every entry carries that time, else its own. The archive is compressed by
zlib at level 9 inside a gzip header with no file name and no time stamp.
Python's tarfile and zlib make every byte, so the same files give the same
tarball on any machine with Python 3 (no tar, no gzip takes part).

Without folder entries, `sudo tar -xzf TARBALL -C /usr/local
--strip-components 1` makes only the folders that are missing and leaves
the owner and mode of those already there as they are.
"""
import gzip
import io
import os
import sys
import tarfile


def fail(message):
    sys.stderr.write("tarball: %s\n" % message)
    sys.exit(1)


def entry_time():
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None:
        return None
    if not value.isdigit():
        fail("SOURCE_DATE_EPOCH must be seconds since 1970, not %r" % value)
    return int(value)


def rewrite(source, target):
    mtime = entry_time()
    members = []
    with tarfile.open(source, "r:*") as archive:
        for member in archive:
            if member.isdir():
                continue
            if not member.isreg():
                fail("%s: %s is neither a file nor a folder" % (source, member.name))
            members.append((member.name.encode("utf-8"), member, archive.extractfile(member).read()))
    if not members:
        fail("%s holds no file" % source)
    members.sort(key=lambda m: m[0])
    names = [m[0] for m in members]
    if len(set(names)) != len(names):
        fail("%s holds a file twice" % source)

    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as out:
        for _, member, data in members:
            entry = tarfile.TarInfo(member.name)
            entry.size = len(data)
            entry.mode = member.mode & 0o7777
            entry.mtime = member.mtime if mtime is None else mtime
            entry.uid = entry.gid = 0
            entry.uname = "root"
            entry.gname = "wheel"
            out.addfile(entry, io.BytesIO(data))

    packed = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=packed, mtime=0) as compressed:
        compressed.write(raw.getvalue())
    temporary = target + ".new"
    with open(temporary, "wb") as handle:
        handle.write(packed.getvalue())
    os.replace(temporary, target)


def list_members(source):
    kinds = {tarfile.REGTYPE: "-", tarfile.AREGTYPE: "-", tarfile.DIRTYPE: "d", tarfile.SYMTYPE: "l"}
    with tarfile.open(source, "r:*") as archive:
        for member in archive:
            print(
                "%s %04o %d %d %d %d %s"
                % (kinds.get(member.type, "?"), member.mode, member.uid, member.gid, member.mtime, member.size, member.name)
            )


def main(args):
    if len(args) == 3 and args[0] == "rewrite":
        rewrite(args[1], args[2])
    elif len(args) == 2 and args[0] == "list":
        list_members(args[1])
    else:
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv[1:])
