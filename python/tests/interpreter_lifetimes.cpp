// Two interpreter lifetimes in one process, each importing the built module
// `vadoze` (an embedding program that finalises the interpreter and starts it
// again):
//
//     py_interpreter_lifetimes PARENT [past-the-bound]
//
// The containers go into a new directory in PARENT, removed when every check
// passes. PYTHONPATH must name the module's folder and this one (lifetime_steps.py,
// gate_scenarios.py). Lifetime n runs lifetime_steps.lifetime(n, ...) and
// ends with Py_FinalizeEx, which must report success. Once both have ended,
// the engine itself reopens every container they made or left open and
// checks its stream and its verify report. With "past-the-bound" (the I/O
// gate preloaded, VADOZE_IO_GATE naming it), lifetime 1 also leaves a write
// held inside its pwrite, which lifetime 2 lets go; the program waits until
// that thread of the first lifetime has parked before it ends the second,
// whose exit must close the container the write was on.
//
// Prints what went wrong and ends with status 1 on any failure; 0 otherwise.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kuv/kuv_production.h"

namespace {

using vadoze::KuvOnDisk;
using vadoze::OpenMode;

// The bytes lifetime_steps.py writes in lifetime n's own container.
std::string own_bytes(int n) {
    const std::string unit = "lifetime " + std::to_string(n) + " ";
    std::string out;
    for (int i = 0; i < 1000; ++i) out += unit;
    return out;
}

// The system call a thread of this process is blocked in (its number), or
// -1 while it runs or when it cannot be read.
long blocked_in(long thread_id) {
    std::ifstream file("/proc/self/task/" + std::to_string(thread_id) + "/syscall");
    long number = -1;
    if (!(file >> number)) return -1;
    return number;
}

// Waits until the thread is parked by the binding (blocked in pause(2), as
// park_forever leaves it); false after a minute.
bool wait_parked(long thread_id) {
#ifdef SYS_pause
    constexpr long parked = SYS_pause;
#else
    constexpr long parked = SYS_ppoll;
#endif
    for (int i = 0; i < 6000; ++i) {
        if (blocked_in(thread_id) == parked) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Runs one lifetime; the native id of the thread whose write it left held,
// 0 when none, or nothing when the lifetime failed. When `parks` names a
// thread, the lifetime ends only once that thread is parked.
std::optional<long> run_lifetime(int n, const std::string& directory, bool past_the_bound, long parks) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fprintf(stderr, "lifetime %d: the interpreter did not start: %s\n", n,
                     status.err_msg != nullptr ? status.err_msg : "");
        return std::nullopt;
    }
    std::optional<long> held;
    if (PyObject* steps = PyImport_ImportModule("lifetime_steps")) {
        if (PyObject* result = PyObject_CallMethod(steps, "lifetime", "isi", n, directory.c_str(),
                                                   past_the_bound ? 1 : 0)) {
            held = PyLong_AsLong(result);
            Py_DECREF(result);
        }
        Py_DECREF(steps);
    }
    if (PyErr_Occurred()) {
        std::fprintf(stderr, "lifetime %d failed:\n", n);
        PyErr_Print();
        held.reset();
    }
    if (held && parks != 0) {
        Py_BEGIN_ALLOW_THREADS
        if (!wait_parked(parks)) {
            std::fprintf(stderr, "lifetime %d: thread %ld of the previous lifetime did not park\n", n, parks);
            held.reset();
        }
        Py_END_ALLOW_THREADS
    }
    if (Py_FinalizeEx() != 0) {
        std::fprintf(stderr, "lifetime %d: Py_FinalizeEx failed\n", n);
        held.reset();
    }
    return held;
}

// What the engine finds in `path`: empty when the stream holds `expected`
// and verify reports nothing; otherwise the problem.
std::string check_container(const std::string& path, const char* stream, const std::string& expected) {
    auto opened = KuvOnDisk::open_inner(path, OpenMode::Read, std::nullopt);
    if (!opened) return "open: " + opened.error().display();
    KuvOnDisk& kuv = **opened;
    auto handle = kuv.open_stream(stream, OpenMode::Read);
    if (!handle) return "open_stream: " + handle.error().display();
    std::vector<std::byte> buffer(expected.size() + 1);
    auto count = kuv.read(*handle, buffer);
    if (!count) return "read: " + count.error().display();
    const auto* bytes = reinterpret_cast<const char*>(buffer.data());
    if (std::string_view(bytes, *count) != expected) {
        return "stream " + std::string(stream) + " holds " + std::to_string(*count) + " other bytes";
    }
    if (auto closed = kuv.close_stream(*handle); !closed) return "close_stream: " + closed.error().display();
    auto problems = kuv.verify();
    if (!problems) return "verify: " + problems.error().display();
    if (!problems->empty()) return "verify: " + problems->front();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "past-the-bound")) {
        std::fprintf(stderr, "usage: %s PARENT [past-the-bound]\n", argv[0]);
        return 2;
    }
    std::string pattern = std::string(argv[1]) + "/lifetimes-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string directory = pattern;
    const bool past_the_bound = argc == 3;

    const std::optional<long> held = run_lifetime(1, directory, past_the_bound, 0);
    if (!held) return 1;
    // Lifetime 2 lets the held write go; its thread must park before that
    // lifetime ends, so that the exit finds the container unused.
    if (!run_lifetime(2, directory, past_the_bound, *held)) return 1;

    const std::string big(1 << 20, 'b');
    struct Expected {
        std::string file;
        const char* stream;
        std::string bytes;
    };
    std::vector<Expected> expected = {
        {"c1.kuv", "s", own_bytes(1)},
        {"left1.kuv", "big", big},
        {"fork1.kuv", "s", own_bytes(1)},
        {"c2.kuv", "s", own_bytes(2)},
        {"left2.kuv", "big", big},
        {"fork2.kuv", "s", own_bytes(2)},
    };
    if (past_the_bound) expected.push_back({"held.kuv", "w", std::string(100000, 'w')});
    int failures = 0;
    for (const Expected& e : expected) {
        const std::string problem = check_container(directory + "/" + e.file, e.stream, e.bytes);
        if (!problem.empty()) {
            std::fprintf(stderr, "%s: %s\n", e.file.c_str(), problem.c_str());
            ++failures;
        }
    }
    if (failures != 0) {
        std::fprintf(stderr, "the containers are kept in %s\n", directory.c_str());
        return 1;
    }
    std::filesystem::remove_all(directory);
    return 0;
}
