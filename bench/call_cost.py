"""The cost of one trivial Kuv call: tell and seek on an open handle.

These calls do almost nothing inside the engine, so what they cost is the
binding's own frame: argument matching, the reference to the storage object,
releasing and taking back the interpreter lock, and what the exit machinery
adds around the engine call. Each case times --calls calls (1,000,000 by
default) of `tell(h)` or `seek(h, 0)`, on one thread, and spread evenly over
--threads threads (8 by default), each on its own handle of one container;
it prints nanoseconds per call (wall time, Python's loop included). The
script never asserts.

    PYTHONPATH=<release build>/python python3 bench/call_cost.py [--calls N] [--threads T]

Builds side by side: --compare loads the module of every build named into
this one process and, round after round, times each case on each build in
turn, the order turning every round, so that the machine's load falls on all
builds alike; it prints each build's median, the median of the per-round
ratios to the first build, and the rounds where a build was slower than the
first.

    python3 bench/call_cost.py --compare base=<build>/python new=<build>/python [--rounds 25]

Instruction counts (repeatable on a loaded machine): run one case under
callgrind at two call counts, with a fixed hash seed, and divide the
difference of the totals by the difference of the counts, e.g.

    PYTHONHASHSEED=0 valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        python3 bench/call_cost.py --cases tell --calls 100000   (then 200000)
"""

import argparse
import glob
import importlib.util
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

CASES = ("tell", "seek", "tell-threads", "seek-threads")


def call_loop(k, h, name, calls):
    if name == "tell":
        tell = k.tell
        for _ in range(calls):
            tell(h)
    else:
        seek = k.seek
        for _ in range(calls):
            seek(h, 0)


class Container:
    """A container of one build's module, with one open stream per thread."""

    def __init__(self, module, path, threads):
        self.k = module.Kuv.create(path)
        self.handles = []
        for n in range(threads):
            h = self.k.create_stream(f"s{n}")
            self.k.write(h, b"x" * 100)
            self.handles.append(h)

    def close(self):
        for h in self.handles:
            self.k.close_stream(h)
        self.k.close()

    def time(self, case, calls):
        """Nanoseconds per call of one case."""
        name, _, spread = case.partition("-")
        if not spread:
            start = time.perf_counter()
            call_loop(self.k, self.handles[0], name, calls)
            return (time.perf_counter() - start) * 1e9 / calls
        threads = len(self.handles)
        each = calls // threads
        go = threading.Barrier(threads + 1)

        def worker(h):
            go.wait()
            call_loop(self.k, h, name, each)

        workers = [threading.Thread(target=worker, args=(h,)) for h in self.handles]
        for w in workers:
            w.start()
        go.wait()
        start = time.perf_counter()
        for w in workers:
            w.join()
        return (time.perf_counter() - start) * 1e9 / (each * threads)


def load_module(name, directory):
    """The module `vadoze` of the build whose Python folder is `directory`,
    loaded beside any other (not entered in sys.modules)."""
    files = glob.glob(os.path.join(directory, "vadoze*.so"))
    if len(files) != 1:
        sys.exit(f"{name}: expected one vadoze*.so in {directory}, found {files}")
    found = importlib.util.spec_from_file_location("vadoze", files[0])
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def compare(builds, args, directory):
    names = [name for name, _ in builds]
    containers = {name: Container(load_module(name, path), os.path.join(directory, f"{name}.kuv"), args.threads)
                  for name, path in builds}
    rounds = []
    try:
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            figures = {name: {} for name in names}
            for case in args.cases:
                for name in order:
                    figures[name][case] = containers[name].time(case, args.calls)
            rounds.append(figures)
            print(f"round {r + 1:>3}: " + "  ".join(
                f"{name} " + "/".join(f"{figures[name][c]:.0f}" for c in args.cases) for name in names), flush=True)
    finally:
        for container in containers.values():
            container.close()
    base = names[0]
    print(f"\nns per call, median of {args.rounds} rounds (ratio: median of the per-round ratios to {base})")
    print(f"{'case':<14}" + "".join(f"{name:>12}" for name in names) +
          "".join(f"{name + '/' + base:>16}{'slower':>8}" for name in names[1:]))
    for case in args.cases:
        line = f"{case:<14}" + "".join(f"{statistics.median(f[n][case] for f in rounds):>12.1f}" for n in names)
        for name in names[1:]:
            ratios = [f[name][case] / f[base][case] for f in rounds]
            slower = sum(ratio > 1 for ratio in ratios)
            line += f"{statistics.median(ratios):>16.3f}{f'{slower}/{len(ratios)}':>8}"
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000, help="calls per case (default 1,000,000)")
    parser.add_argument("--threads", type=int, default=8, help="threads of the spread cases (default 8)")
    parser.add_argument("--cases", default=",".join(CASES), help=f"comma-separated, of {', '.join(CASES)}")
    parser.add_argument("--compare", nargs="+", metavar="NAME=PYTHONPATH",
                        help="builds to load side by side, the first one the reference")
    parser.add_argument("--rounds", type=int, default=25, help="rounds of --compare (default 25)")
    parser.add_argument("--dir", default=tempfile.gettempdir(), help="where the containers go")
    args = parser.parse_args()
    args.cases = args.cases.split(",")
    if any(case not in CASES for case in args.cases):
        parser.error(f"cases are {', '.join(CASES)}")
    builds = None
    if args.compare:
        builds = [tuple(named.split("=", 1)) for named in args.compare]
        if any(len(build) != 2 for build in builds):
            parser.error("--compare takes NAME=PYTHONPATH")

    directory = tempfile.mkdtemp(prefix="call_cost-", dir=args.dir)
    try:
        if builds:
            compare(builds, args, directory)
            return
        import vadoze

        container = Container(vadoze, os.path.join(directory, "calls.kuv"), args.threads)
        try:
            results = {case: container.time(case, args.calls) for case in args.cases}
        finally:
            container.close()
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print(f"Python {sys.version.split()[0]}, {args.calls} calls per case, {args.threads} threads in the spread cases")
    for case in args.cases:
        print(f"  {case:<14} {results[case]:8.1f} ns per call")


if __name__ == "__main__":
    main()
