// A folder's listing in bounded memory: what goes in comes out whole and in
// order, whether it stayed in memory or went to a scratch file, and a
// scratch file that cannot be made or written costs nothing but memory.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/tempfolder.h"
#include "walk/folderlisting.h"

namespace fs = std::filesystem;

namespace {

plat::DirEntry entryNumber(uint32_t i) {
    plat::DirEntry e;
    // Names of every length up to the longest a file system allows, some
    // beyond the first plane of Unicode.
    e.name = L"entry-" + std::to_wstring(i) + std::wstring(i % 250, L"x\u00e9\u4e2d"[i % 3]);
    if (i % 7 == 0) e.name += L"\U0001F600";
    e.isDirectory = i % 5 == 0;
    e.isLink = i % 11 == 0;
    e.isSpecial = i % 13 == 0;
    e.size = uint64_t{i} * 977;
    e.id.volume = 0x1234567890abcdefull + i;
    e.id.index = uint64_t{i} << 33;
    e.id.created = -static_cast<int64_t>(i);
    e.id.size = e.size;
    e.id.modified = int64_t{i} * 1000003;
    e.id.links = 1 + i % 3;
    e.id.mode = 0600 + i % 8;
    e.id.kind = static_cast<plat::FileKind>(i % 4);
    return e;
}

void expectSame(const plat::DirEntry& got, const plat::DirEntry& want) {
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.isDirectory, want.isDirectory);
    EXPECT_EQ(got.isLink, want.isLink);
    EXPECT_EQ(got.isSpecial, want.isSpecial);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.id.volume, want.id.volume);
    EXPECT_EQ(got.id.index, want.id.index);
    EXPECT_EQ(got.id.created, want.id.created);
    EXPECT_EQ(got.id.size, want.id.size);
    EXPECT_EQ(got.id.modified, want.id.modified);
    EXPECT_EQ(got.id.links, want.id.links);
    EXPECT_EQ(got.id.mode, want.id.mode);
    EXPECT_EQ(got.id.kind, want.id.kind);
}

// Reads the whole listing back; the count of entries that matched.
uint32_t readBack(FolderListing* listing, uint32_t count) {
    listing->startReading();
    plat::DirEntry got;
    uint32_t i = 0;
    while (listing->next(&got)) {
        if (i >= count) return i + 1;
        expectSame(got, entryNumber(i));
        if (::testing::Test::HasFailure()) return i;
        ++i;
    }
    EXPECT_FALSE(listing->failed()) << std::string(listing->readError().begin(), listing->readError().end());
    return i;
}

class FolderListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = testsupport::makeTempFolder("velkin-listing");
        savedBudget_ = FolderListing::memoryBudget();
    }
    void TearDown() override {
        FolderListing::setMemoryBudget(savedBudget_);
        EXPECT_EQ(FolderListing::bytesHeld(), 0u) << "every listing gives back its memory";
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    bool folderEmpty() const { return fs::is_empty(folder_); }

    fs::path folder_;
    std::size_t savedBudget_ = 0;
};

TEST_F(FolderListingTest, EntriesComeBackWholeAndInOrder) {
    struct Case {
        const char* what;
        std::size_t budget;
        uint32_t count;
        bool spills;
    };
    const Case cases[] = {
        {"an empty folder", 1 << 20, 0, false},
        {"a small folder, in memory", 1 << 20, 300, false},
        {"beyond the budget at the first entry", 0, 1, true},
        {"many chunks of the scratch file", 4096, 3000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FolderListing::setMemoryBudget(c.budget);
        const uint64_t madeBefore = FolderListing::scratchFilesMade();
        FolderListing listing(folder_.wstring(), L"listed");
        for (uint32_t i = 0; i < c.count; ++i) listing.add(entryNumber(i));
        EXPECT_EQ(listing.spilled(), c.spills);
        EXPECT_EQ(FolderListing::scratchFilesMade() - madeBefore, c.spills ? 1u : 0u);
        if (c.spills) {
            EXPECT_LE(FolderListing::bytesHeld(), c.budget);
        }
#ifndef _WIN32
        // The scratch file has no name, not even while it is in use.
        EXPECT_TRUE(folderEmpty());
#endif
        EXPECT_EQ(readBack(&listing, c.count), c.count);
    }
    EXPECT_TRUE(folderEmpty()) << "a scratch file is gone with its listing";
}

// A listing inside another one's walk shares the budget: once the outer
// one holds it, the inner one goes to a scratch file; both read back whole.
TEST_F(FolderListingTest, NestedListingsShareTheBudget) {
    FolderListing::setMemoryBudget(64 * 1024);
    FolderListing outer(folder_.wstring(), L"outer");
    uint32_t outerCount = 0;
    while (FolderListing::bytesHeld() < 60 * 1024) outer.add(entryNumber(outerCount++));
    EXPECT_FALSE(outer.spilled());
    outer.startReading();
    FolderListing inner(folder_.wstring(), L"inner");
    for (uint32_t i = 0; i < 200; ++i) inner.add(entryNumber(i));
    EXPECT_TRUE(inner.spilled());
    EXPECT_FALSE(outer.spilled());
    EXPECT_EQ(readBack(&inner, 200), 200u);
    EXPECT_EQ(readBack(&outer, outerCount), outerCount);
}

// No scratch file can be made (the key drive's TEMP folder is missing, the
// drive is read-only or full): the listing stays in memory and is whole.
TEST_F(FolderListingTest, WithoutAScratchFileTheListingStaysInMemory) {
    FolderListing::setMemoryBudget(1024);
    FolderListing listing((folder_ / "missing").wstring(), L"listed");
    for (uint32_t i = 0; i < 500; ++i) listing.add(entryNumber(i));
    EXPECT_FALSE(listing.spilled());
    EXPECT_GT(FolderListing::bytesHeld(), 1024u);
    EXPECT_EQ(readBack(&listing, 500), 500u);
}

#ifndef _WIN32
// The scratch file stops taking writes part-way (a key drive that fills
// up): what it holds comes back into memory and the listing goes on there.
TEST_F(FolderListingTest, AScratchFileThatFillsUpGivesItsEntriesBack) {
    FolderListing::setMemoryBudget(0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 200 * 1024;   // three chunks and part of a fourth
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    {
        FolderListing listing(folder_.wstring(), L"listed");
        for (uint32_t i = 0; i < 3000; ++i) listing.add(entryNumber(i));
        EXPECT_FALSE(listing.spilled()) << "the listing went back to memory";
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(readBack(&listing, 3000), 3000u);
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
}
#endif

}  // namespace
