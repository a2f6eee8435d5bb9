"""A program that leaves the interpreter while daemon threads are inside Kuv
calls: writers on their own streams (plain and compressed), readers on a
shared stream, a thread of directory edits and listings, threads whose
calls run Python code of their own (an __index__ that works a while), and
threads that only burn the interpreter lock, so that the callers queue for
it when they come back from the storage engine.

    python busy_exit.py CONTAINER KIND HOW

KIND is "plain" or "encrypted" (whose writes of 64 KiB go through the
encryption pool). HOW is one of: "exit-0" (sys.exit(0)), "exit-3" (sys.exit(3)), "end" (the
program falls off its end), "os-exit-4" (os._exit(4), which skips the
finalisation: the control case). The main thread leaves once every storage
thread has finished a few calls, while all of them are still looping.
"""

import os
import sys
import threading

from vadoze import Kuv, OpenMode

WRITERS = 3
READERS = 2
INDEXERS = 3
CALLS_BEFORE_EXIT = 3
CHUNK = b"w" * 65536
WRAP = 1 << 22  # a writer goes back to the start of its stream past 4 MiB


def start(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()


def main():
    path, kind, how = sys.argv[1:4]
    k = Kuv.create(path, password=b"pw" if kind == "encrypted" else None)
    h = k.create_stream("shared")
    k.write(h, bytes(range(256)) * 1024)
    k.close_stream(h)
    k.mkdir("d")

    storage_threads = WRITERS + READERS + 1 + INDEXERS
    started = threading.Semaphore(0)

    def counted(calls):
        if calls == CALLS_BEFORE_EXIT:
            started.release()
        return calls + 1

    def writer(n):
        h = k.create_stream(f"w{n}", compressed=n % 2 == 1)
        calls = 0
        while True:
            k.write(h, CHUNK)
            if k.tell(h) > WRAP:
                k.seek(h, 0)
            calls = counted(calls)

    def reader():
        h = k.open_stream("shared", OpenMode.READ)
        calls = 0
        while True:
            k.seek(h, 0)
            k.read(h, 1 << 18)
            calls = counted(calls)

    def editor():
        calls = 0
        while True:
            k.mkdir("d/e")
            k.list("d")
            k.rmdir("d/e")
            calls = counted(calls)

    class SlowIndex:
        def __index__(self):
            n = 0
            for i in range(20000):  # long enough to give the lock up inside
                n += i
            return n * 0

    def indexer():
        h = k.open_stream("shared", OpenMode.READ)
        calls = 0
        while True:
            k.seek(h, SlowIndex())
            calls = counted(calls)

    def burner():
        n = 0
        while True:
            n += 1

    for n in range(WRITERS):
        start(writer, n)
    for _ in range(READERS):
        start(reader)
    start(editor)
    for _ in range(INDEXERS):
        start(indexer)
    for _ in range(2):
        start(burner)
    for _ in range(storage_threads):
        started.acquire()

    if how == "exit-0":
        sys.exit(0)
    if how == "exit-3":
        sys.exit(3)
    if how == "os-exit-4":
        os._exit(4)
    assert how == "end", how


main()
