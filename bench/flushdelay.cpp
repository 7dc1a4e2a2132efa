// A preloaded shim for benchmarks: makes every flush of a file under one
// folder (the key drive) cost what a USB stick's does, and counts the
// flushes on that folder and elsewhere.
//
//   VELKIN_FLUSH_PREFIX=/path/to/keydrive    the folder whose flushes are slow
//   VELKIN_FLUSH_DELAY_MS=20                 the delay added to each of them
//   VELKIN_FLUSH_LOG=/path/to/counts.txt     at exit, one line is appended:
//       <flushes on the prefix> <flushes elsewhere>
//
//   LD_PRELOAD=build/native/bench/libvelkin_flushdelay.so COMMAND...
//
// Flushes are fsync and fdatasync, of files and of folders. (Writes through
// the C library's streams reach the system inside the library, where a shim
// cannot see them; folder_bench.sh counts them with strace instead.)
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Nothing here uses the C++ library, so that the shim does not load it into
// a program that carries its own: the program's memory is measured as it is.
namespace {

std::atomic<unsigned long> prefixFlushes{0}, otherFlushes{0};

char prefix[4096];
std::size_t prefixLength = 0;
long delayMs = 0;
int (*realFsync)(int) = nullptr;
int (*realFdatasync)(int) = nullptr;

// Read once as the shim is loaded, before the program runs.
__attribute__((constructor)) void setUp() {
    if (const char* p = std::getenv("VELKIN_FLUSH_PREFIX")) {
        std::snprintf(prefix, sizeof prefix, "%s", p);
        prefixLength = std::strlen(prefix);
        while (prefixLength > 1 && prefix[prefixLength - 1] == '/') prefix[--prefixLength] = '\0';
    }
    if (const char* d = std::getenv("VELKIN_FLUSH_DELAY_MS")) delayMs = std::strtol(d, nullptr, 10);
    realFsync = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    realFdatasync = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
}

bool onPrefix(int fd) {
    if (prefixLength == 0) return false;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strncmp(target, prefix, prefixLength) == 0 &&
           (target[prefixLength] == '/' || target[prefixLength] == '\0');
}

void flushed(int fd) {
    if (onPrefix(fd)) {
        ++prefixFlushes;
        if (delayMs > 0) {
            timespec t{delayMs / 1000, (delayMs % 1000) * 1000000L};
            while (::nanosleep(&t, &t) != 0) {
            }
        }
    } else {
        ++otherFlushes;
    }
}

__attribute__((destructor)) void report() {
    const char* log = std::getenv("VELKIN_FLUSH_LOG");
    if (!log) return;
    if (FILE* f = std::fopen(log, "a")) {
        std::fprintf(f, "%lu %lu\n", prefixFlushes.load(), otherFlushes.load());
        std::fclose(f);
    }
}

}  // namespace

extern "C" {

int fsync(int fd) {
    flushed(fd);
    return realFsync(fd);
}

int fdatasync(int fd) {
    flushed(fd);
    return realFdatasync(fd);
}

}  // extern "C"
