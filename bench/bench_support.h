// Small helpers shared by the benchmark programs: stop on an engine error
// (a benchmark has nothing to measure after one), and time a piece of work.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "kuv/error.h"

namespace vadoze::bench {

// The value of `r`, or a line "<what> failed: <error>" on stderr and exit 1.
template <class T>
T must(Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
        std::exit(1);
    }
    return std::move(*r);
}
inline void must(Result<void> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
        std::exit(1);
    }
}

// The median of the samples (the upper one of an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall-clock seconds that f() takes.
template <class F>
double seconds(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace vadoze::bench
