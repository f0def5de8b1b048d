#pragma once
// A volume's dirty bit and its repair with chkdsk. The staging partition asks about every staging volume it finds;
// the volume syncers ask before a copy.
#include <cstdint>
#include <string>

// Whether the question could be answered: true with `dirty` set to the file system's dirty bit (and the volume's GUID
// path as Windows names it, "\\?\Volume{...}\", when asked for); false with the thread's last error set to the cause.
// The path is a drive root (backslash optional), a mount-point folder or a volume GUID path.
bool IsVolumeDirty(const std::string& path, bool& dirty, std::string* volumeGuidPath);

// Runs "chkdsk.exe /F <volume>" without a command interpreter, ending it after the time-out (minutes; 0: no limit).
// 0 when chkdsk found no errors or repaired them, 1 when it ran to its end and did not repair the volume, 2 when it
// did not run to its end (it did not start, timed out or was stopped, or the path names no volume chkdsk takes).
int32_t runChkdsk(const std::string& path, int32_t timeoutMinutes);
