"""The writer of the kill trials and the plan it follows.

A plan is a long, seeded sequence of steps on one container, of one of two
workloads:
- "mixed": directories made, moved and removed; plain and compressed streams
  created, written, truncated, closed, reopened, renamed and deleted;
- "dir_edits": ten streams written and closed (five in the root, five in the
  directory "kept"), the container closed and opened again, then a loop of
  mkdir and rmdir in the root.
`Plan` draws the steps and keeps the model of what the container must hold
after each one, so the writer (which carries the steps out) and the test
(which only replays the model) agree on every step without talking about
more than step numbers.

Run as a process:
    python kill_writer.py PATH SEED BLOCK_SHIFT CHUNK_SHIFT WORKLOAD [PASSWORD_HEX]
It creates the container at PATH, then carries out the plan's steps one by
one and writes "ack N" on standard output (flushed) once step N has
returned. At the end of the plan it writes "done" and waits to be killed.
Any failure ends it with a traceback and a non-zero status."""

import random
import sys

# Longer than any trial lets the writer run.
STEPS = {"mixed": 400, "dir_edits": 5000}
WORKLOADS = tuple(STEPS)
MAX_OPEN = 3    # Write handles open at the same time
MAX_DEPTH = 3   # directory nesting below the root


def join(parent, name):
    return f"{parent}/{name}" if parent else name


def parent_of(path):
    return path.rpartition("/")[0]


def under(path, directory):
    """True when path lies inside directory (the root holds everything)."""
    return directory == "" or path.startswith(directory + "/")


class Plan:
    """The steps of one seed and the model they build.

    The model: `dirs`, every directory ("" is the root); `streams`, the
    content and compressed flag of every stream as of its last close;
    `open`, the streams with a Write handle, each as [what the handle holds
    now, compressed, reshaped, committed], where reshaped says that the
    handle has freed or moved blocks that the stream's stored descriptor
    still names (a truncation, or a rewrite of a stored compressed chunk),
    and committed that the stream held data when the handle was opened."""

    WEIGHTS = {
        "write": 30, "create": 10, "close": 12, "reopen": 5, "truncate": 6, "mkdir": 6, "rmdir": 4,
        "rename_stream": 6, "rename_dir": 3, "delete": 6, "check": 3,
    }

    # dir_edits: the directories of the loop in the root at most at once.
    LOOP_DIRS = 4

    def __init__(self, seed, workload="mixed"):
        assert workload in WORKLOADS, workload
        self.rng = random.Random(seed)
        self.workload = workload
        self.dirs = {""}
        self.streams = {}
        self.open = {}
        self.counter = 0
        self.prepared = self.dir_edit_setup() if workload == "dir_edits" else []
        self.setup_steps = len(self.prepared)  # the steps before the loop of dir_edits

    def dir_edit_setup(self):
        """The first steps of dir_edits: ten closed streams, then a new session."""
        steps = [("mkdir", "kept")]
        for i in range(10):
            path = f"kept/s{i}" if i < 5 else f"s{i}"
            compressed = i % 2 == 1
            # Small: what matters here is the directories, not the streams' blocks.
            data = self.data(self.rng.randrange(1, 4000))
            steps += [("create", path, compressed), ("write", path, 0, data), ("close", path)]
        steps.append(("session",))
        return steps[::-1]  # taken from the end

    # --- Drawing a step --------------------------------------------------------

    def name(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def depth(self, directory):
        return 0 if directory == "" else directory.count("/") + 1

    def closed_streams(self):
        return sorted(p for p in self.streams if p not in self.open)

    def empty_dirs(self):
        busy = set()
        for path in list(self.streams) + list(self.open) + list(self.dirs):
            parent = parent_of(path)
            while True:
                busy.add(parent)
                if parent == "":
                    break
                parent = parent_of(parent)
        return sorted(d for d in self.dirs if d and d not in busy)

    def data(self, size):
        if self.rng.random() < 0.5:  # compressible
            unit = self.rng.randbytes(self.rng.choice([1, 7, 64, 500]))
            return (unit * (size // len(unit) + 1))[:size]
        return self.rng.randbytes(size)

    def size(self):
        kind = self.rng.random()
        if kind < 0.4:
            return self.rng.randrange(1, 600)
        if kind < 0.8:
            return self.rng.randrange(600, 20000)
        return self.rng.randrange(20000, 300000)

    def choices(self):
        """The step kinds that the model allows now."""
        allowed = []
        if self.open:
            allowed += ["write", "close", "truncate"]
        if len(self.open) < MAX_OPEN:
            allowed.append("create")
            if self.closed_streams():
                allowed.append("reopen")
        if self.closed_streams():
            allowed += ["rename_stream", "delete", "check"]
        if any(self.depth(d) < MAX_DEPTH for d in self.dirs):
            allowed.append("mkdir")
        if self.empty_dirs():
            allowed.append("rmdir")
        if len(self.dirs) > 1:
            allowed.append("rename_dir")
        return allowed

    def draw(self):
        """The next step, as a tuple whose first item is its kind."""
        if self.workload == "dir_edits":
            return self.draw_dir_edit()
        allowed = self.choices()
        kind = self.rng.choices(allowed, [self.WEIGHTS[k] for k in allowed])[0]
        rng = self.rng
        if kind == "mkdir":
            parent = rng.choice(sorted(d for d in self.dirs if self.depth(d) < MAX_DEPTH))
            return ("mkdir", join(parent, self.name("d")))
        if kind == "rmdir":
            return ("rmdir", rng.choice(self.empty_dirs()))
        if kind == "create":
            return ("create", join(rng.choice(sorted(self.dirs)), self.name("s")), rng.random() < 0.5)
        if kind == "write":
            path = rng.choice(sorted(self.open))
            length = len(self.open[path][0])
            offset = length if rng.random() < 0.6 else rng.randrange(length + 1)
            return ("write", path, offset, self.data(self.size()))
        if kind == "truncate":
            path = rng.choice(sorted(self.open))
            return ("truncate", path, rng.randrange(len(self.open[path][0]) + 1))
        if kind == "close":
            return ("close", rng.choice(sorted(self.open)))
        if kind == "reopen":
            return ("reopen", rng.choice(self.closed_streams()))
        if kind == "rename_stream":
            return ("rename_stream", rng.choice(self.closed_streams()),
                    join(rng.choice(sorted(self.dirs)), self.name("r")))
        if kind == "rename_dir":
            moved = rng.choice(sorted(self.dirs - {""}))
            height = max(self.depth(d) - self.depth(moved) for d in self.dirs if d == moved or under(d, moved))
            targets = sorted(d for d in self.dirs
                             if d != moved and not under(d, moved) and self.depth(d) + 1 + height <= MAX_DEPTH)
            if not targets:
                return ("check_tree",)
            return ("rename_dir", moved, join(rng.choice(targets), self.name("m")))
        if kind == "delete":
            return ("delete", rng.choice(self.closed_streams()))
        return ("check", rng.choice(self.closed_streams()))

    def draw_dir_edit(self):
        if self.prepared:
            return self.prepared.pop()
        made = sorted(d for d in self.dirs if d not in ("", "kept"))
        if not made or (len(made) < self.LOOP_DIRS and self.rng.random() < 0.5):
            return ("mkdir", self.name("d"))
        return ("rmdir", self.rng.choice(made))

    # --- The model -------------------------------------------------------------

    def apply(self, step):
        """Changes the model as the step changes the container."""
        kind = step[0]
        if kind == "mkdir":
            self.dirs.add(step[1])
        elif kind == "rmdir":
            self.dirs.discard(step[1])
        elif kind == "create":
            self.streams[step[1]] = (b"", step[2])
            self.open[step[1]] = [bytearray(), step[2], False, False]
        elif kind == "write":
            _, path, offset, data = step
            entry = self.open[path]
            entry[0][offset:offset + len(data)] = data
            if entry[1] and entry[3]:
                entry[2] = True
        elif kind == "truncate":
            _, path, new_len = step
            del self.open[path][0][new_len:]
            self.open[path][2] = True
        elif kind == "close":
            content, compressed, _, _ = self.open.pop(step[1])
            self.streams[step[1]] = (bytes(content), compressed)
        elif kind == "reopen":
            content, compressed = self.streams[step[1]]
            self.open[step[1]] = [bytearray(content), compressed, False, bool(content)]
        elif kind == "rename_stream":
            self.streams[step[2]] = self.streams.pop(step[1])
        elif kind == "rename_dir":
            _, old, new = step

            def moved(path):
                return new + path[len(old):] if path == old or under(path, old) else path
            self.dirs = {moved(d) for d in self.dirs}
            self.streams = {moved(p): v for p, v in self.streams.items()}
            self.open = {moved(p): v for p, v in self.open.items()}
        elif kind == "delete":
            del self.streams[step[1]]
        elif kind == "session":
            assert not self.open

    def steps(self, count):
        """Draws and applies `count` steps; yields each before applying it."""
        for _ in range(count):
            step = self.draw()
            yield step
            self.apply(step)


# --- The writer process --------------------------------------------------------

def carry_out(k, plan, step, handles, R, W, reopen):
    """Carries out one step on k; returns the object to go on with, which
    after a "session" step is a new one: k closed, then reopen()."""
    kind = step[0]
    if kind == "session":
        k.close()
        return reopen()
    if kind == "mkdir":
        k.mkdir(step[1])
    elif kind == "rmdir":
        k.rmdir(step[1])
    elif kind == "create":
        handles[step[1]] = k.create_stream(step[1], step[2])
    elif kind == "write":
        _, path, offset, data = step
        h = handles[path]
        k.seek(h, offset)
        assert k.write(h, data) == len(data)
    elif kind == "truncate":
        k.truncate(handles[step[1]], step[2])
    elif kind == "close":
        k.close_stream(handles.pop(step[1]))
    elif kind == "reopen":
        handles[step[1]] = k.open_stream(step[1], W)
    elif kind == "rename_stream":
        k.rename_stream(step[1], step[2])
    elif kind == "rename_dir":
        _, old, new = step
        k.rename_dir(old, new)
        for path in [p for p in handles if p == old or under(p, old)]:
            handles[new + path[len(old):]] = handles.pop(path)
    elif kind == "delete":
        k.delete_stream(step[1])
    elif kind == "check":
        content, compressed = plan.streams[step[1]]
        h = k.open_stream(step[1], R)
        assert k.is_stream_compressed(h) is compressed
        assert k.read(h, len(content) + 1) == content, step[1]
        k.close_stream(h)
    elif kind == "check_tree":
        k.list()
    return k


def main():
    from vadoze import Kuv, OpenMode

    path, seed, shift, chunk = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    workload = sys.argv[5]
    password = bytes.fromhex(sys.argv[6]) if len(sys.argv) > 6 else None
    k = Kuv.create(path, shift, chunk, password)
    out = sys.stdout
    out.write("ack 0\n")
    out.flush()
    plan = Plan(seed, workload)
    handles = {}
    for number, step in enumerate(plan.steps(STEPS[workload]), start=1):
        k = carry_out(k, plan, step, handles, OpenMode.READ, OpenMode.WRITE,
                      lambda: Kuv.open(path, OpenMode.WRITE, password))
        out.write(f"ack {number}\n")
        out.flush()
    out.write("done\n")
    out.flush()
    sys.stdin.read()  # until killed


if __name__ == "__main__":
    main()
