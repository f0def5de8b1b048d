#pragma once
// What the browse command handlers share: the job's volume sets, the session's messenger and the service that runs
// them, the drive names of the mounted volumes ("drive_<n>\", kept in the service's map of mount points) and the
// mapping of a browse path to the path on this host that it names.
#include "hostagents/zurozira/flr/restore_file_browse_command_handler.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class FLRService;
class MevEngineMessenger;
class RestoreVolumeSet;

class BrowseHandlerBase : public RestoreFileBrowseCommandHandler {
public:
    using VolumeSets = std::vector<std::shared_ptr<RestoreVolumeSet>>;

    // The service (not owned) outlives the handler; so does the messenger (not owned).
    BrowseHandlerBase(const char* name, VolumeSets volumeSets, MevEngineMessenger* messenger, FLRService& service);
    ~BrowseHandlerBase() override;

    std::string getName() const override { return name_; }
    std::unique_ptr<XmlCommand> takeResponse() override;

    // The drive name of a browse path (the text up to its first "\", with the "\"), and the rest after that "\".
    static std::string driveNameOf(const std::string& browsePath);
    static std::string restOf(const std::string& browsePath);
    // Whether the rest of a browse path could name something outside its volume: a ".." element, a drive (any
    // ":") or a leading separator.
    static bool restLeavesVolume(const std::string& rest);

    // The path on this host that a browse path names: the drive's mount point followed by the rest; empty, with an
    // INFO line naming the drive, when the drive is not in the service's map.
    std::string mapToActualPath(const std::string& browsePath) const;

protected:
    // A browse path as a folder of a mounted volume: the mount point and the whole path, both normalised.
    struct VolumePath {
        std::wstring root;
        std::wstring path;
    };
    enum class Mapping { Mapped, UnknownDrive, Refused };
    // Maps a browse path; Refused (logged at INFO with the browse path) when its rest could leave the volume or its
    // mount point is no full path of this host.
    Mapping mapToVolumePath(const std::string& browsePath, VolumePath& mapped) const;
    // 0 when the mapped path is a folder on its volume, links resolved; -1 after a log line otherwise.
    int checkFolder(const std::string& browsePath, const VolumePath& mapped) const;
    // Scans each volume set and gives each affected volume, across the sets in order, the drive name
    // "drive_<n>\" (a name already in the service's map keeps its mount point); mountPoints receives the mount
    // points found. 0; a scan's code; or 1 with the service's error text when no volume is mounted.
    int buildDriveMap(std::vector<std::string>& mountPoints);

    // The drives of the service's map, by their names without the final "\" byte for byte: drive_1, drive_10,
    // drive_11, drive_2 (with it, drive_10\ would come before drive_1\).
    std::vector<std::pair<std::string, std::string>> drivesInOrder() const;

    FLRService& service() const { return service_; }
    MevEngineMessenger* messenger() const { return messenger_; }
    void setResponse(std::unique_ptr<XmlCommand> reply);

private:
    const char* name_;
    VolumeSets volumeSets_;
    MevEngineMessenger* messenger_;
    FLRService& service_;
    std::unique_ptr<XmlCommand> reply_;
};
