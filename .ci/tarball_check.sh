#!/usr/bin/env bash
# Checks a binary tarball the way a Mac user unpacks it, with bsdtar (the tar
# of macOS; Debian's libarchive-tools), as root:
#   sudo tar -xzf TARBALL -C /usr/local --strip-components 1
# The tarball holds regular files only, owned by uid and gid 0, under one top
# folder, and unpacking it into a prefix whose bin/ and share/man/ belong to
# another user with mode 0775 changes neither folder's owner nor its bits.
#   .ci/tarball_check.sh TARBALL
set -euo pipefail

tarball=$1
fail() {
  printf 'tarball check failed: %s\n' "$*" >&2
  exit 1
}
command -v bsdtar >/dev/null || fail "no bsdtar (Debian: libarchive-tools, which ./dev installs)"
[[ $(id -u) -eq 0 ]] || fail "must run as root, as the documented sudo tar does"
other=nobody
id "$other" >/dev/null 2>&1 || fail "no user $other to own the existing folders"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$tarball")
top=${name%.tar.gz}

# Entries: files under the top folder only, all owned by 0:0.
bsdtar -tvzf "$tarball" >"$work/listing"
[[ -s $work/listing ]] || fail "$name is empty"
awk '$1 !~ /^-/ { print }' "$work/listing" >"$work/not-files"
[[ ! -s $work/not-files ]] || fail "$name holds entries that are not regular files: $(cat "$work/not-files")"
bsdtar -tzf "$tarball" | grep -v "^$top/[^/]" && fail "$name holds entries outside $top/"
bsdtar -tzf "$tarball" --numeric-owner -v | awk '$3 != 0 || $4 != 0 { print }' >"$work/owners"
[[ ! -s $work/owners ]] || fail "$name holds entries not owned by 0:0: $(cat "$work/owners")"

# An existing prefix with folders of another user, group-writable.
prefix=$work/usr-local
mkdir -p "$prefix/bin" "$prefix/share/man"
for dir in "$prefix/bin" "$prefix/share/man"; do
  chown "$other" "$dir"
  chmod 0775 "$dir"
done
state() { ls -ldn "$prefix/bin" "$prefix/share/man" | awk '{ print $1, $3, $4, $NF }'; }
state >"$work/before"
bsdtar -xzf "$tarball" -C "$prefix" --strip-components 1
state >"$work/after"
diff -u "$work/before" "$work/after" >&2 || fail "unpacking $name changed an existing folder (above)"
# What was missing was made, and every file arrived.
bsdtar -tzf "$tarball" | sed "s|^$top/||" | LC_ALL=C sort >"$work/want"
(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/got"
diff -u "$work/want" "$work/got" >&2 || fail "unpacking $name gave other files (above)"
echo "tarball check: $name holds files only; unpacked as root it left the existing folders as they were"
