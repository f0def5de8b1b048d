// Drive letters that may be handed to a volume: not used locally, not reserved by a failover-cluster disk that may
// be online on another node, not a remembered network connection and not mapped to a share by any user.
#include "hostagents/platform/network_connections.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/encoding.h"

#include <cctype>

namespace {

constexpr uint32_t kRemoteNameBuffer = 1024;

// The cast matters: a negative char passed to isalpha is undefined behaviour.
bool isLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The letter of "X", "X:" or "X:\" in upper case; 0 for any other text.
char letterOf(const std::string& text)
{
    // One to three characters are accepted and each one present is checked: "d:" gives 'D', while
    // "C:/", "7:" and "C:\dir" give 0.
    if (text.empty() || text.size() > 3 || !isLetter(text[0]))
        return 0;
    if ((text.size() >= 2 && text[1] != ':') || (text.size() == 3 && text[2] != '\\'))
        return 0;
    return upper(text[0]);
}

// GetDriveType wants the trailing backslash, so 'E' becomes "E:\".
std::string driveRoot(char letter)
{
    std::string root = "X:\\";
    root[0] = letter;
    return root;
}

// The form without a backslash, as WNetGetConnection takes it and as the set of mapped drives is
// searched.
std::string driveName(char letter) { return std::string(1, letter) + ":"; }

// Compares the first character of each path alone, so letter must already be in upper case.
bool isClusterReserved(char letter, const std::vector<std::string>& clusterPaths, std::string* path = nullptr)
{
    for (const std::string& partition : clusterPaths) {
        if (!partition.empty() && upper(partition[0]) == letter) {
            if (path)
                *path = partition;
            return true;
        }
    }
    return false;
}

// A remembered connection that is not connected keeps its letter as well.
bool isDisconnectedRemembered(char letter)
{
    char remote[kRemoteNameBuffer];
    uint32_t length = kRemoteNameBuffer;
    // Only the return code counts; the buffer is there because the call needs one, and its text is
    // never read.
    return platform::wnetGetConnectionA(driveName(letter), remote, &length) == platform::ERROR_CONNECTION_UNAVAIL;
}

bool hasNoRoot(char letter)
{
    return platform::getDriveTypeW(toWString(driveRoot(letter))) == platform::DRIVE_NO_ROOT_DIR;
}

} // namespace

// Stops at the first test that finds the letter taken. A true result describes the moment of the
// call; nothing reserves the letter.
bool OsdepVdsManager::isDriveLetterFree(const std::string& text)
{
    char letter = letterOf(text);
    if (!letter) {
        LOG_WARN("isDriveLetterFree - DriveLetter=%s false, invalid format\n", text);
        return false;
    }
    // Bit 0 stands for A and bit 25 for Z, so 'D' tests 1u << 3, which is 0x8.
    if (platform::getLogicalDrives() & (1u << (letter - 'A'))) {
        LOG_WARN("isDriveLetterFree - DriveLetter=%s Unavailable\n", text);
        return false;
    }
    std::vector<std::string> clusterPaths;
    enumerateClusterDiskPartitions(clusterPaths);
    std::string clusterPath;
    if (isClusterReserved(letter, clusterPaths, &clusterPath)) {
        LOG_WARN("isDriveLetterFree - DriveLetter=%s false, found cluster drive %s\n", text, clusterPath);
        return false;
    }
    uint32_t type = platform::getDriveTypeW(toWString(driveRoot(letter)));
    if (type != platform::DRIVE_NO_ROOT_DIR) {
        LOG_WARN("isDriveLetterFree - GetDriveTypeA %s returned %u\n", driveRoot(letter), type);
        return false;
    }
    if (isDisconnectedRemembered(letter) || getAllUsersNetworkDrives().count(driveName(letter))) {
        LOG_WARN("isDriveLetterFree - DriveLetter=%s found mapped drive\n", text);
        return false;
    }
    return true;
}

// The mapped and cluster lists are fetched once, ahead of the loop, and serve for every candidate
// as well as for the closing log lines.
bool OsdepVdsManager::getNextFreeDriveLetter(std::string startLetter, std::string& letter, bool upwards)
{
    std::set<std::string> mapped = getAllUsersNetworkDrives();
    std::vector<std::string> clusterPaths;
    enumerateClusterDiskPartitions(clusterPaths);
    LOG_DEBUG("getNextFreeDriveLetter - startDrive=%s up=%s\n", startLetter, upwards ? "Yes" : "No");
    // Looser than isDriveLetterFree: only the first character is looked at, so "e:\data" starts
    // the search at E.
    if (startLetter.empty() || !isLetter(startLetter[0]))
        return false;

    char start = upper(startLetter[0]);
    uint32_t mask = platform::getLogicalDrives();
    // The start letter is itself a candidate, and the search ends at Z or A without wrapping
    // round. Going upwards from D with D and E in use, F is the first to reach the further tests.
    for (int candidate = start; candidate >= 'A' && candidate <= 'Z'; candidate += upwards ? 1 : -1) {
        char drive = static_cast<char>(candidate);
        if (mask & (1u << (drive - 'A')))
            continue;
        // Overwritten for each candidate that passes the mask, including those the next tests
        // reject, so the text means something only when the method returns true.
        letter = driveRoot(drive);
        if (!isClusterReserved(drive, clusterPaths) && hasNoRoot(drive) && !isDisconnectedRemembered(drive) &&
            !mapped.count(driveName(drive)))
            return true;
    }
    LOG_WARN("getNextFreeDriveLetter - No free drive letter available 0x%x\n", mask);
    for (const std::string& drive : mapped)
        LOG_WARN("getNextFreeDriveLetter - Found Mapped drive %s\n", drive);
    for (const std::string& path : clusterPaths)
        LOG_WARN("getNextFreeDriveLetter - Found Cluster Volume %s\n", path);
    return false;
}
