// The volume map of a mounted virtual machine image: which mounted volume holds each volume that the catalog scan
// of the same job found, told by their disk and partition details.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/volume_descriptor.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/flr_service.h"
#include "hostagents/zurozira/session/session_context.h"

#include <cstdio>
#include <vector>

namespace {

constexpr const char* kVmMap = "FLRService::getBackupToMountedMapForVMImage";
// Seven characters long; the 7 in the compare and the search below has to change with it.
constexpr const char* kVolumeLine = "VOLUME:";

// The volumes of the report's "VOLUME:" lines, in file order; a line whose text cannot be read is logged and left
// out.
std::vector<VolumeDescriptor> reportedVolumes(FILE* report)
{
    std::vector<VolumeDescriptor> volumes;
    std::string line;
    int c = 0;
    // The end of the file is handled like a line feed, so a last line without one is still read.
    do {
        c = std::fgetc(report);
        if (c != EOF && c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        if (line.compare(0, 7, kVolumeLine) == 0) {
            // The file is opened in binary mode, so a carriage return may end the line and is
            // trimmed with the blanks. For "VOLUME:  abc" and a carriage return, first is 9 and
            // last is 11, which gives the three characters "abc". With nothing after the colon
            // first is npos and the text is empty.
            const size_t first = line.find_first_not_of(" \t\r\n", 7);
            const size_t last = line.find_last_not_of(" \t\r\n");
            const std::string text = first == std::string::npos ? "" : line.substr(first, last - first + 1);
            VolumeDescriptor volume;
            std::string error;
            if (volume.parse(text, error))
                volumes.push_back(volume);
            else
                LOG_WARN("%s: Volume line [%s] cannot be read: %s", kVmMap, text, error);
        }
        line.clear();
    } while (c != EOF);
    return volumes;
}

} // namespace

bool FLRService::getBackupToMountedMapForVMImage(std::map<std::string, std::string>& map)
{
    // Cleared first, so every return of false leaves an empty map.
    map.clear();
    const std::string job = getSession() != nullptr ? getSession()->getJobName() : std::string();
    // The job's name comes from the appliance and becomes a folder: it must name one folder inside tmpdata.
    if (!isPlainName(job)) {
        LOG_WARN("%s: Job name [%s] cannot name a folder; no volume report is read", kVmMap, job);
        return false;
    }
    const std::string folder = InstallationPaths::instance()->tmpDataPath(job);
    FILE* report = platform::openFileStream(folder + "\\scanfs.txt", "rb");
    if (report == nullptr) {
        LOG_WARN("%s: scanfs.txt not found in %s: %s", kVmMap, folder, SystemError());
        return false;
    }
    const std::vector<VolumeDescriptor> backedUp = reportedVolumes(report);
    std::fclose(report);

    std::vector<VolumeDescriptor> mounted;
    for (const std::string& mountPoint : mountedMountPoints_) {
        VolumeDescriptor volume;
        // A mount point whose details cannot be read is left out of the candidates; it does not
        // end the matching.
        if (!getVolumeId(platform::fromUtf8(mountPoint), &volume))
            continue;
        // The descriptor is renamed to the mount point because this name becomes the value in the
        // map.
        volume.volume = mountPoint;
        mounted.push_back(volume);
    }

    for (const VolumeDescriptor& volume : backedUp) {
        // Points into mounted, which must not grow or shrink from here on.
        const VolumeDescriptor* match = nullptr;
        // The stricter pass goes over all candidates before the looser one starts. If mounted
        // volumes A and B both match by layout but only B has the same disk id, B is chosen
        // although A comes first.
        for (const VolumeDescriptor& candidate : mounted) {
            if (candidate.diskId == volume.diskId && candidate.matches(volume)) {
                match = &candidate;
                LOG_INFO("%s: Backup volume %s is mounted volume %s based on all disk information matching", kVmMap,
                         volume.volume, candidate.volume);
                break;
            }
        }
        // Runs only when no disk id agreed, and stops at the first candidate that matches without
        // it. Candidates are not used up, so one mounted volume can stand for several backed-up
        // ones.
        for (size_t i = 0; match == nullptr && i < mounted.size(); ++i) {
            if (mounted[i].matches(volume)) {
                match = &mounted[i];
                LOG_INFO("%s: Backup volume %s is mounted volume %s based on everything except the disk signature "
                         "matching",
                         kVmMap, volume.volume, mounted[i].volume);
            }
        }
        if (match == nullptr) {
            LOG_WARN("%s: No mounted volume match was found for %s [%s]", kVmMap, volume.volume, volume.toString());
            // An unmatched volume is just absent from the map; the others are still matched.
            continue;
        }
        map[volume.volume] = match->volume;
    }
    // True means that the report was read, not that each volume found its match; the map can be
    // empty here too.
    return true;
}
