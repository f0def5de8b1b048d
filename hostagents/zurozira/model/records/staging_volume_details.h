/*
 * Holds the settings and results of one staging volume as plain fields behind virtual accessors.
 * Data enters through the setters and leaves through the getters, mostly as copies; the staging
 * disks are the exception, since their list is handed out by reference for editing in place. The
 * fields are not checked against each other, so callers keep related values in agreement. The one
 * order that matters is the uuid before the further names, which are filtered against it.
 */
#pragma once
// Everything the appliance and the agent agree about one staging volume of a backup: names, sizes, staging disks,
// file-system and storage choices, what to do to the volume and the per-job values of the engine.
#include "hostagents/zurozira/jobs/backup/records/staging_disk_details.h"

#include <cstdint>
#include <string>
#include <vector>

// Each setter overwrites just its own field and accepts whatever value it is given. There is no
// locking, so threads that share an object must agree on access themselves.
class StagingVolumeDetails {
public:
    // Starts with empty texts, zero sizes, cleared flags and no disks, except for the two ZFS
    // choices, which start as "off".
    StagingVolumeDetails() = default;
    // Virtual, so that an object of a derived class can be deleted through a pointer to this one.
    virtual ~StagingVolumeDetails() = default;
    // The staging disks are copied one by one; each copy shares its NAS request with the original.
    StagingVolumeDetails(const StagingVolumeDetails&) = default;
    // Replaces the whole disk list as well, so references to single disks taken from the target
    // before the assignment must not be used afterwards.
    StagingVolumeDetails& operator=(const StagingVolumeDetails&) = default;

    // The slot order (set before get in some pairs) is the one the staging volume forwards through.
    virtual std::string getUuid() const { return uuid_; }
    // Call this before addOtherNames. A uuid set later does not remove an equal name that is
    // already in the list.
    virtual void setUuid(const std::string& value) { uuid_ = value; }
    // Comma-separated further names of the volume.
    virtual std::string getOtherNames() const { return otherNames_; }
    // Appends each name that differs from the uuid (ignoring case); duplicates among the others stay.
    virtual void addOtherNames(const std::vector<std::string>& names);
    // The setter comes first in this pair. Virtual calls go by declaration order, so swapping the
    // two would misdirect callers that were built against the present order.
    virtual void setForcedLvm(bool value) { forcedLvm_ = value; }
    virtual bool getForcedLvm() const { return forcedLvm_; }
    virtual std::string getDeviceName() const { return deviceName_; }
    virtual void setDeviceName(const std::string& value) { deviceName_ = value; }
    virtual uint64_t getDataSize() const { return dataSize_; }
    // Independent of the staging size: neither setter adjusts or limits the other value.
    virtual void setDataSize(uint64_t value) { dataSize_ = value; }
    virtual uint64_t getStagingSize() const { return stagingSize_; }
    virtual void setStagingSize(uint64_t value) { stagingSize_ = value; }
    virtual std::string getNasFileChangeLog() const { return nasFileChangeLog_; }
    virtual void setNasFileChangeLog(const std::string& value) { nasFileChangeLog_ = value; }
    virtual std::string getIndexFileList() const { return indexFileList_; }
    virtual void setIndexFileList(const std::string& value) { indexFileList_ = value; }
    virtual std::string getChangeLogFilePath() const { return changeLogFilePath_; }
    virtual void setChangeLogFilePath(const std::string& value) { changeLogFilePath_ = value; }
    // Separate from getZpoolChosen; setting one of the two flags leaves the other as it was.
    virtual bool getZpoolEnabled() const { return zpoolEnabled_; }
    virtual void setZpoolEnabled(bool value) { zpoolEnabled_ = value; }
    virtual std::string getZfsCompression() const { return zfsCompression_; }
    // The text is stored unchecked, and an empty one replaces the default "off" rather than
    // restoring it.
    virtual void setZfsCompression(const std::string& value) { zfsCompression_ = value; }
    virtual std::string getZfsDedup() const { return zfsDedup_; }
    virtual void setZfsDedup(const std::string& value) { zfsDedup_ = value; }
    // Takes the disk by value and moves it in, so the caller's own object stays usable and later
    // changes to it do not reach the list. Growing the list can move its elements, which
    // invalidates references to disks obtained earlier.
    virtual void addStagingDisk(StagingDiskDetails disk) { stagingDisks_.push_back(std::move(disk)); }
    // Gives the list itself, not a copy: changes through the reference change this object, and the
    // reference must not outlive it. As the method is not const, it cannot be called on a const
    // object.
    virtual std::vector<StagingDiskDetails>& getStagingDisks() { return stagingDisks_; }
    virtual void setFilerPath(const std::string& value) { filerPath_ = value; }
    virtual std::string getFilerPath() const { return filerPath_; }
    virtual void setRestartedJob(bool value) { restartedJob_ = value; }
    virtual bool getRestartedJob() const { return restartedJob_; }
    virtual void setFsFlag(bool value) { fsFlag_ = value; }
    virtual bool getFsFlag() const { return fsFlag_; }
    virtual void setZpoolChosen(bool value) { zpoolChosen_ = value; }
    virtual bool getZpoolChosen() const { return zpoolChosen_; }
    virtual void setFullBackup(bool value) { fullBackup_ = value; }
    virtual bool getFullBackup() const { return fullBackup_; }
    virtual void setCopyAcls(bool value) { copyAcls_ = value; }
    virtual bool getCopyAcls() const { return copyAcls_; }
    virtual void setExtraText1(const std::string& value) { extraText1_ = value; }
    virtual std::string getExtraText1() const { return extraText1_; }
    virtual void setExtraText2(const std::string& value) { extraText2_ = value; }
    virtual std::string getExtraText2() const { return extraText2_; }
    // Not derived from the disk list: after two calls of addStagingDisk it is still false unless
    // it is set here.
    virtual void setMultipleDisks(bool value) { multipleDisks_ = value; }
    virtual bool getMultipleDisks() const { return multipleDisks_; }
    virtual void setOracleStaging(bool value) { oracleStaging_ = value; }
    virtual bool getOracleStaging() const { return oracleStaging_; }
    // Does not touch the two compatibility texts, which can be filled in while this flag is false.
    virtual void setAsmEnabled(bool value) { asmEnabled_ = value; }
    virtual bool getAsmEnabled() const { return asmEnabled_; }
    virtual void setExtraFlag1(bool value) { extraFlag1_ = value; }
    virtual bool getExtraFlag1() const { return extraFlag1_; }
    virtual void setExtraFlag2(bool value) { extraFlag2_ = value; }
    virtual bool getExtraFlag2() const { return extraFlag2_; }
    virtual void setGpfs(bool value) { gpfs_ = value; }
    virtual bool getGpfs() const { return gpfs_; }
    // A flag of its own beside the one above; neither implies the other in this class.
    virtual void setGpfsEnabled(bool value) { gpfsEnabled_ = value; }
    virtual bool getGpfsEnabled() const { return gpfsEnabled_; }
    virtual void setNfsStaging(bool value) { nfsStaging_ = value; }
    virtual bool getNfsStaging() const { return nfsStaging_; }
    // This flag and the mkfs and extend flags below do not exclude each other here. Setting one
    // clears none of the others, so a caller that wants a single action must reset the rest.
    virtual void setConvertFs(bool value) { convertFs_ = value; }
    virtual bool getConvertFs() const { return convertFs_; }
    virtual void setMkfs(bool value) { mkfs_ = value; }
    virtual bool getMkfs() const { return mkfs_; }
    virtual void setExtendFs(bool value) { extendFs_ = value; }
    virtual bool getExtendFs() const { return extendFs_; }
    // Zero is also the initial value, so a reader cannot tell a full volume from one whose free
    // space was never set.
    virtual void setFreeSpace(uint64_t value) { freeSpace_ = value; }
    virtual uint64_t getFreeSpace() const { return freeSpace_; }
    virtual void setExtraFlag3(bool value) { extraFlag3_ = value; }
    virtual bool getExtraFlag3() const { return extraFlag3_; }
    // From here on the getter comes first again in most pairs; keep the order as it stands when
    // adding accessors.
    virtual bool getRawBlockDevice() const { return rawBlockDevice_; }
    virtual void setRawBlockDevice(bool value) { rawBlockDevice_ = value; }
    virtual std::string getConsistencyPoint() const { return consistencyPoint_; }
    virtual void setConsistencyPoint(const std::string& value) { consistencyPoint_ = value; }
    virtual std::string getAsmCompatibility() const { return asmCompatibility_; }
    virtual void setAsmCompatibility(const std::string& value) { asmCompatibility_ = value; }
    // The database's compatibility for an ASM staging volume.
    virtual std::string getDatabaseCompatibility() const { return databaseCompatibility_; }
    virtual void setDatabaseCompatibility(const std::string& value) { databaseCompatibility_ = value; }
    virtual std::string getExtraText4() const { return extraText4_; }
    virtual void setExtraText4(const std::string& value) { extraText4_ = value; }
    // Only records the choice; the sizes stored in this object are not compared or changed by it.
    virtual void setEnforceDiskSize(bool value) { enforceDiskSize_ = value; }
    virtual bool getEnforceDiskSize() const { return enforceDiskSize_; }
    virtual std::string getChangeId() const { return changeId_; }
    virtual void setChangeId(const std::string& value) { changeId_ = value; }

private:
    // While this is empty, addOtherNames filters out only empty names.
    std::string uuid_;
    // One joined text, not a list: a name that itself contains a comma cannot be told from two
    // names when it is split again.
    std::string otherNames_;
    std::string deviceName_;
    uint64_t dataSize_ = 0;
    uint64_t stagingSize_ = 0;
    std::string nasFileChangeLog_;
    std::string indexFileList_;
    std::string changeLogFilePath_;
    // "off" rather than empty, so that a reader gets a definite choice even when nobody has set
    // one.
    std::string zfsCompression_ = "off";
    std::string zfsDedup_ = "off";
    std::string filerPath_;
    std::string consistencyPoint_;
    bool restartedJob_ = false;
    // Kept in the order of adding, so the first disk added has index 0.
    std::vector<StagingDiskDetails> stagingDisks_;
    bool fsFlag_ = false;
    bool multipleDisks_ = false;
    bool zpoolEnabled_ = false;
    bool zpoolChosen_ = false;
    bool fullBackup_ = false;
    bool copyAcls_ = false;
    std::string extraText1_;
    std::string extraText2_;
    bool oracleStaging_ = false;
    bool asmEnabled_ = false;
    bool extraFlag1_ = false;
    bool extraFlag2_ = false;
    bool gpfs_ = false;
    bool gpfsEnabled_ = false;
    bool nfsStaging_ = false;
    bool convertFs_ = false;
    bool mkfs_ = false;
    bool extendFs_ = false;
    uint64_t freeSpace_ = 0;
    bool extraFlag3_ = false;
    bool rawBlockDevice_ = false;
    std::string asmCompatibility_;
    std::string databaseCompatibility_;
    std::string extraText4_;
    bool enforceDiskSize_ = false;
    std::string changeId_;
    // Starts false like the other flags; its place at the end has no effect on the order of the
    // virtual methods.
    bool forcedLvm_ = false;
};
