/*
 * Plays one live volume for a test. Snapshot, mount, export and LUN calls log their line and
 * answer a preset result, and they change nothing else in the fake. The mount points are kept as
 * real state, a current one beside a list, which the mount point setters update.
 */
#pragma once
// A live volume whose answers a test sets; every operation is recorded as "<operation> <uuid>[ <arguments>]".
#include "hostagents/zurozira/model/live_volume.h"
#include "hostagents/zurozira/model/testing/call_log.h"

class FakeLiveVolume : public LiveVolume {
public:
    FakeLiveVolume(CallLogPtr log, const std::string& uuid, const std::string& mountPoint,
                   const std::string& fsType = "NTFS");

    std::string getUuid() const override { return uuid; }
    bool getLunMapFlag() const override { return lunMapFlag; }
    std::string fetchVolumeMetadata() override;
    const FsProp& getFsProp() const override { return fsProp; }
    std::string getMountPoint() const override { return mountPoint; }
    void setMountPoint(const std::string& value) override;
    // Gives out the list itself, so a caller can change it without a line in the log.
    std::vector<std::string>& getMountPoints() override { return mountPoints; }
    void clearMountPoints() override;
    // Appends without a log line and without looking for duplicates, whereas setMountPoint skips a
    // value already in the list.
    void addMountPoint(const std::string& value) override { mountPoints.push_back(value); }
    std::vector<std::string>& getMountDirs() override { return mountDirs; }
    int mountVolume(const std::string& at, const std::string& options, bool unlock, bool keepMountPoint) override;
    int unmountVolume(const std::string& at, bool lock, bool force) override;
    int removeMappedLuns(bool staleDevices, bool mappedLuns) override;
    // "exportVolume <uuid>", "importVolume <uuid>".
    int exportVolume() override;
    int importVolume() override;
    bool getDetailsFlag() override { return logDevice; }
    bool hasDetailsText1() override { return !logDeviceId.empty(); }
    // An exact comparison: a test gets true by giving "__unknown__" as the file system type, while
    // the default "NTFS" gives false.
    bool hasUnknownFsType() override { return fsProp.fsType == "__unknown__"; }
    std::string getUniqueId() override { return uniqueId; }
    std::string getDetailsText1() override { return logDeviceId; }
    // "doSnapshot <uuid> <value> <flag> <option>", "verifySnapshot <uuid>", "deleteSnapshot <uuid>".
    int doSnapshot(int32_t value, bool withDevice, int32_t option) override;
    int verifySnapshot() override;
    int deleteSnapshot() override;

    CallLogPtr log;
    std::string uuid;
    FsProp fsProp;
    std::string mountPoint;
    std::vector<std::string> mountPoints;
    std::vector<std::string> mountDirs;
    std::string metadata;
    // While this is false the fake group's assignMountPoints leaves the volume out, so a test that
    // wants pairs sets it first.
    bool lunMapFlag = false;
    bool logDevice = false;
    std::string uniqueId;
    std::string logDeviceId;
    int mountResult = 0;
    int unmountResult = 0;
    int removeMappedLunsResult = 0;
    int exportResult = 0;
    int importResult = 0;
    int snapshotResult = 0;
    int verifyResult = 0;
    int deleteSnapshotResult = 0;
};
