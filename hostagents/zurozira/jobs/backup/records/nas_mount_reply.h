#pragma once
// The result of one NAS mount ("nas-mount").
#include <string>

class XmlCommand;

class NasMountReply {
public:
    NasMountReply() = default;
    virtual ~NasMountReply() = default;
    NasMountReply(const NasMountReply&) = default;
    NasMountReply& operator=(const NasMountReply&) = default;

    // The "nas-mount" element as a document; the share type is not part of it.
    virtual std::string writeXml() const;
    // 0 for a "nas-mount" element (missing attributes read as empty), 1 otherwise.
    virtual int readXml(const XmlCommand* element);

    virtual std::string getServerName() const { return serverName_; }
    virtual std::string getSharePath() const { return sharePath_; }
    virtual std::string getId() const { return id_; }
    virtual std::string getMountPoint() const { return mountPoint_; }
    virtual std::string getShareType() const { return shareType_; }
    virtual void setServerName(const std::string& value) { serverName_ = value; }
    virtual void setSharePath(const std::string& value) { sharePath_ = value; }
    virtual void setId(const std::string& value) { id_ = value; }
    virtual void setMountPoint(const std::string& value) { mountPoint_ = value; }
    virtual void setShareType(const std::string& value) { shareType_ = value; }

private:
    std::string serverName_;
    std::string sharePath_;
    std::string id_;
    std::string mountPoint_;
    std::string shareType_;
};
