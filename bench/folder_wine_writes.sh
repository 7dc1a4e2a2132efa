#!/bin/bash
# The Windows build on a dropped folder of many small files: how many write
# calls and flushes it makes on the key drive and on the user's disk, per
# file. On Windows a removable drive is set for quick removal by default,
# so every write to it goes to the device at once: each write counts there
# as well as each flush.
#
#   bench/folder_wine_writes.sh [FILES] [KiB] [FOLDER]
#                                   (defaults: 200 files of 4 KiB, /var/tmp)
#
# Encrypt.exe and Decrypt.exe of the Windows build run under Wine (with
# Xvfb, as the tests run them) and strace counts the system calls Wine
# makes for them: WriteFile becomes write or pwrite64, FlushFileBuffers
# fsync. Wine has no flush of a folder, nor has Windows. The counts are
# what the program asks of the system; the time under Wine says nothing of
# Windows and is not printed. VELKIN_BUILD_DIR names another build folder
# (its windows/ build runs, its native/ key drive tool makes the drive).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
builds=${VELKIN_BUILD_DIR:-$root/build}
build=$builds/native
files=${1:-200}
kib=${2:-4}
base=${3:-/var/tmp}

bench=folder_wine_writes
fail() { echo "$bench: $*" >&2; exit 1; }
[ -x "$build/velkin-keydrive" ] || fail "$build/velkin-keydrive is missing: build the native build first"
program=$builds/windows/velkin.exe
[ -e "$program" ] || fail "$program is missing: build the Windows build first"
command -v strace >/dev/null || fail "strace is missing"

. "$root/tests/wine/wine-env.sh"
work=$(mktemp -d "$base/velkin-wine-writes.XXXXXX")
trap 'rm -rf "$work"; velkin_wine_cleanup' EXIT
cd "$work"

"$build/velkin-keydrive" make drive --size "$((files * (kib + 3) / 1024 + 16))M" >/dev/null 2>&1 \
    || fail "cannot make the key drive"
cp "$program" drive/Encrypt.exe
cp "$program" drive/Decrypt.exe
mkdir original data
for i in $(seq 1 "$files"); do
    head -c "$((kib * 1024))" /dev/urandom > "original/file-$i.bin"
done
cp original/* data/

# The Windows path of a folder here (drive Z: is the root).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# traced COMMAND: runs the drive's COMMAND.exe on the data folder under strace.
traced() {
    strace -f -y -o "$1.trace" -e trace=write,pwrite64,writev,fsync,fdatasync \
        "$VELKIN_WINE" "$(windows_path "$work/drive/$1.exe")" "$(windows_path "$work/data")" \
        >/dev/null 2>&1 || fail "$1 failed under Wine"
}
# count TRACE CALLS FOLDER: the calls of that kind on files under FOLDER.
count() {
    grep -E "^[0-9]+ +($2)\(" "$1" | grep -c "<$3/" || true
}
report() {   # report COMMAND
    awk -v w="$(count "$1.trace" 'write|pwrite64|writev' "$work/drive")" \
        -v f="$(count "$1.trace" 'fsync|fdatasync' "$work/drive")" \
        -v u="$(count "$1.trace" 'fsync|fdatasync' "$work/data")" -v n="$files" -v c="$1" \
        'BEGIN { printf "  %-8s key drive: %5.2f write calls, %5.2f flushes per file;  user'"'"'s disk: %5.2f flushes per file\n", c, w / n, f / n, u / n }'
}

echo "A folder of $files files of $kib KiB, the Windows build under Wine"
traced Encrypt
[ "$(find data -type f -name '* (encrypted)' | wc -l)" -eq "$files" ] && [ "$(find data -type f | wc -l)" -eq "$files" ] \
    || fail "Encrypt did not leave one encrypted file for each file"
report Encrypt
traced Decrypt
for i in $(seq 1 "$files"); do
    cmp -s "original/file-$i.bin" "data/file-$i.bin" || fail "file-$i.bin did not come back"
done
[ "$(find data -type f | wc -l)" -eq "$files" ] || fail "Decrypt left files behind"
report Decrypt
