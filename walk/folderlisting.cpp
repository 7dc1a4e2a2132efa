// A folder's listing as a stream of records: in memory up to a budget shared
// by the listings of the folders being walked together (a folder and the
// folders it is inside), and beyond that in an unnamed scratch file. The
// scratch file is written and read a large chunk at a time: on Windows each
// write to a removable drive goes to the device at once. Nothing of it is
// ever flushed: it is no record, and the system removes it with the run.

#include "walk/folderlisting.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "diag/log.h"
#include "diag/error.h"

namespace {

// About 750 entries with names of 25 characters (a wide character takes
// four bytes on Linux, two on Windows).
std::size_t budget = 128 * 1024;
std::size_t heldTotal = 0;
uint64_t scratchFiles = 0;
constexpr std::size_t kChunkBytes = 64 * 1024;

template <typename T>
void put(std::string* out, T value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T take(const char* data, std::size_t* at) {
    T value;
    std::memcpy(&value, data + *at, sizeof value);
    *at += sizeof value;
    return value;
}

// The fixed part of a record: the name's length, the flags, the kind, the
// entry's size and its identity.
constexpr std::size_t kFixedBytes = 4 + 1 + 1 + 8 * 6 + 4 + 4;

void encode(const plat::DirEntry& entry, std::string* out) {
    put<uint32_t>(out, static_cast<uint32_t>(entry.name.size()));
    put<uint8_t>(out, static_cast<uint8_t>((entry.isDirectory ? 1 : 0) | (entry.isLink ? 2 : 0) |
                                           (entry.isSpecial ? 4 : 0)));
    put<uint8_t>(out, static_cast<uint8_t>(entry.id.kind));
    put<uint64_t>(out, entry.size);
    put<uint64_t>(out, entry.id.volume);
    put<uint64_t>(out, entry.id.index);
    put<int64_t>(out, entry.id.created);
    put<uint64_t>(out, entry.id.size);
    put<int64_t>(out, entry.id.modified);
    put<uint32_t>(out, entry.id.links);
    put<uint32_t>(out, entry.id.mode);
    out->append(reinterpret_cast<const char*>(entry.name.data()), entry.name.size() * sizeof(wchar_t));
}

// The record at *at of data (size bytes), when all of it is there.
bool decode(const std::string& data, std::size_t* at, plat::DirEntry* entry) {
    if (data.size() - *at < kFixedBytes) return false;
    std::size_t p = *at;
    const char* d = data.data();
    const uint32_t length = take<uint32_t>(d, &p);
    if (data.size() - *at < kFixedBytes + std::size_t{length} * sizeof(wchar_t)) return false;
    const uint8_t flags = take<uint8_t>(d, &p);
    entry->isDirectory = (flags & 1) != 0;
    entry->isLink = (flags & 2) != 0;
    entry->isSpecial = (flags & 4) != 0;
    entry->id.kind = static_cast<plat::FileKind>(take<uint8_t>(d, &p));
    entry->size = take<uint64_t>(d, &p);
    entry->id.volume = take<uint64_t>(d, &p);
    entry->id.index = take<uint64_t>(d, &p);
    entry->id.created = take<int64_t>(d, &p);
    entry->id.size = take<uint64_t>(d, &p);
    entry->id.modified = take<int64_t>(d, &p);
    entry->id.links = take<uint32_t>(d, &p);
    entry->id.mode = take<uint32_t>(d, &p);
    entry->name.resize(length);
    if (length) std::memcpy(&entry->name[0], d + p, std::size_t{length} * sizeof(wchar_t));
    *at = p + std::size_t{length} * sizeof(wchar_t);
    return true;
}

}  // namespace

void FolderListing::setMemoryBudget(std::size_t bytes) { budget = bytes; }
std::size_t FolderListing::memoryBudget() { return budget; }
std::size_t FolderListing::bytesHeld() { return heldTotal; }
uint64_t FolderListing::scratchFilesMade() { return scratchFiles; }

FolderListing::FolderListing(std::wstring scratchFolder, std::wstring folder)
    : scratchFolder_(std::move(scratchFolder)), folder_(std::move(folder)) {}

FolderListing::~FolderListing() {
    if (scratch_) std::fclose(scratch_);
    heldTotal -= counted_;
}

void FolderListing::add(const plat::DirEntry& entry) {
    if (scratch_) {
        encode(entry, &chunk_);
        if (chunk_.size() >= kChunkBytes) writeChunk();
        return;
    }
    const std::size_t before = memory_.size();
    encode(entry, &memory_);
    counted_ += memory_.size() - before;
    heldTotal += memory_.size() - before;
    if (heldTotal > budget && !triedScratch_) spill();
}

void FolderListing::spill() {
    triedScratch_ = true;
    scratch_ = plat::createScratchFile(scratchFolder_);
    if (!scratch_) {
        logMessage(L"the listing of '%ls' is kept in memory: no scratch file can be made in '%ls': %ls",
                   folder_.c_str(), scratchFolder_.c_str(), systemErrorText());
        return;
    }
    ++scratchFiles;
    logMessage(L"the listing of '%ls' waits in a scratch file in '%ls'", folder_.c_str(), scratchFolder_.c_str());
    // The chunks are the writes: one system call each.
    std::setvbuf(scratch_, nullptr, _IONBF, 0);
    chunk_ = std::move(memory_);
    memory_ = std::string();
    heldTotal -= counted_;
    counted_ = 0;
    if (writeChunk()) {
        // What the memory held goes with it.
        chunk_ = std::string();
        chunk_.reserve(kChunkBytes + 4096);
    }
}

bool FolderListing::writeChunk() {
    if (chunk_.empty()) return true;
    if (std::fwrite(chunk_.data(), 1, chunk_.size(), scratch_) == chunk_.size() && std::fflush(scratch_) == 0) {
        written_ += chunk_.size();
        chunk_.clear();
        return true;
    }
    logMessage(L"the listing of '%ls' is kept in memory: its scratch file in '%ls' cannot be written: %ls",
               folder_.c_str(), scratchFolder_.c_str(), systemErrorText());
    backToMemory();
    return false;
}

// The scratch file failed: what it holds comes back into memory, and the
// listing stays there.
void FolderListing::backToMemory() {
    std::string all;
    all.resize(static_cast<std::size_t>(written_));
    if (written_ > 0 && (plat::seekFile(scratch_, 0, SEEK_SET) != 0 ||
                         std::fread(&all[0], 1, all.size(), scratch_) != all.size())) {
        failed_ = true;
        readError_ = systemErrorText();
    }
    std::fclose(scratch_);
    scratch_ = nullptr;
    all += chunk_;
    chunk_ = std::string();
    memory_ = std::move(all);
    counted_ = memory_.size();
    heldTotal += counted_;
}

void FolderListing::startReading() {
    reading_ = true;
    position_ = 0;
    if (!scratch_ || !writeChunk() || !scratch_) return;
    chunk_ = std::string();
    if (plat::seekFile(scratch_, 0, SEEK_SET) != 0) {
        failed_ = true;
        readError_ = systemErrorText();
    }
}

// More of the scratch file into chunk_, behind what is still unread there.
bool FolderListing::fill() {
    if (read_ >= written_) return false;
    chunk_.erase(0, position_);
    position_ = 0;
    const std::size_t have = chunk_.size();
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunkBytes, written_ - read_));
    chunk_.resize(have + want);
    if (std::fread(&chunk_[have], 1, want, scratch_) != want) {
        failed_ = true;
        readError_ = systemErrorText();
        return false;
    }
    read_ += want;
    return true;
}

bool FolderListing::next(plat::DirEntry* entry) {
    if (failed_ || !reading_) return false;
    if (!scratch_) return decode(memory_, &position_, entry);
    while (!decode(chunk_, &position_, entry)) {
        if (!fill()) {
            if (!failed_ && position_ != chunk_.size()) {
                failed_ = true;
                readError_ = L"its scratch file ends inside an entry";
            }
            return false;
        }
    }
    return true;
}
