// The log file, the last-error text and the message-box text buffer.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "diag/error.h"
#include "diag/log.h"
#include "tests/support/tempfolder.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// Tests the diagnostic log and the error-text helpers. Before each fixture test the current folder
// moves into a fresh temporary folder, and afterwards it moves back; the log is closed at both
// points so no test inherits an open log file. logBytes reads LOG/log.txt under that folder as raw
// bytes, and a test creates the LOG folder only when it wants entries written. Without that
// folder, nothing is written, yet the last-error text is still set.
class LogFolder : public testing::Test {
protected:
    void SetUp() override {
        saved_ = plat::currentDir();
        root_ = testsupport::makeTempFolder("velkin-diag");
        ASSERT_EQ(plat::setCurrentDir(root_.wstring()), 0);
        // Closing after the folder change means the next entry opens the log afresh under the
        // temporary folder.
        closeLogForTest();
    }
    void TearDown() override {
        // The log is closed before remove_all, since an open log file could keep the folder from
        // being deleted.
        closeLogForTest();
        plat::setCurrentDir(saved_);
        fs::remove_all(root_);
    }
    std::string logBytes() {
        std::ifstream in(root_ / "LOG" / "log.txt", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::wstring saved_;
    fs::path root_;
};

TEST_F(LogFolder, NothingIsWrittenWithoutTheLogFolder) {
    logMessage(L"no folder, no log %d", 1);
    reportError(L"cannot open '%ls': %ls", L"x", L"y");
    EXPECT_FALSE(fs::exists(root_ / "LOG"));
    EXPECT_EQ(std::wstring(lastErrorText), L"cannot open 'x': y");
}

TEST_F(LogFolder, EntriesAreUtf8WithCrLfAndAnEmptyLineBetween) {
    fs::create_directory(root_ / "LOG");
    logMessage(L"first %ls", L"caf\u00e9");
    reportError(L"cannot read '%ls': %ls", L"SETTINGS/KEY.DAT", L"gone");
    logMessage(L"two\nlines\r\nkept");
    std::string log = logBytes();
    // Each entry starts with a date and time; they are replaced by one fixed stamp so the
    // comparison does not depend on the clock.
    std::regex entry("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    std::string stamp = "0000-00-00 00:00:00 ";
    // é becomes the UTF-8 bytes C3 A9, a lone \n becomes \r\n while an existing \r\n stays single,
    // and each entry ends with \r\n plus an empty line.
    std::string expected = stamp + "first caf\xc3\xa9\r\n\r\n" + stamp +
                           "ERROR: cannot read 'SETTINGS/KEY.DAT': gone\r\n\r\n" + stamp +
                           "two\r\nlines\r\nkept\r\n\r\n";
    EXPECT_EQ(std::regex_replace(log, entry, stamp), expected);
}

TEST_F(LogFolder, ReportingKeepsTheCallersErrorCodes) {
    fs::create_directory(root_ / "LOG");
    errno = ENOENT;
    // Both codes are set to known nonzero values, so any change made while writing the log would
    // show.
    plat::setLastSystemError(5);
    uint32_t systemBefore = plat::lastSystemError();
    int errnoBefore = errno;
    reportError(L"failure %d", 1);
    logMessage(L"line");
    EXPECT_EQ(plat::lastSystemError(), systemBefore);
    EXPECT_EQ(errno, errnoBefore);
}

// While the log is held, entries wait in memory and reach the file
// together, in the order made: when flushed, when released, and once they
// pass what is held at most.
TEST_F(LogFolder, HeldEntriesReachTheFileTogetherInOrder) {
    fs::create_directory(root_ / "LOG");
    logMessage(L"before");
    const std::size_t start = logBytes().size();
    // Held twice: only the second releaseLog writes the waiting entries.
    holdLog();
    holdLog();
    logMessage(L"first");
    reportError(L"second");
    EXPECT_EQ(logBytes().size(), start) << "nothing written while held";
    flushHeldLog();
    const std::string flushed = logBytes();
    EXPECT_NE(flushed.find("first\r\n\r\n"), std::string::npos);
    EXPECT_LT(flushed.find("first"), flushed.find("ERROR: second"));
    logMessage(L"third");
    releaseLog();
    EXPECT_EQ(logBytes(), flushed) << "still held once";
    releaseLog();
    EXPECT_NE(logBytes().find("third"), std::string::npos);

    // A long batch hands its entries over before they grow large.
    holdLog();
    const std::wstring line(1000, L'x');
    for (int i = 0; i < 100; ++i) logMessage(L"%d %ls", i, line.c_str());
    const std::string part = logBytes();
    // 100 entries of over 1000 bytes each: more than 60000 bytes written while still held, without
    // entry 99, shows early entries were handed over.
    EXPECT_GT(part.size(), flushed.size() + 60000);
    EXPECT_EQ(part.find("99 x"), std::string::npos);
    releaseLog();
    EXPECT_NE(logBytes().find("99 x"), std::string::npos);
}

TEST(ErrorText, LongTextsAreCutAtTheirBuffers) {
    std::wstring long3000(3000, L'x');
    // This test runs without the fixture, and checks only the in-memory text.
    reportError(L"%ls", long3000.c_str());
    EXPECT_EQ(std::wstring(lastErrorText), std::wstring(2047, L'x'));
    EXPECT_EQ(std::wstring(formatText(L"Error: %ls", lastErrorText)).size(), 1023u);
}

TEST(ErrorText, SystemErrorTextIsSuccessForCodeZero) {
    plat::setLastSystemError(0);
    // Code zero reads "success"; any other code gives some other, nonempty text.
    EXPECT_EQ(std::wstring(systemErrorText()), L"success");
    plat::setLastSystemError(2);
    EXPECT_FALSE(std::wstring(systemErrorText()).empty());
    EXPECT_NE(std::wstring(systemErrorText()), L"success");
}

}  // namespace
