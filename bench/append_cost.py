"""The cost of one 1-byte append to a compressed stream, by chunk size.

A write into a compressed stream decodes the chunk it lands in and encodes it
again, so a 1-byte append costs time that grows with the chunk (2^s bytes,
the container's compressed_block_size_shift). For each s, a fresh container
holds one compressed stream of log-like text whose last chunk is half full,
then nearly full; 1-byte writes at the end are timed one by one, and the
median and mean of each case are printed, with the median CPU time of the
calling thread and a plain stream for reference.
A redirector lists at most 2^(b-2) - 1 data blocks of 2^b bytes, so the
blocks are the smallest from 2^12 up whose redirector can hold a chunk stored
uncompressed (2^14 bytes for s = 24). The script never asserts.

    PYTHONPATH=<release build>/python python3 bench/append_cost.py [--shifts 15,24] [--dir DIR]
"""

import argparse
import os
import shutil
import statistics
import sys
import time

from python_suite import remove, text_like
from vadoze import Kuv

MIN_BLOCK_SHIFT = 12


def block_shift_for(shift):
    """The smallest block shift whose redirector can list the data blocks of
    a chunk of 2^shift bytes at LZ4's worst-case size."""
    worst = (1 << shift) + (1 << shift) // 255 + 16
    b = MIN_BLOCK_SHIFT
    while ((1 << (b - 2)) - 1) << b < worst:
        b += 1
    return b


def append_times(path, shift, compressed, prefix, appends):
    """(wall, CPU) seconds of each of `appends` 1-byte writes at the end of a
    stream that holds `prefix` bytes, in a fresh container with chunks of
    2^shift bytes. A plain container's write runs wholly on the calling
    thread, so its CPU time leaves out the waits of a loaded machine."""
    remove(path)
    k = Kuv.create(path, block_size_shift=block_shift_for(shift), compressed_block_size_shift=shift)
    try:
        h = k.create_stream("s", compressed)
        data = text_like(prefix, shift)
        for start in range(0, prefix, 1 << 20):
            k.write(h, data[start:start + (1 << 20)])
        times = []
        for _ in range(appends):
            start, cpu_start = time.perf_counter(), time.thread_time()
            k.write(h, b".")
            times.append((time.perf_counter() - start, time.thread_time() - cpu_start))
        k.close_stream(h)
    finally:
        k.close()
        remove(path)
    return times


def report(label, times):
    wall, cpu = zip(*times)
    print(f"  {label:<38} median {statistics.median(wall) * 1e3:9.3f} ms, mean {statistics.fmean(wall) * 1e3:9.3f} ms"
          f"   CPU median {statistics.median(cpu) * 1e3:9.3f} ms   ({len(times)} appends)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shifts", default="15,24",
                        help="chunk shifts s to measure, comma-separated (default 15,24)")
    default_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build",
                               "append_cost_data")
    parser.add_argument("--dir", default=default_dir, help=f"where the files go (default {default_dir})")
    args = parser.parse_args()
    shifts = [int(s) for s in args.shifts.split(",")]
    if any(s < MIN_BLOCK_SHIFT for s in shifts):
        parser.error(f"every shift must be at least {MIN_BLOCK_SHIFT}")

    directory = os.path.join(args.dir, f"run-{os.getpid()}")
    os.makedirs(directory)
    path = os.path.join(directory, "append.kuv")
    print(f"1-byte appends: Python {sys.version.split()[0]}, log-like text, directory {directory}", flush=True)
    try:
        for shift in shifts:
            chunk = 1 << shift
            # Enough appends for a steady median, few enough that a large
            # chunk's cases take a second or two.
            appends = max(20, min(2000, 1 << max(0, 30 - shift)))
            print(f"s = {shift} (chunks of {chunk} bytes, blocks of 2^{block_shift_for(shift)})", flush=True)
            for label, prefix in (("compressed, last chunk half full", chunk + chunk // 2),
                                  ("compressed, last chunk nearly full", 2 * chunk - appends)):
                report(label, append_times(path, shift, True, prefix, appends))
            report("plain, same length (reference)", append_times(path, shift, False, 2 * chunk - appends, appends))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
