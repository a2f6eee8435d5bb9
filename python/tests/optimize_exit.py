"""A program that leaves the interpreter with sys.exit(3) while six daemon
threads make, write, verify and optimise containers of their own, every
other thread encrypted (key setup, random bytes, the worker pool), so that
the exit usually falls while some of them are inside OpenSSL.

    python optimize_exit.py DIRECTORY
"""

import os
import sys
import threading
import time

from vadoze import Kuv, OpenMode


def spin(directory, n):
    i = 0
    password = b"pw" if n % 2 else None
    while True:
        path = os.path.join(directory, f"c{n}-{i % 3}.kuv")
        if os.path.exists(path):
            os.unlink(path)
        c = Kuv.create(path, password=password)
        h = c.create_stream("s")
        c.write(h, b"x" * 100000)
        c.close()
        c = Kuv.open(path, OpenMode.READ, password=password)
        c.verify()
        c.close()
        Kuv.optimize(path, password=password)
        i += 1


def main():
    for n in range(6):
        threading.Thread(target=spin, args=(sys.argv[1], n), daemon=True).start()
    time.sleep(0.5)
    sys.exit(3)


main()
