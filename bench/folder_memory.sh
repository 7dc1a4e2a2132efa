#!/bin/bash
# Peak memory of the encrypt and decrypt commands of the real program on
# dropped folders of ever more small files, and on one file for comparison:
#
#   bench/folder_memory.sh [COUNTS] [FOLDER]
#                          (defaults: "1000 10000 30000" files of 100 bytes,
#                           with names of 26 characters, in /var/tmp)
#
# Each folder is flat: one listing as large as the folder, the hardest case
# for memory. Printed per folder: the seconds and peak resident memory
# (KiB, from /usr/bin/time) of Encrypt and of Decrypt, and whether every
# file came back. The key drive lies beside the folder; no flush is slowed.
# VELKIN_BUILD_DIR names another build folder (its native/ build is used).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELKIN_BUILD_DIR:-$root/build}/native
counts=${1:-"1000 10000 30000"}
base=${2:-/var/tmp}

bench=folder_memory
. "$root/bench/toolchain.sh"
need_programs velkin velkin-keydrive
command -v python3 >/dev/null || fail "python3 is missing"
command -v /usr/bin/time >/dev/null || fail "/usr/bin/time is missing"
work_folder "$base" velkin-folder-memory

largest_count=0
for n in $counts; do [ "$n" -gt "$largest_count" ] && largest_count=$n; done
# A small file takes its header block and up to a few more.
"$build/velkin-keydrive" make drive --size "$(( largest_count * 6 / 1024 + 16 ))M" >/dev/null 2>&1 \
    || fail "cannot make the key drive"

make_folder() {   # make_folder N
    rm -rf data
    python3 - "$1" <<'EOF'
import os, sys
os.mkdir("data")
for i in range(int(sys.argv[1])):
    with open("data/document-number-%06d.txt" % i, "wb") as f:
        f.write(b"%099d\n" % i)
EOF
}

all_back() {   # all_back N
    python3 - "$1" <<'EOF'
import os, sys
n = int(sys.argv[1])
names = sorted(os.listdir("data"))
ok = len(names) == n and all(
    open("data/document-number-%06d.txt" % i, "rb").read() == b"%099d\n" % i for i in range(n))
print("yes" if ok else "NO")
EOF
}

echo "Peak memory of the commands on a flat folder of N files of 100 bytes"
echo "      files   Encrypt s   KiB      Decrypt s   KiB      every file back"
for n in 1 $counts; do
    make_folder "$n"
    timed "$work/drive/Encrypt" "$work/data"
    enc_s=$seconds enc_k=$peak
    timed "$work/drive/Decrypt" "$work/data"
    dec_s=$seconds dec_k=$peak
    printf '  %9d   %9.2f   %-7d  %9.2f   %-7d  %s\n' "$n" "$enc_s" "$enc_k" "$dec_s" "$dec_k" "$(all_back "$n")"
    # A fresh drive for the next folder, so that its key is not exhausted.
    rm -rf drive
    "$build/velkin-keydrive" make drive --size "$(( largest_count * 6 / 1024 + 16 ))M" >/dev/null 2>&1 \
        || fail "cannot make the key drive"
done
