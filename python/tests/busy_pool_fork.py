"""A program that forks while three daemon threads keep the encryption
worker pool busy with 1 MiB writes to an encrypted container; the child
makes an encrypted container of its own, writes 4 MiB to it (runs the pool
would take) and ends. The parent waits for the child in steps of 0.1 s for
up to a minute (then kills it), checks the child's container, prints "ok",
or what went wrong, and leaves with os._exit(0) (its own exit is not what
this program checks).

    python busy_pool_fork.py DIRECTORY
"""

import os
import sys
import threading
import time
import warnings

from vadoze import Kuv, OpenMode

CHILD_DATA = b"c" * (1 << 22)


def report(text):
    print(text, flush=True)
    os._exit(0)


def main():
    directory = sys.argv[1]
    k = Kuv.create(os.path.join(directory, "parent.kuv"), password=b"pw")

    def spin(n):
        h = k.create_stream(f"s{n}")
        while True:
            k.seek(h, 0)
            k.write(h, b"p" * (1 << 20))

    for n in range(3):
        threading.Thread(target=spin, args=(n,), daemon=True).start()
    time.sleep(0.2)
    child_path = os.path.join(directory, "child.kuv")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        pid = os.fork()
    if pid == 0:
        c = Kuv.create(child_path, password=b"pw")
        h = c.create_stream("s")
        c.write(h, CHILD_DATA)
        c.close()
        os._exit(0)
    for _ in range(600):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.1)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        report("child hung")
    if os.waitstatus_to_exitcode(status) != 0:
        report(f"child status {os.waitstatus_to_exitcode(status)}")
    c = Kuv.open(child_path, OpenMode.READ, password=b"pw")
    h = c.open_stream("s", OpenMode.READ)
    data = c.read(h, len(CHILD_DATA) + 1)
    problems = c.verify()
    c.close()
    if data != CHILD_DATA or problems:
        report(f"child container wrong: {len(data)} bytes, {problems}")
    report("ok")


main()
