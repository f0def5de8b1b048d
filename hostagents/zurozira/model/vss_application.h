#pragma once
// An application found through a VSS writer (a SQL Server or Exchange database, a Hyper-V virtual machine, a
// file-system writer's component): on top of the application its version and log mode, the point-in-time range
// of a log backup, why it cannot be protected, and for Hyper-V the machine it stands for, loaded on first use.
// Held by shared pointer.
#include "hostagents/zurozira/model/application.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class VssApplication : public Application {
public:
    struct VssApplicationDetails {
        std::string version;
        std::string logMode;
    };

    VssApplication() = default;
    VssApplication(const std::string& name, const std::string& displayName, const std::string& type,
                   const std::string& friendlyType, const std::string& path, const std::string& fullPath);

    bool isProtectable() const override { return protectableFlag_; }
    // The application's element with "version" and "logmode" from the details and, for a log backup, its range
    // as the first child "LogSequences". 0; the base's failure as it came; 1 when the base text cannot be read.
    int saveAsXml(std::string& out) override;
    // Reads the attributes, the details and the logical components of an "application" element. 0; -22 for
    // another element (nothing changed); -1 when no component could be read, unless the type is "FileSystem".
    int loadFromMetadata(const std::string& text) override;
    // The machine, asked of the Hyper-V management service until it is found; may be empty.
    std::shared_ptr<VirtualMachine> getVMDetails() override;
    bool isHypervWriter() override;
    // The loaded machine's disks (none when it cannot be loaded).
    void getVirtualDisks(VirtualDiskList& out, int flag) override;

    virtual void setProtectable(bool value) { protectableFlag_ = value; }
    // Bytes of the machine's disk files that lie on the volume, only boot disks when bootDisksOnly is "yes" in
    // any case; 0 for an empty volume or an application that is no Hyper-V machine.
    virtual uint64_t computeHypervVmSize(const std::string& volume, const std::string& bootDisksOnly);
    virtual void setLogRange(uint64_t begin, uint64_t end);
    virtual void getLogRange(uint64_t& begin, uint64_t& end) const;
    virtual void setDetails(const std::shared_ptr<VssApplicationDetails>& details) { details_ = details; }
    virtual std::shared_ptr<VssApplicationDetails> getDetails() const { return details_; }
    virtual void addUnprotectableReason(const std::string& text) { unprotectableReason_ += text; }
    virtual std::string getUnprotectableReason() const { return unprotectableReason_; }
    virtual void setMounted(bool value) { mounted_ = value; }
    virtual bool isMounted() const { return mounted_; }
    virtual void setFiles(const std::vector<std::string>& files) { files_ = files; }
    virtual std::vector<std::string> getFiles() const { return files_; }
    virtual void setText3(const std::string& value) { text3_ = value; }
    virtual std::string getText3() const { return text3_; }

    // A database made by a mount from a backup image: the backed-up database it came from, whether the mount
    // paired it with a backed-up database (set on both; the requestor matches components by it), the name it
    // is to carry, and its files' final paths in the order of the backed-up files.
    virtual void setOriginalName(const std::string& value) { originalName_ = value; }
    virtual std::string getOriginalName() const { return originalName_; }
    virtual void setRestoreMapped(bool value) { restoreMapped_ = value; }
    virtual bool getRestoreMapped() const { return restoreMapped_; }
    virtual void setTargetDatabaseName(const std::string& value) { targetDatabaseName_ = value; }
    virtual std::string getTargetDatabaseName() const { return targetDatabaseName_; }
    virtual void setTargetFileList(const std::vector<std::string>& files) { targetFileList_ = files; }
    virtual std::vector<std::string> getTargetFileList() const { return targetFileList_; }

    // Whether the machine is a Hyper-V replica; false without asking once the machine is loaded (a loaded
    // machine was found as a primary).
    bool isReplicaVM();

private:
    uint64_t beginPIT_ = 0;
    uint64_t endPIT_ = 0;
    std::shared_ptr<VirtualMachine> vmDetails_;
    std::shared_ptr<VssApplicationDetails> details_;
    bool protectableFlag_ = true;
    bool mounted_ = false;
    std::vector<std::string> files_;
    std::string text3_;
    std::string unprotectableReason_;
    std::string originalName_;
    bool restoreMapped_ = false;
    std::string targetDatabaseName_;
    std::vector<std::string> targetFileList_;
};
