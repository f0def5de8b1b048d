#!/usr/bin/env bash
# Fills an empty NTFS volume mounted through ntfs-3g (with user_xattr) with the tree the MFT scanner's tests list:
# nested folders, a file with two hard links, a long name given a DOS name, a file with so many links and streams
# that its attributes spill into an attribute list, a folder symbolic link made from its reparse data (ntfs-3g's
# own symbolic links are Interix files, which NTFS tools list as files), named streams and a 10 GiB sparse file.
set -euo pipefail
cd "$1"
mkdir -p 'a/b/c' 'empty folder' 'deep/x1/x2/x3/x4'
printf 'one' >'a/b/c/file1.txt'
printf 'two two' >'a/file2'
ln 'a/file2' 'hard link'
printf 'long' >'A Long File Name.txt'
setfattr -n system.ntfs_dos_name -v 'ALONGF~1.TXT' 'A Long File Name.txt'
head -c 5000 /dev/zero | tr '\0' 'n' >'nonresident.bin'
printf 'leaf' >'deep/x1/x2/x3/x4/leaf'
printf 'Grüße' >'a/b/Ünïcödé ✓.txt'
# Named streams: the file's size stays that of its unnamed data.
printf 'streams' >'streams.txt'
setfattr -n user.first -v 'first stream' 'streams.txt'
setfattr -n user.second -v 'second stream' 'streams.txt'
# Links and streams enough to move attributes into extension records behind an attribute list.
mkdir 'many'
printf 'spill' >'many/spilled'
for i in $(seq 1 12); do
  ln 'many/spilled' "many/link $i with a name long enough to fill the file record quickly"
done
for i in $(seq 1 6); do
  setfattr -n "user.stream$i" -v "$(head -c 200 /dev/zero | tr '\0' 's')" 'many/spilled'
done
# A folder symbolic link to "a", relative: tag 0xA000000C, substitute and print names "a", flag 1.
mkdir 'folder link'
setfattr -n system.ntfs_reparse_data -v 0x0c0000a01000000000000200020002000100000061006100 'folder link'
truncate -s 10G 'sparse.bin'
