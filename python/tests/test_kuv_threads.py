"""Eight Python threads on one container at once, each in a directory of its
own plus one shared stream that all of them read. Afterwards every private
stream holds exactly what its thread wrote and the container verifies clean,
also after a reopen. Once plain, once encrypted."""

import random
import threading

import pytest

from conftest import PASSWORD, tree
from vadoze import EntryType, Kuv, OpenMode

R, W = OpenMode.READ, OpenMode.WRITE
THREADS = 8
ROUNDS = 6
SHARED = bytes(random.Random(7).randrange(256) for _ in range(200_000))


def worker(k, index, barrier, expected):
    """Runs in its own thread: builds d<index> and records what each stream
    that stays must hold."""
    rng = random.Random(index)
    base = f"d{index}"
    shared = k.open_stream("shared", R)
    barrier.wait(timeout=60)
    k.mkdir(base)
    k.mkdir(f"{base}/sub")
    mine = {}
    for r in range(ROUNDS):
        compressed = r % 2 == 1
        name = f"{base}/s{r}"
        data = bytes(rng.randrange(256) for _ in range(1000)) * rng.randrange(5, 60)
        h = k.create_stream(name, compressed)
        for start in range(0, len(data), 7919):
            assert k.write(h, data[start:start + 7919]) == len(data[start:start + 7919])
        k.seek(h, 0)
        assert k.read(h, len(data) + 10) == data
        cut = rng.randrange(len(data))
        k.truncate(h, cut)
        data = data[:cut]
        assert (k.tell(h), k.stream_length(h), k.is_stream_compressed(h)) == (cut, cut, compressed)
        k.close_stream(h)
        # every thread reads the shared stream meanwhile, at its own place
        offset = rng.randrange(len(SHARED))
        k.seek(shared, offset)
        assert k.read(shared, 5000) == SHARED[offset:offset + 5000]
        if r % 3 == 2:
            k.delete_stream(name)
            continue
        if r % 3 == 1:
            moved = f"{base}/sub/m{r}"
            k.rename_stream(name, moved)
            name = moved
        mine[name] = (data, compressed)
    k.rename_dir(f"{base}/sub", f"{base}/moved")
    mine = {name.replace(f"{base}/sub/", f"{base}/moved/"): value for name, value in mine.items()}
    h = k.open_stream(next(iter(mine)), R)
    assert k.read(h, 10**7) == next(iter(mine.values()))[0]
    k.close_stream(h)
    k.close_stream(shared)
    expected.update(mine)


def run_threads(k):
    h = k.create_stream("shared")
    k.write(h, SHARED)
    k.close_stream(h)
    barrier = threading.Barrier(THREADS)
    expected = {}
    errors = []

    def run(index):
        try:
            worker(k, index, barrier, expected)
        except BaseException as error:  # reported by the main thread
            errors.append(error)
            barrier.abort()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    if errors:
        raise errors[0]
    return expected


def check(k, expected):
    for name, (data, compressed) in expected.items():
        h = k.open_stream(name, R)
        assert k.is_stream_compressed(h) is compressed
        assert k.read(h, len(data) + 1) == data, name
        k.close_stream(h)


@pytest.mark.parametrize("password", [None, PASSWORD], ids=["plain", "encrypted"])
def test_eight_threads_share_one_container(tmp_path, password):
    path = str(tmp_path / "t.kuv")
    k = Kuv.create(path, password=password)
    expected = run_threads(k)
    assert len(expected) == THREADS * (ROUNDS - ROUNDS // 3)
    check(k, expected)
    assert k.verify() == []
    before = tree(k)
    k.close()
    k = Kuv.open(path, R, password)
    assert tree(k) == before
    streams = {p for p, kind in before if kind is EntryType.STREAM}
    assert streams == set(expected) | {"shared"}
    check(k, expected)
    assert k.verify() == []
    k.close()
