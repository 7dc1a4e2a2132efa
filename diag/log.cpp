/*
 * Appends timestamped entries to ./LOG/log.txt, opening the stream lazily in append mode and
 * handing each entry, as UTF-8 with CR LF line ends, to the stream in one write followed by a
 * flush. While holdLog's depth is above zero, converted entries collect in a memory buffer
 * instead. flushHeldLog writes that buffer out, releaseLog calls it when the outermost hold ends,
 * and an atexit handler registered by the first hold flushes whatever is left. Writing and
 * flushing both restore errno and the last system error, so logging leaves the caller's error
 * state as it was.
 */
#include "diag/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <string>

#include "diag/format.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace {

FILE* logStream = nullptr;
int holdDepth = 0;
std::string held;
constexpr std::size_t kHeldLimit = 64 * 1024;

// Other instances append to the same file: entries are handed over whole,
// in one write.
void handOver(const std::string& bytes) {
    if (!logStream) logStream = plat::openFile(L"./LOG/log.txt", L"ab");
    if (!logStream) return;
    std::fwrite(bytes.data(), 1, bytes.size(), logStream);
    std::fflush(logStream);
}

void flushAtExit() { flushHeldLog(); }

// The log reads the same on every build: UTF-8 with CR LF line ends.
std::string toLogBytes(const std::wstring& text) {
    std::wstring crlf;
    crlf.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a lone LF gets a CR; an existing CR LF is kept, so "a\r\nb\nc" becomes
        // "a\r\nb\r\nc".
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) crlf += L'\r';
        crlf += text[i];
    }
    return utf8::fromWide(crlf);
}

}  // namespace

void writeLogEntry(const wchar_t* format, va_list args) {
    int savedErrno = errno;
    uint32_t savedSystemError = plat::lastSystemError();
    std::time_t now = std::time(nullptr);
    if (!logStream) logStream = plat::openFile(L"./LOG/log.txt", L"ab");
    if (logStream) {
        wchar_t stamp[1024] = L"";
        if (const std::tm* local = std::localtime(&now)) {
            std::wcsftime(stamp, 1024, L"%Y-%m-%d %H:%M:%S ", local);
        }
        std::wstring entry = stamp;
        entry += formatWideV(format, args);
        entry += L"\n\n";
        // The stamp is taken now, so a held entry keeps the time it was made, not the time it is
        // flushed.
        if (holdDepth > 0) {
            held += toLogBytes(entry);
            if (held.size() >= kHeldLimit) flushHeldLog();
        } else {
            handOver(toLogBytes(entry));
        }
    }
    errno = savedErrno;
    plat::setLastSystemError(savedSystemError);
}

void logMessage(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    writeLogEntry(format, args);
    va_end(args);
}

void holdLog() {
    // The static initialiser runs once, so nested or repeated holds register the handler only
    // once.
    static const bool flushedAtExit = std::atexit(flushAtExit) == 0;
    (void)flushedAtExit;
    ++holdDepth;
}

void flushHeldLog() {
    if (held.empty()) return;
    const int savedErrno = errno;
    const uint32_t savedSystemError = plat::lastSystemError();
    handOver(held);
    held.clear();
    // Capacity is kept for the next batch and returned only after one batch grew it past twice the
    // limit.
    if (held.capacity() > kHeldLimit * 2) held.shrink_to_fit();
    errno = savedErrno;
    plat::setLastSystemError(savedSystemError);
}

void releaseLog() {
    if (holdDepth > 0 && --holdDepth == 0) flushHeldLog();
}

void closeLog() {
    flushHeldLog();
    if (logStream) std::fclose(logStream);
    logStream = nullptr;
}

void closeLogForTest() { closeLog(); }
