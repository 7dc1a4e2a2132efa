// A dropped folder is checked as a whole: a folder that cannot be done is
// refused with one message before anything in it changes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "codec/encrypt.h"
#include "codec_keydrive.h"
#include "walk/dirtree.h"
#include "walk/foldercheck.h"

namespace {

using namespace codectest;

class FolderCheckTest : public KeyDriveTest {
protected:
    uint32_t blockCount() const override { return 400; }
    void SetUp() override {
        KeyDriveTest::SetUp();
        tree = root / "work" / "tree";
        fs::create_directories(tree / "sub");
        writeBytes(tree / "a.txt", randomBytes(50000, 1));
        writeBytes(tree / "sub" / "b.txt", randomBytes(50000, 2));
        writeBytes(tree / "c.txt", randomBytes(50000, 3));
    }
    // Restores owner permissions on everything under the tree, so the read-only cases do not stop
    // the base TearDown from removing it; errors go into ec and are ignored.
    void TearDown() override {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(tree, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        KeyDriveTest::TearDown();
    }
    // Snapshots the tree as path to bytes. Folders map to empty Bytes, so a folder that appears or
    // disappears also changes the snapshot.
    std::map<std::wstring, Bytes> contents() const {
        std::map<std::wstring, Bytes> files;
        for (const auto& e : fs::recursive_directory_iterator(tree))
            files[e.path().wstring()] = e.is_regular_file() ? readBytes(e.path()) : Bytes();
        return files;
    }
    // Encrypts the whole tree (with the folder check and the walk).
    void encryptTree() {
        // The check must pass, with result 0, before the walk encrypts; each failure reports
        // lastError().
        WalkContext plain = {0};
        ASSERT_EQ(checkFolderForEncrypt(tree.wstring().c_str(), &plain), 0) << lastError();
        ASSERT_EQ(walkTree(tree.wstring().c_str(), encryptAction, &plain, nullptr, nullptr), 0) << lastError();
    }
    // Whether the permissions of a read-only file or folder bind this user.
    bool bites(const fs::path& path) {
        if (fs::is_directory(path)) {
            // A folder binds only if no file can be created in it; a probe that does get created
            // is removed so it leaves no trace in contents().
            FILE* f = plat::openFile((path / "probe").wstring(), L"wb");
            if (!f) return true;
            std::fclose(f);
            fs::remove(path / "probe");
            return false;
        }
        FILE* f = plat::openFile(path.wstring(), L"rb+");
        if (f) std::fclose(f);
        return f == nullptr;
    }
    fs::path tree;
};

TEST_F(FolderCheckTest, AFolderThatCannotBeDoneIsRefusedUntouched) {
    struct Case {
        const char* what;
        bool decrypting;
        std::function<bool()> spoil;   // false: the case does not apply here
        std::wstring message;          // part of the refusal
    };
    const Case cases[] = {
        {"a file under an encrypted name", false,
         [this] { writeBytes(tree / "c.txt (encrypted)", Bytes{'o', 'l', 'd'}); return true; },
         L"c.txt (encrypted)' exists already"},
        {"a file with another name (a hard link)", false,
         [this] {
             std::error_code ec;
             // The second name is placed outside the tree, so contents() does not see it but b.txt
             // now has 2 links. Where hard links fail, ec is set and the case is skipped.
             fs::create_hard_link(tree / "sub" / "b.txt", tree.parent_path() / "second name", ec);
             return !ec;
         },
         L"b.txt' has 2 names (hard links)"},
        {"not key enough for all the files", false,
         [this] { setHighWaterMark(399 - 100); return true; },
         L"key exhausted: this needs 159.0 KB of key, but this key drive has only 101.0 KB left"},
#ifndef _WIN32
        {"a name that would not decrypt", false,
         [this] { writeBytes(tree / "tab\there.txt", Bytes{'t'}); return true; },
         L"its name contains a control character"},
#endif
        {"a read-only file", false,
         [this] {
             fs::permissions(tree / "sub" / "b.txt", fs::perms::owner_read, fs::perm_options::replace);
             return bites(tree / "sub" / "b.txt");
         },
         L"b.txt' for writing, so it cannot be erased"},
        {"a read-only folder", false,
         [this] {
             fs::permissions(tree / "sub", fs::perms::owner_read | fs::perms::owner_exec,
                             fs::perm_options::replace);
             return bites(tree / "sub");
         },
         L"cannot write into the folder of '"},
        {"two files that decrypt to one name", true,
         [this] {
             // Decrypt cases start from an encrypted tree. twin.dat is a second copy of b.txt's
             // encrypted form in the same folder, so two files would yield sub/b.txt whatever name
             // they carry now.
             encryptTree();
             fs::copy_file(tree / "a.txt (encrypted)", tree / "sub" / "copy.dat");
             fs::copy_file(tree / "sub" / "b.txt (encrypted)", tree / "sub" / "twin.dat");
             return true;
         },
         L"b.txt' would be written by two files of the folder"},
        {"two renamed files that decrypt to one name", true,
         [this] {
             encryptTree();
             // Neither file keeps the "(encrypted)" name, yet both still decrypt to b.txt.
             fs::rename(tree / "sub" / "b.txt (encrypted)", tree / "sub" / "first.dat");
             fs::copy_file(tree / "sub" / "first.dat", tree / "sub" / "second.dat");
             return true;
         },
         L"b.txt' would be written by two files of the folder"},
        {"a plaintext in the way", true,
         [this] {
             encryptTree();
             // A new c.txt beside c.txt (encrypted) means decrypting would overwrite a plaintext.
             writeBytes(tree / "c.txt", Bytes{'n', 'e', 'w'});
             return true;
         },
         L"c.txt' exists already; move it away or rename it first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // TearDown then SetUp gives each case a fresh tree and key state. TearDown runs first so
        // the previous case's permissions are restored before the tree is rebuilt.
        TearDown();
        SetUp();
        if (!c.spoil()) continue;
        const auto before = contents();
        // The refusal must use no key, so the mark after the check must equal this one.
        const uint32_t mark = highWaterMark();
        WalkContext plain = {0};
        const std::wstring folder = tree.wstring();
        const int result = c.decrypting ? checkFolderForDecrypt(folder.c_str(), &plain)
                                        : checkFolderForEncrypt(folder.c_str(), &plain);
        EXPECT_EQ(result, 1);
        EXPECT_NE(lastError().find(c.message), std::wstring::npos) << lastError();
        const std::wstring tail = L"; nothing in '" + folder + L"' was changed";
        // Compares only the message's end. If the message is shorter than tail, the min makes
        // substr start at 0, so the comparison fails instead of throwing.
        EXPECT_EQ(lastError().substr(lastError().size() - std::min(lastError().size(), tail.size())), tail);
        EXPECT_EQ(contents(), before);
        EXPECT_EQ(highWaterMark(), mark);
    }
}

// Check then walk on an encrypted tree: c.txt comes back holding the same bytes it was made from,
// seed 3.
TEST_F(FolderCheckTest, AFolderThatCanBeDoneIsPassed) {
    encryptTree();
    WalkContext plain = {0};
    ASSERT_EQ(checkFolderForDecrypt(tree.wstring().c_str(), &plain), 0) << lastError();
    ASSERT_EQ(walkTree(tree.wstring().c_str(), decryptAction, &plain, nullptr, nullptr), 0) << lastError();
    EXPECT_EQ(readBytes(tree / "c.txt"), randomBytes(50000, 3));
}

}  // namespace
