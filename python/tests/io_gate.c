// The I/O gate: a preloadable library for the binding's concurrency tests.
//
// Preloaded into a child interpreter (LD_PRELOAD), it wraps read, write,
// pread and pwrite (and their 64-bit names). Disarmed it only forwards. Armed
// through ctypes for one file path, it looks at every call on a descriptor of
// that file (a "matching" call) and
//   - records whether the calling thread held the interpreter lock
//     (PyGILState_Check, looked up with dlsym when armed);
//   - can hold the N-th matching call of the chosen kinds until released,
//     reporting that it holds it;
//   - can fail the N-th matching call of the chosen kinds with an errno.
// This makes the tests deterministic: a test parks a storage call inside its
// I/O, does what it wants to check meanwhile, and lets it go.
//
// Thread safety: every entry point may be called from any thread at once.
// Never linked into the module.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define GATE_EXPORT __attribute__((visibility("default")))

// Kinds of call, as bits of a mask.
enum { GATE_READ = 1, GATE_WRITE = 2 };

// A held call gives up waiting after this long, so a broken test cannot hang
// its child forever (the parent's timeout reports it first).
#define GATE_HOLD_LIMIT_SECONDS 300

#define GATE_MAX_RECORDS 65536

typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);

static read_fn real_read;
static write_fn real_write;
static pread_fn real_pread;
static pwrite_fn real_pwrite;
static pread_fn real_pread64;
static pwrite_fn real_pwrite64;

static pthread_once_t resolve_once = PTHREAD_ONCE_INIT;

static void resolve_real(void) {
    real_read = (read_fn)dlsym(RTLD_NEXT, "read");
    real_write = (write_fn)dlsym(RTLD_NEXT, "write");
    real_pread = (pread_fn)dlsym(RTLD_NEXT, "pread");
    real_pwrite = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
    real_pread64 = (pread_fn)dlsym(RTLD_NEXT, "pread64");
    real_pwrite64 = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
}

// ---- State, guarded by `lock` unless atomic ----

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

static atomic_int armed;             // 0: forward everything untouched
static char armed_path[PATH_MAX];    // the file's resolved path
static int (*gil_check)(void);       // PyGILState_Check, or null

struct rule {
    int kinds;   // 0: no rule
    long nth;    // 1-based among the matching calls of `kinds` since the rule was set
    long seen;
};
static struct rule hold_rule;
static struct rule fail_rule;
static int fail_errno;
static int held;      // a call is parked in the gate
static int released;  // the parked call may go

struct record {
    int kind;
    int gil;  // 1: the thread held the interpreter lock
};
static struct record records[GATE_MAX_RECORDS];
static long record_count;

// ---- Matching ----

static int fd_matches(int fd) {
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    return strcmp(target, armed_path) == 0;
}

static int rule_fires(struct rule* r, int kind) {
    if (!(r->kinds & kind)) return 0;
    r->seen += 1;
    if (r->seen != r->nth) return 0;
    r->kinds = 0;
    return 1;
}

// Runs before a call on `fd`. Returns 0 to let the call go to the C library,
// or an errno to fail it with.
static int gate(int fd, int kind) {
    if (!atomic_load_explicit(&armed, memory_order_acquire)) return 0;
    int saved = errno;
    if (!fd_matches(fd)) {
        errno = saved;
        return 0;
    }
    int gil = gil_check != NULL ? gil_check() : -1;
    int result = 0;
    pthread_mutex_lock(&lock);
    if (record_count < GATE_MAX_RECORDS) {
        records[record_count].kind = kind;
        records[record_count].gil = gil;
        record_count += 1;
    }
    if (rule_fires(&hold_rule, kind)) {
        held = 1;
        released = 0;
        pthread_cond_broadcast(&changed);
        struct timespec limit;
        clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_sec += GATE_HOLD_LIMIT_SECONDS;
        while (!released) {
            if (pthread_cond_timedwait(&changed, &lock, &limit) == ETIMEDOUT) break;
        }
        held = 0;
        pthread_cond_broadcast(&changed);
    }
    if (rule_fires(&fail_rule, kind)) result = fail_errno;
    pthread_mutex_unlock(&lock);
    errno = saved;
    return result;
}

// ---- Wrapped calls ----

GATE_EXPORT ssize_t read(int fd, void* buf, size_t n) {
    pthread_once(&resolve_once, resolve_real);
    int err = gate(fd, GATE_READ);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return real_read(fd, buf, n);
}

GATE_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    pthread_once(&resolve_once, resolve_real);
    int err = gate(fd, GATE_WRITE);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return real_write(fd, buf, n);
}

GATE_EXPORT ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
    pthread_once(&resolve_once, resolve_real);
    int err = gate(fd, GATE_READ);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return real_pread(fd, buf, n, offset);
}

GATE_EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    pthread_once(&resolve_once, resolve_real);
    int err = gate(fd, GATE_WRITE);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return real_pwrite(fd, buf, n, offset);
}

GATE_EXPORT ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
    pthread_once(&resolve_once, resolve_real);
    int err = gate(fd, GATE_READ);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return real_pread64(fd, buf, n, offset);
}

GATE_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
    pthread_once(&resolve_once, resolve_real);
    int err = gate(fd, GATE_WRITE);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return real_pwrite64(fd, buf, n, offset);
}

// ---- Control, called through ctypes ----

// Watches the file at `path`, which must be absolute with no symbolic link
// in it (as the kernel names an open file); it need not exist yet. Clears
// the records and rules. Returns 0, or -1 for a path that is too long.
GATE_EXPORT int io_gate_arm(const char* path) {
    if (strlen(path) >= sizeof armed_path) return -1;
    pthread_mutex_lock(&lock);
    strcpy(armed_path, path);
    gil_check = (int (*)(void))dlsym(RTLD_DEFAULT, "PyGILState_Check");
    memset(&hold_rule, 0, sizeof hold_rule);
    memset(&fail_rule, 0, sizeof fail_rule);
    record_count = 0;
    held = 0;
    released = 0;
    atomic_store_explicit(&armed, 1, memory_order_release);
    pthread_mutex_unlock(&lock);
    return 0;
}

// Stops watching; a parked call is let go.
GATE_EXPORT void io_gate_disarm(void) {
    pthread_mutex_lock(&lock);
    atomic_store_explicit(&armed, 0, memory_order_release);
    memset(&hold_rule, 0, sizeof hold_rule);
    memset(&fail_rule, 0, sizeof fail_rule);
    released = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

// Holds the nth (from 1) matching call of the kinds in `kinds` from now on.
GATE_EXPORT void io_gate_hold(int kinds, long nth) {
    pthread_mutex_lock(&lock);
    hold_rule.kinds = kinds;
    hold_rule.nth = nth;
    hold_rule.seen = 0;
    released = 0;
    pthread_mutex_unlock(&lock);
}

// Fails the nth (from 1) matching call of the kinds in `kinds` from now on
// with errno `err`; the call does not reach the C library.
GATE_EXPORT void io_gate_fail(int kinds, long nth, int err) {
    pthread_mutex_lock(&lock);
    fail_rule.kinds = kinds;
    fail_rule.nth = nth;
    fail_rule.seen = 0;
    fail_errno = err;
    pthread_mutex_unlock(&lock);
}

// Waits up to timeout_ms for a call to be parked; 1 when one is, else 0.
GATE_EXPORT int io_gate_wait_held(long timeout_ms) {
    struct timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += timeout_ms / 1000;
    limit.tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (limit.tv_nsec >= 1000000000L) {
        limit.tv_sec += 1;
        limit.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&lock);
    while (!held) {
        if (pthread_cond_timedwait(&changed, &lock, &limit) == ETIMEDOUT) break;
    }
    int result = held;
    pthread_mutex_unlock(&lock);
    return result;
}

// Lets the parked call (if any) go on.
GATE_EXPORT void io_gate_release(void) {
    pthread_mutex_lock(&lock);
    released = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

// 1 while a call is parked.
GATE_EXPORT int io_gate_is_held(void) {
    pthread_mutex_lock(&lock);
    int result = held;
    pthread_mutex_unlock(&lock);
    return result;
}

// The number of matching calls recorded since arming (or the last clear).
GATE_EXPORT long io_gate_record_count(void) {
    pthread_mutex_lock(&lock);
    long result = record_count;
    pthread_mutex_unlock(&lock);
    return result;
}

// Record i: kind (1 read, 2 write) in the low bits, plus 4 when the calling
// thread held the interpreter lock; -1 for an index out of range.
GATE_EXPORT int io_gate_record(long i) {
    pthread_mutex_lock(&lock);
    int result = -1;
    if (i >= 0 && i < record_count) result = records[i].kind | (records[i].gil == 1 ? 4 : 0);
    pthread_mutex_unlock(&lock);
    return result;
}

// Forgets the records (the rules stay).
GATE_EXPORT void io_gate_clear_records(void) {
    pthread_mutex_lock(&lock);
    record_count = 0;
    pthread_mutex_unlock(&lock);
}
