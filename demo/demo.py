"""A tour of vadoze: one container file holding directories and streams,
plain and LZ4-compressed, then optimize and an encrypted container.
Runs in a fresh temporary directory, prints one line per step, and exits
non-zero on any unexpected exception."""

import os
import secrets
import shutil
import sys
import tempfile

from vadoze import Kuv, KuvError, OpenMode


def step(text):
    print(f"- {text}")


def write_stream(kuv, path, data, compressed=False):
    handle = kuv.create_stream(path, compressed)
    written = kuv.write(handle, data)
    kuv.close_stream(handle)
    return written


def read_back(kuv, path):
    handle = kuv.open_stream(path, OpenMode.READ)
    facts = (kuv.stream_length(handle), kuv.stream_reserved(handle), kuv.is_stream_compressed(handle))
    data = kuv.read(handle, facts[0])
    kuv.close_stream(handle)
    return data, facts


def tour(directory):
    path = os.path.join(directory, "demo.kuv")
    kuv = Kuv.create(path)
    step(f"create {os.path.basename(path)}: block size 4096, compressed chunks of 32 KiB")

    kuv.mkdir("docs")
    kuv.mkdir("docs/archive")
    step("mkdir docs and docs/archive")

    text = "A container keeps a tree of directories and byte streams in one file.\n".encode()
    step(f"write docs/readme.txt (plain): {write_stream(kuv, 'docs/readme.txt', text)} bytes")
    data, (length, reserved, compressed) = read_back(kuv, "docs/readme.txt")
    assert data == text
    step(f"read docs/readme.txt back: {data[:40]!r}... length={length} reserved={reserved} compressed={compressed}")

    log = b"".join(b"2024-05-01 12:%02d:%02d INFO request served in %d ms\n" % (i // 60 % 60, i % 60, i % 97)
                   for i in range(22000))
    step(f"write docs/server.log (LZ4-compressed): {write_stream(kuv, 'docs/server.log', log, True)} bytes")
    data, (length, reserved, compressed) = read_back(kuv, "docs/server.log")
    assert data == log
    step(f"read docs/server.log back: length={length} reserved={reserved} compressed={compressed}")

    write_stream(kuv, "scratch.bin", secrets.token_bytes(300_000))
    step("write scratch.bin: 300000 random bytes")

    step(f"list the root: {kuv.list()}")
    step(f"list docs: {kuv.list('docs')}")

    kuv.rename_stream("docs/readme.txt", "docs/archive/readme.txt")
    step(f"rename_stream docs/readme.txt -> docs/archive/readme.txt: {kuv.list('docs/archive')}")
    kuv.rename_dir("docs/archive", "archive")
    step(f"rename_dir docs/archive -> archive: root {kuv.list()}")

    kuv.delete_stream("scratch.bin")
    step("delete_stream scratch.bin (its blocks become free space)")

    step(f"verify: {kuv.verify()}")
    kuv.close()
    step("close")

    before = os.path.getsize(path)
    reclaimed = Kuv.optimize(path)
    after = os.path.getsize(path)
    step(f"optimize: {reclaimed} bytes reclaimed ({before} -> {after} bytes)")
    kuv = Kuv.open(path, OpenMode.READ)
    data, _ = read_back(kuv, "docs/server.log")
    assert data == log and kuv.verify() == []
    step(f"reopen for Read: docs/server.log intact, verify {kuv.verify()}")
    kuv.close()

    secret_path = os.path.join(directory, "secret.kuv")
    password = secrets.token_bytes(16)
    kuv = Kuv.create(secret_path, password=password)
    write_stream(kuv, "notes.txt", b"only for those who know the password")
    kuv.close()
    step("create secret.kuv with a password (AES-256-XTS, key from Argon2id) and write notes.txt")
    for label, attempt in [("without a password", None), ("with a wrong password", b"not the password")]:
        try:
            Kuv.open(secret_path, OpenMode.READ, attempt).close()
            raise AssertionError(f"open {label} succeeded")
        except KuvError as error:
            step(f"open {label}: KuvError: {error}")
    kuv = Kuv.open(secret_path, OpenMode.READ, password)
    data, _ = read_back(kuv, "notes.txt")
    step(f"open with the password: notes.txt = {data!r}, is_encrypted() = {kuv.is_encrypted()}")
    kuv.close()


def main():
    directory = tempfile.mkdtemp(prefix="vadoze-demo-")
    try:
        tour(directory)
    except Exception as error:  # any failure of the tour is reported and fails the run
        print(f"demo failed: {type(error).__name__}: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print("demo finished")
    return 0


if __name__ == "__main__":
    sys.exit(main())
