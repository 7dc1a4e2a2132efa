// Checking a dropped folder as a whole, through a walk with checking
// actions that change nothing.

#include "walk/foldercheck.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "codec/decrypt.h"
#include "codec/encrypt.h"
#include "codec/expunge.h"
#include "codec/format.h"
#include "diag/error.h"
#include "drive/util.h"
#include "key/key.h"
#include "platform/platform.h"

namespace {

// What the files of one walk need together. What it keeps does not grow
// with the folder: a folder of any size is checked in bounded memory.
struct Needs {
    bool reachedFiles = false;   // the walk got past the dropped folder itself
    uint64_t keyBlocks = 0;
    uint64_t largest = 0;   // the largest single output
    uint64_t growth = 0;    // what the outputs add to the volume over their sources
    // The outputs of encrypted files that were renamed (see checkDistinct),
    // by a 64-bit digest of their paths.
    std::unordered_set<uint64_t> renamedOutputs;
    std::wstring writableFolder;   // the folder found writable last
};
Needs needs;

// Files are renamed and created in their folder. A folder's files come one
// after another in the walk, so the last folder found writable is not
// asked again.
int checkFolderWritable(const wchar_t* path) {
    const wchar_t* folder = directoryOf(path);
    if (!folder) return 1;
    const std::wstring name = folder;
    if (!needs.writableFolder.empty() && needs.writableFolder == name) return 0;
    if (!plat::folderWritable(name.empty() ? L"." : name)) {
        reportError(L"cannot write into the folder of '%ls': %ls", path, systemErrorText());
        return 1;
    }
    needs.writableFolder = name.empty() ? L"." : name;
    return 0;
}

uint64_t pathDigest(const std::wstring& path) {
    uint64_t h = 14695981039346656037ull;   // FNV-1a
    for (wchar_t c : path) {
        h ^= static_cast<uint64_t>(static_cast<uint32_t>(c));
        h *= 1099511628211ull;
    }
    return h;
}

int reportTwoWriters(const wchar_t* path, const std::wstring& output) {
    reportError(L"'%ls' would be written by two files of the folder, '%ls' among them", output.c_str(),
                path);
    return 1;
}

// Two encrypted files of the walk must not write the same plaintext. A
// plaintext is written beside its encrypted file, under the name stored in
// it. An encrypted file that kept its name ("notes.txt (encrypted)" holding
// "notes.txt") writes a name no other such file writes; only a renamed one
// can meet another's. So the renamed ones are remembered, and each is
// compared with the others and with the one file that could write the same
// name under its own.
int checkDistinct(const wchar_t* path, const std::wstring& output) {
    const wchar_t* folder = directoryOf(path);
    if (!folder) return 1;
    const std::wstring here = folder;
    if (output.size() > here.size() && output.compare(0, here.size(), here) == 0 &&
        std::wstring(path) == output + codec::kEncryptedSuffix)
        return 0;
    if (!needs.renamedOutputs.insert(pathDigest(output)).second) return reportTwoWriters(path, output);
    const std::wstring keptName = output + codec::kEncryptedSuffix;
    plat::FileInfo info;
    int32_t isEncrypted = 0, isArchive = 0;
    std::wstring stored;
    if (plat::fileInfo(keptName, &info) && !info.isDirectory && !info.isLink && !info.isSpecial &&
        !plat::sameFile(keptName, path) && probeFile(keptName.c_str(), &isEncrypted, &isArchive) == 0 &&
        isEncrypted && readStoredName(keptName.c_str(), &stored) == 0 && here + stored == output)
        return reportTwoWriters(path, output);
    return 0;
}

int checkEncryptAction(WalkContext* /*context*/, const wchar_t* path, int kind) {
    needs.reachedFiles = true;
    if (kind != 0) return 0;
    int32_t isEncrypted = 0, isArchive = 0;
    if (probeFile(path, &isEncrypted, &isArchive) != 0) return 1;
    if (isEncrypted) return 0;
    if (checkExpungeable(path) != 0) return 1;
    if (!finishedEncryptionOf(path).empty()) return checkFolderWritable(path);
    const wchar_t* folder = directoryOf(path);
    if (!folder) return 1;
    EncryptionNeeds file;
    if (checkEncryption(folder, path, nullptr, &file, walkedFile()) != 0) return 1;
    // An encrypted file is written beside its plaintext under the
    // plaintext's name with the suffix: two files of a folder never write
    // the same one.
    if (checkFolderWritable(path) != 0) return 1;
    needs.keyBlocks += file.keyBlocks;
    needs.largest = std::max(needs.largest, file.largestSize);
    needs.growth += file.largestSize - file.plainLength;
    return 0;
}

int checkDecryptAction(WalkContext* /*context*/, const wchar_t* path, int kind) {
    needs.reachedFiles = true;
    if (kind != 0) return 0;
    int32_t isEncrypted = 0, isArchive = 0;
    if (probeFile(path, &isEncrypted, &isArchive) != 0) return 1;
    if (!isEncrypted) return 0;
    const wchar_t* folder = directoryOf(path);
    if (!folder) return 1;
    DecryptionNeeds file;
    const std::wstring finished = finishedDecryptionOf(path);
    if (!finished.empty()) {
        file.output = finished;
    } else if (checkDecryption(path, folder, &file) != 0) {
        return 1;
    }
    // The encrypted file is erased afterwards, or (started from the
    // workspace file manager) replaced by its plaintext.
    if (!environmentHas(L"VKLIB_OPENER") && !file.replacesSource && checkExpungeable(path) != 0)
        return 1;
    if (checkDistinct(path, file.output) != 0 || checkFolderWritable(path) != 0) return 1;
    // Each plaintext is shorter than its encrypted file, which goes once
    // the plaintext is written: the largest one is what must fit.
    needs.largest = std::max(needs.largest, file.plainLength);
    return 0;
}

int checkRoomFor(const wchar_t* path, uint64_t need) {
    uint64_t freeBytes = 0;
    bool isFat = false;
    if (!plat::volumeSpace(path, &freeBytes, &isFat) || need <= freeBytes) return 0;
    reportError(L"%llu bytes are required on the volume of '%ls' but only %llu bytes are free",
                static_cast<unsigned long long>(need), path, static_cast<unsigned long long>(freeBytes));
    return 1;
}

// Runs the checking walk; on a problem, says that nothing was changed.
int checkFolder(const wchar_t* path, WalkAction check, WalkContext* context, bool encrypting,
                uint64_t extraKeyBlocks) {
    needs = Needs();
    int failed = walkTree(path, check, context, nullptr, nullptr);
    // A folder refused as a whole (missing, a link, the key drive's own)
    // keeps the walk's own message.
    if (failed && !needs.reachedFiles) return 1;
    needs.keyBlocks += extraKeyBlocks;
    if (!failed && encrypting && needs.keyBlocks > 0)
        failed = openKeyStore() != 0 || checkKeyAvailable(needs.keyBlocks) != 0;
    if (!failed) failed = checkRoomFor(path, encrypting ? needs.largest + needs.growth : needs.largest);
    if (failed) {
        const std::wstring problem = lastErrorText;
        reportError(L"%ls; nothing in '%ls' was changed", problem.c_str(), path);
    }
    needs = Needs();
    return failed ? 1 : 0;
}

}  // namespace

int checkFolderForEncrypt(const wchar_t* path, WalkContext* context, uint64_t extraKeyBlocks) {
    return checkFolder(path, checkEncryptAction, context, true, extraKeyBlocks);
}

int checkFolderForDecrypt(const wchar_t* path, WalkContext* context) {
    return checkFolder(path, checkDecryptAction, context, false, 0);
}
