"""Python-level benchmarks of vadoze against its peers.

W1 streaming, W2 small named blobs, W3 random reads, W4 threads, W5
compression. Every workload runs vadoze and its peers alternately, best of
3, in one process and one directory; reads run with the page cache warm.
Prints one table row per comparison: workload, vadoze rate, peer rate,
ratio (vadoze over peer) and target. --quick runs small sizes (for CI); the
script never asserts.

    PYTHONPATH=<release build>/python python3 bench/python_suite.py [--quick] [--dir DIR]
"""

import argparse
import os
import random
import shutil
import sqlite3
import sys
import threading
import time

from vadoze import Kuv, OpenMode

R, W = OpenMode.READ, OpenMode.WRITE
MIB = 1 << 20
PASSWORD = b"bench password"
REPEATS = 3

try:
    import lmdb
except ImportError:
    lmdb = None
try:
    import h5py
    import numpy
except ImportError:
    h5py = numpy = None


# --- Reporting ------------------------------------------------------------------

ROWS = []


def human(rate, unit):
    if unit == "B/s":
        for scale, name in ((1 << 30, "GiB/s"), (MIB, "MiB/s"), (1024, "KiB/s")):
            if rate >= scale:
                return f"{rate / scale:.2f} {name}"
        return f"{rate:.0f} B/s"
    return f"{rate:,.0f} {unit}"


def row(workload, ours, peer, unit, target=None, note=""):
    """ours/peer: rates (higher is better), peer None when not installed."""
    ROWS.append((workload, ours, peer, unit, target, note))
    ratio = "" if peer is None or ours is None else f"{ours / peer:.2f}x"
    peer_text = "not installed" if peer is None else human(peer, unit)
    ours_text = "" if ours is None else human(ours, unit)
    target_text = "" if target is None else f">= {target:.2f}x"
    verdict = ""
    if target is not None and peer is not None and ours is not None:
        verdict = "met" if ours / peer >= target else "MISSED"
    print(f"{workload:<44} {ours_text:>14} {peer_text:>14} {ratio:>7} {target_text:>9} {verdict:<6} {note}",
          flush=True)


def header():
    print(f"{'workload (peer)':<44} {'vadoze':>14} {'peer':>14} {'ratio':>7} {'target':>9}", flush=True)
    print("-" * 100, flush=True)


def best_of(function, repeats=REPEATS):
    """The shortest wall time of `repeats` runs of function() (which may
    return a time of its own to use instead)."""
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        measured = function()
        elapsed = measured if measured is not None else time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def alternate(pairs, repeats=REPEATS):
    """pairs: {name: function}; runs them in turn, `repeats` rounds; returns
    {name: best time}."""
    best = {}
    for _ in range(repeats):
        for name, function in pairs.items():
            start = time.perf_counter()
            measured = function()
            elapsed = measured if measured is not None else time.perf_counter() - start
            best[name] = elapsed if name not in best else min(best[name], elapsed)
    return best


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


# --- Data -------------------------------------------------------------------------

def random_chunk(size, seed):
    return random.Random(seed).randbytes(size)


def text_like(size, seed):
    """Log-like text, about 3:1 under LZ4 at 32 KiB chunks."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randrange(3, 9)))
             for _ in range(60)]
    levels = [b"INFO", b"INFO", b"INFO", b"WARN", b"DEBUG", b"ERROR"]
    lines = []
    total = 0
    pool_size = min(size, 8 * MIB)
    while total < pool_size:
        line = b"2024-05-%02d %02d:%02d:%02d %s [%s] %s id=%d took %dms\n" % (
            rng.randrange(1, 29), rng.randrange(24), rng.randrange(60), rng.randrange(60),
            rng.choice(levels), rng.choice(words[:8]), b" ".join(rng.choices(words[:30], k=rng.randrange(3, 7))),
            rng.randrange(1000), rng.randrange(100))
        lines.append(line)
        total += len(line)
    pool = b"".join(lines)[:pool_size]
    out = bytearray()
    while len(out) < size:
        start = rng.randrange(len(pool) - MIB) if len(pool) > MIB else 0
        out += pool[start:start + MIB]
    return bytes(out[:size])


# --- W1: streaming ----------------------------------------------------------------

def w1(directory, total, chunk_size):
    chunk = random_chunk(chunk_size, 1)
    text = text_like(total, 11)
    chunks = total // chunk_size
    kuv_path = os.path.join(directory, "w1.kuv")
    file_path = os.path.join(directory, "w1.bin")

    def kuv_write(password=None, compressed=False, data=None):
        def run():
            remove(kuv_path)
            k = Kuv.create(kuv_path, password=password)
            start = time.perf_counter()
            h = k.create_stream("s", compressed)
            for i in range(chunks):
                k.write(h, chunk if data is None else data[i * chunk_size:(i + 1) * chunk_size])
            k.close_stream(h)
            elapsed = time.perf_counter() - start
            k.close()
            return elapsed
        return run

    def file_write():
        remove(file_path)
        fd = os.open(file_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        for _ in range(chunks):
            os.write(fd, chunk)
        os.close(fd)

    def kuv_read(password=None):
        k = Kuv.open(kuv_path, R, password)
        start = time.perf_counter()
        h = k.open_stream("s", R)
        while k.read(h, chunk_size):
            pass
        k.close_stream(h)
        elapsed = time.perf_counter() - start
        k.close()
        return elapsed

    def file_read():
        fd = os.open(file_path, os.O_RDONLY)
        offset = 0
        while True:
            got = os.pread(fd, chunk_size, offset)
            if not got:
                break
            offset += len(got)
        os.close(fd)

    t = alternate({"kuv": kuv_write(), "file": file_write})
    row("W1 write, plain (os.write)", total / t["kuv"], total / t["file"], "B/s", 0.9)
    kuv_read()
    file_read()  # both warm in the page cache
    t = alternate({"kuv": kuv_read, "file": file_read})
    row("W1 read, plain (os.pread)", total / t["kuv"], total / t["file"], "B/s", 0.8)
    file_speed_read = total / t["file"]

    t = alternate({"kuv": kuv_write(PASSWORD), "file": file_write})
    row("W1 write, encrypted (os.write)", total / t["kuv"], total / t["file"], "B/s")
    kuv_read(PASSWORD)
    t = best_of(lambda: kuv_read(PASSWORD))
    row("W1 read, encrypted (os.pread)", total / t, file_speed_read, "B/s")

    t = alternate({"kuv": kuv_write(compressed=True, data=text), "file": file_write})
    row("W1 write, compressed text (os.write)", total / t["kuv"], total / t["file"], "B/s")
    kuv_read()
    t = best_of(kuv_read)
    row("W1 read, compressed text (os.pread)", total / t, file_speed_read, "B/s")

    # W3 reads the plain stream: leave it behind.
    kuv_write()()
    return kuv_path, file_path


# --- W2: small named blobs --------------------------------------------------------

def w2(directory, count, blob_size, flat):
    blob = random_chunk(blob_size, 2)
    fanout = 1 if flat else 100
    per_dir = count // fanout
    if flat:
        names = [f"b{i:05d}" for i in range(count)]
        dirs = []
    else:
        dirs = [f"d{d:03d}" for d in range(fanout)]
        names = [f"{d}/b{i:03d}" for d in dirs for i in range(per_dir)]
    label = "flat" if flat else "100x100"
    kuv_path = os.path.join(directory, "w2.kuv")
    tree = os.path.join(directory, "w2.files")
    db_path = os.path.join(directory, "w2.sqlite")
    lmdb_path = os.path.join(directory, "w2.lmdb")

    def kuv_write():
        remove(kuv_path)
        k = Kuv.create(kuv_path)
        for d in dirs:
            k.mkdir(d)
        for name in names:
            h = k.create_stream(name)
            k.write(h, blob)
            k.close_stream(h)
        k.close()

    def kuv_read():
        k = Kuv.open(kuv_path, R)
        for name in names:
            h = k.open_stream(name, R)
            k.read(h, blob_size)
            k.close_stream(h)
        k.close()

    def files_write():
        remove(tree)
        os.mkdir(tree)
        for d in dirs:
            os.mkdir(os.path.join(tree, d))
        for name in names:
            with open(os.path.join(tree, name), "wb") as f:
                f.write(blob)

    def files_read():
        for name in names:
            with open(os.path.join(tree, name), "rb") as f:
                f.read()

    def sqlite_write(synchronous_off):
        def run():
            remove(db_path)
            db = sqlite3.connect(db_path)
            if synchronous_off:
                db.execute("PRAGMA synchronous=OFF")
            db.execute("CREATE TABLE t (name TEXT PRIMARY KEY, data BLOB)")
            with db:
                db.executemany("INSERT INTO t VALUES (?, ?)", ((name, blob) for name in names))
            db.close()
        return run

    def sqlite_read():
        db = sqlite3.connect(db_path)
        cursor = db.cursor()
        for name in names:
            cursor.execute("SELECT data FROM t WHERE name = ?", (name,)).fetchone()
        db.close()

    def lmdb_write():
        remove(lmdb_path)
        env = lmdb.open(lmdb_path, map_size=4 << 30, sync=False)
        with env.begin(write=True) as txn:
            for name in names:
                txn.put(name.encode(), blob)
        env.close()

    def lmdb_read():
        env = lmdb.open(lmdb_path, readonly=True, lock=False)
        with env.begin() as txn:
            for name in names:
                bytes(txn.get(name.encode()))
        env.close()

    writers = {"kuv": kuv_write, "files": files_write, "sqlite": sqlite_write(False),
               "sqlite_off": sqlite_write(True)}
    if lmdb is not None:
        writers["lmdb"] = lmdb_write
    t = alternate(writers)
    ours = count / t["kuv"]
    row(f"W2 write {label} (sqlite3)", ours, count / t["sqlite"], "blobs/s", 3.0)
    row(f"W2 write {label} (sqlite3, synchronous=OFF)", ours, count / t["sqlite_off"], "blobs/s", 3.0)
    row(f"W2 write {label} (directory of files)", ours, count / t["files"], "blobs/s", 2.0)
    row(f"W2 write {label} (lmdb)", ours, count / t["lmdb"] if "lmdb" in t else None, "blobs/s")

    readers = {"kuv": kuv_read, "files": files_read, "sqlite": sqlite_read}
    if lmdb is not None:
        readers["lmdb"] = lmdb_read
    for reader in readers.values():
        reader()  # warm
    t = alternate(readers)
    ours = count / t["kuv"]
    row(f"W2 read {label} (sqlite3)", ours, count / t["sqlite"], "blobs/s", 3.0)
    row(f"W2 read {label} (directory of files)", ours, count / t["files"], "blobs/s", 2.0)
    row(f"W2 read {label} (lmdb)", ours, count / t["lmdb"] if "lmdb" in t else None, "blobs/s")
    for path in (kuv_path, tree, db_path, lmdb_path):
        remove(path)


# --- W3: random reads -------------------------------------------------------------

def w3(directory, kuv_path, file_path, reads, total):
    size = 4096
    rng = random.Random(3)
    offsets = [rng.randrange(total // size) * size for _ in range(reads)]
    lmdb_path = os.path.join(directory, "w3.lmdb")

    def kuv_run():
        k = Kuv.open(kuv_path, R)
        h = k.open_stream("s", R)
        start = time.perf_counter()
        for offset in offsets:
            k.seek(h, offset)
            k.read(h, size)
        elapsed = time.perf_counter() - start
        k.close()
        return elapsed

    def file_run():
        fd = os.open(file_path, os.O_RDONLY)
        start = time.perf_counter()
        for offset in offsets:
            os.pread(fd, size, offset)
        elapsed = time.perf_counter() - start
        os.close(fd)
        return elapsed

    runs = {"kuv": kuv_run, "file": file_run}
    if lmdb is not None:
        remove(lmdb_path)
        env = lmdb.open(lmdb_path, map_size=2 * total + (64 << 20), sync=False)
        with open(file_path, "rb") as f, env.begin(write=True) as txn:
            for block in range(total // size):
                txn.put(block.to_bytes(8, "big"), f.read(size))
        env.close()
        keys = [(offset // size).to_bytes(8, "big") for offset in offsets]

        def lmdb_run():
            env = lmdb.open(lmdb_path, readonly=True, lock=False)
            with env.begin() as txn:
                start = time.perf_counter()
                for key in keys:
                    bytes(txn.get(key))
                elapsed = time.perf_counter() - start
            env.close()
            return elapsed
        runs["lmdb"] = lmdb_run
    for run in runs.values():
        run()  # warm
    t = alternate(runs)
    row("W3 random 4 KiB reads (os.pread)", reads / t["kuv"], reads / t["file"], "reads/s", 0.8)
    row("W3 random 4 KiB reads (lmdb get)", reads / t["kuv"], reads / t["lmdb"] if "lmdb" in t else None,
        "reads/s")
    remove(lmdb_path)


# --- W4: threads --------------------------------------------------------------------

def w4(directory, per_stream, threads, cores):
    chunk = MIB
    cases = [("a", "encrypted", PASSWORD, False, random_chunk(per_stream, 4)),
             ("b", "compressed", None, True, text_like(per_stream, 44)),
             ("c", "plain", None, False, random_chunk(per_stream, 5))]
    for letter, label, password, compressed, data in cases:
        path = os.path.join(directory, f"w4{letter}.kuv")
        remove(path)
        k = Kuv.create(path, password=password)
        for i in range(threads):
            h = k.create_stream(f"s{i}", compressed)
            for start in range(0, per_stream, chunk):
                k.write(h, data[start:start + chunk])
            k.close_stream(h)
        k.close()
        k = Kuv.open(path, R, password)

        def read_streams(indices):
            for i in indices:
                h = k.open_stream(f"s{i}", R)
                while k.read(h, chunk):
                    pass
                k.close_stream(h)

        def one_thread():
            read_streams(range(threads))

        def many_threads():
            barrier = threading.Barrier(threads + 1)
            workers = [threading.Thread(target=lambda i=i: (barrier.wait(), read_streams([i])))
                       for i in range(threads)]
            for w in workers:
                w.start()
            barrier.wait()
            start = time.perf_counter()
            for w in workers:
                w.join()
            return time.perf_counter() - start

        one_thread()  # warm
        t = alternate({"one": one_thread, "many": many_threads})
        total = per_stream * threads
        target = 0.5 * min(8, cores) if compressed else 1.0
        row(f"W4 ({letter}) {threads} threads vs 1, {label}", total / t["many"], total / t["one"], "B/s", target,
            f"(aggregate, {cores} cores)")
        k.close()
        remove(path)


# --- W5: compression ----------------------------------------------------------------

def w5(directory, total):
    chunk = MIB
    data = text_like(total, 5)
    kuv_path = os.path.join(directory, "w5.kuv")
    h5_path = os.path.join(directory, "w5.h5")
    sizes = {}

    def kuv_write():
        remove(kuv_path)
        k = Kuv.create(kuv_path)
        start = time.perf_counter()
        h = k.create_stream("s", True)
        for offset in range(0, total, chunk):
            k.write(h, data[offset:offset + chunk])
        k.close_stream(h)
        elapsed = time.perf_counter() - start
        k.close()
        sizes["vadoze lz4"] = os.path.getsize(kuv_path)
        return elapsed

    def kuv_read():
        k = Kuv.open(kuv_path, R)
        start = time.perf_counter()
        h = k.open_stream("s", R)
        while k.read(h, chunk):
            pass
        elapsed = time.perf_counter() - start
        k.close()
        return elapsed

    def h5_write(name, **options):
        def run():
            remove(h5_path)
            with h5py.File(h5_path, "w") as f:
                start = time.perf_counter()
                dataset = f.create_dataset("s", shape=(total,), dtype="u1", chunks=(32768,), **options)
                for offset in range(0, total, chunk):
                    dataset[offset:offset + chunk] = numpy.frombuffer(data, dtype="u1", count=chunk,
                                                                      offset=offset)
                f.flush()
                elapsed = time.perf_counter() - start
                sizes[name] = dataset.id.get_storage_size()
            return elapsed
        return run

    def h5_read():
        with h5py.File(h5_path, "r") as f:
            dataset = f["s"]
            start = time.perf_counter()
            for offset in range(0, total, chunk):
                dataset[offset:offset + chunk].tobytes()
            return time.perf_counter() - start

    if h5py is None:
        t = best_of(kuv_write)
        row("W5 compressed write (h5py lzf)", total / t, None, "B/s", 1.0)
        kuv_read()
        t = best_of(kuv_read)
        row("W5 compressed read (h5py lzf)", total / t, None, "B/s", 1.0)
        row("W5 compressed write (h5py gzip 1)", None, None, "B/s")
    else:
        results = {}
        for name, options in (("lzf", {"compression": "lzf"}),
                              ("gzip 1", {"compression": "gzip", "compression_opts": 1})):
            t = alternate({"kuv": kuv_write, "h5": h5_write(f"h5py {name}", **options)})
            kuv_read()
            h5_read()
            r = alternate({"kuv": kuv_read, "h5": h5_read})
            results[name] = (t, r)
        for name, (t, r) in results.items():
            target = 1.0 if name == "lzf" else None
            row(f"W5 compressed write (h5py {name})", total / t["kuv"], total / t["h5"], "B/s", target)
            row(f"W5 compressed read (h5py {name})", total / r["kuv"], total / r["h5"], "B/s", target)
    print(f"W5 stored sizes of {total} bytes: " +
          ", ".join(f"{name} {size} ({total / size:.2f}:1)" for name, size in sizes.items()), flush=True)
    remove(kuv_path)
    remove(h5_path)


# --- Main ----------------------------------------------------------------------------

def filesystem_type(path):
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            mount_point = fields[1].replace("\\040", " ")
            if (path == mount_point or path.startswith(mount_point.rstrip("/") + "/")) and len(mount_point) > len(best):
                best, kind = mount_point, fields[2]
    return kind


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    default_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build",
                               "python_suite_data")
    parser.add_argument("--dir", default=default_dir, help=f"where the files go (default {default_dir})")
    args = parser.parse_args()

    directory = os.path.join(args.dir, f"run-{os.getpid()}")
    os.makedirs(directory)
    cores = os.cpu_count() or 1
    affinity = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    if args.quick:
        sizes = dict(w1=32 * MIB, blobs=1000, reads=10000, w4=8 * MIB, w5=16 * MIB)
    else:
        sizes = dict(w1=512 * MIB, blobs=10000, reads=100000, w4=64 * MIB, w5=256 * MIB)
    print(f"vadoze Python suite{' (quick)' if args.quick else ''}: Python {sys.version.split()[0]}, "
          f"os.cpu_count() {cores}, affinity {affinity} cores", flush=True)
    print(f"directory {directory} on a {filesystem_type(directory)} file system; best of {REPEATS}", flush=True)
    print(f"peers: sqlite3 {sqlite3.sqlite_version}, lmdb {'not installed' if lmdb is None else lmdb.__version__}, "
          f"h5py {'not installed' if h5py is None else h5py.__version__}", flush=True)
    print(flush=True)
    header()
    try:
        kuv_path, file_path = w1(directory, sizes["w1"], MIB)
        w2(directory, sizes["blobs"], 4096, flat=False)
        w2(directory, sizes["blobs"], 4096, flat=True)
        w3(directory, kuv_path, file_path, sizes["reads"], sizes["w1"])
        w4(directory, sizes["w4"], 8, min(cores, affinity))
        w5(directory, sizes["w5"])
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    missed = [r[0] for r in ROWS if r[4] is not None and r[1] is not None and r[2] is not None
              and r[1] / r[2] < r[4]]
    print(flush=True)
    print(f"targets missed: {', '.join(missed) if missed else 'none'}", flush=True)


if __name__ == "__main__":
    main()
