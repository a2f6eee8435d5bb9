// Helpers of the fork tests: a child process that runs a function and
// reports through its exit status, and the descriptors a process has open
// on files below a directory.
//
// A child reports through its exit status (0: every check held) and writes
// what went wrong to standard error; it never runs GoogleTest assertions.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vadoze::fork_testing {

// Descriptors of this process open on a file below `directory`.
inline int descriptors_below(const std::string& directory) {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        n += std::string_view(target, static_cast<std::size_t>(len)).starts_with(directory + "/");
    }
    ::closedir(d);
    return n;
}

// Whether descriptor fd of this process is open on the file at `path`.
inline bool names_file(int fd, const std::string& path) {
    char target[4096];
    ssize_t len = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return len > 0 && std::string_view(target, static_cast<std::size_t>(len)) == path;
}

// Runs child() in a process made by fork(), which ends with the status
// child() returns; the child's pid (-1 when fork failed).
inline pid_t start_child(const std::function<int()>& child) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    return pid;
}

// The status of a child from start_child, or nullopt when it did not end
// within two minutes (it is killed then): waited for in steps, never timed.
inline std::optional<int> wait_child(pid_t pid) {
    if (pid < 0) return std::nullopt;
    for (int step = 0; step < 12000; ++step) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

// Runs child() in a process made by fork() and waits for it (wait_child).
inline std::optional<int> in_forked_child(const std::function<int()>& child) {
    return wait_child(start_child(child));
}

// A check in a child: false (and a line on standard error) when it fails.
inline bool holds(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "child: %s\n", what);
    return ok;
}

}  // namespace vadoze::fork_testing
