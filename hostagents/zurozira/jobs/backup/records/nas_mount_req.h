#pragma once
// One network share to mount ("nas-share") in place of a LUN, with its mount properties.
#include "hostagents/zurozira/jobs/backup/records/nas_mount_prop.h"

#include <string>
#include <vector>

class XmlCommand;

class NasMountReq {
public:
    NasMountReq() = default;
    virtual ~NasMountReq() = default;
    NasMountReq(const NasMountReq&) = default;
    NasMountReq& operator=(const NasMountReq&) = default;

    // 0 on success; 1 when the element is not a "nas-share" or lacks a required attribute (the job-status log
    // names it). What was read before the failure stays in the record.
    virtual int readXml(const XmlCommand* element);
    // A new "nas-share" element; the caller owns it. Properties come out last first.
    virtual XmlCommand* writeXml() const;

    virtual void setServerName(const std::string& value) { serverName_ = value; }
    virtual void addMountProp(const NasMountProp& prop) { mountProps_.push_back(prop); }
    virtual void setMountProps(const std::vector<NasMountProp>& props) { mountProps_ = props; }
    virtual void setSharePath(const std::string& value) { sharePath_ = value; }
    virtual void setShareType(const std::string& value) { shareType_ = value; }
    virtual void setUserName(const std::string& value) { userName_ = value; }
    // Kept in the form received (protected when the appliance protects it).
    virtual void setPassword(const std::string& value) { password_ = value; }
    virtual void setId(const std::string& value) { id_ = value; }
    virtual void setClientMountPoint(const std::string& value) { clientMountPoint_ = value; }
    virtual std::string getServerName() const { return serverName_; }
    virtual std::vector<NasMountProp> getMountProps() const { return mountProps_; }
    virtual std::string getSharePath() const { return sharePath_; }
    // "nfs" or "cifs".
    virtual std::string getType() const { return shareType_; }
    virtual std::string getUserName() const { return userName_; }
    virtual std::string getPassword() const { return password_; }
    virtual std::string getId() const { return id_; }
    virtual std::string getClientMountPoint() const { return clientMountPoint_; }
    // The address the share is mounted and known by: server:path for "nfs", //server/path for "cifs", else empty.
    virtual std::string getShareSpec() const;

private:
    std::string serverName_;
    std::vector<NasMountProp> mountProps_;
    std::string sharePath_;
    std::string shareType_;
    std::string userName_;
    std::string password_;
    std::string id_;
    std::string clientMountPoint_;
};
