// One folder's listing, read whole before any of its entries is acted on,
// so that the files the actions write and rename into the folder are never
// taken for its entries, and held in bounded memory whatever the folder's
// size: in memory while the listings being walked together are small, and
// beyond that in a scratch file (on the key drive, in its TEMP folder),
// which the system removes when the listing is done or the run ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

class FolderListing {
public:
    // scratchFolder: where the listing goes once memory is not enough for
    // it; folder: the folder listed, for the log.
    FolderListing(std::wstring scratchFolder, std::wstring folder);
    ~FolderListing();
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    // Adds an entry while the folder is being listed. A scratch file that
    // cannot be made or written (a full or read-only key drive) is no
    // failure: the listing then stays in memory, and the log says so.
    void add(const plat::DirEntry& entry);
    // After the last add: from here on, next hands out the entries in the
    // order they were added.
    void startReading();
    // The next entry; false at the end, or when the scratch file could not
    // be read back (then failed() is true and readError() says why).
    bool next(plat::DirEntry* entry);
    bool failed() const { return failed_; }
    const std::wstring& readError() const { return readError_; }
    // Whether the listing went to a scratch file (for tests and the log).
    bool spilled() const { return scratch_ != nullptr; }

    // The bytes of listings all kept in memory together before one more
    // goes to a scratch file.
    static void setMemoryBudget(std::size_t bytes);
    static std::size_t memoryBudget();
    // What all listings hold in memory now.
    static std::size_t bytesHeld();
    // How many scratch files the listings of this process have made.
    static uint64_t scratchFilesMade();

private:
    void spill();
    void backToMemory();
    bool writeChunk();
    bool fill();

    std::wstring scratchFolder_;
    std::wstring folder_;
    std::string memory_;       // the records, while in memory
    std::size_t counted_ = 0;  // what of memory_ is counted in the shared budget
    FILE* scratch_ = nullptr;
    std::string chunk_;        // records on their way to or from the scratch file
    uint64_t written_ = 0;     // bytes in the scratch file
    uint64_t read_ = 0;        // bytes read back from it
    std::size_t position_ = 0; // in memory_ or chunk_, while reading
    bool triedScratch_ = false;
    bool reading_ = false;
    bool failed_ = false;
    std::wstring readError_;
};
