/*
 * Holds one SMB share's mount settings as plain values with read-only accessors. The member
 * initialisers are the defaults: each read first assigns a fresh object over this one, so a
 * property the request leaves out falls back to the value given here and not to that of an earlier
 * read. The option text is computed from the fields on each call, and nothing is cached. Changing
 * an initialiser therefore changes the mount options of shares that do not set that property.
 */
#pragma once
// The SMB mount settings of a NAS share, read from its mount properties, and the mount option text built from them.
#include <cstdint>
#include <string>

// A forward declaration is enough, since the request is only taken by reference here.
class NasMountReq;

class SMBMountReq {
public:
    SMBMountReq() = default;
    virtual ~SMBMountReq() = default;
    SMBMountReq(const SMBMountReq&) = default;
    SMBMountReq& operator=(const SMBMountReq&) = default;

    // As NFSMountReq::readMountProps (true when the share must be refused); also takes the account of the request.
    virtual bool readMountProps(const NasMountReq& request);
    // Empty when the last read refused nothing.
    std::string getRefusedProp() const { return refusedProp_; }
    // The mount option text, each word ending with ","; "opaqueoptions", when given, replaces it whole. It never
    // carries the account, which goes to the mount by itself.
    std::string getMountOptionsStr() const;

    virtual std::string getSharePath() const { return sharePath_; }
    virtual std::string getServerName() const { return serverName_; }
    virtual std::string getSec() const { return sec_; }
    virtual std::string getDirMode() const { return dirMode_; }
    virtual std::string getFileMode() const { return fileMode_; }
    virtual std::string getDomain() const { return domain_; }
    virtual std::string getIp() const { return ip_; }
    virtual std::string getServerNetbiosName() const { return serverNetbiosName_; }
    virtual std::string getIoCharset() const { return ioCharset_; }
    virtual std::string getCache() const { return cache_; }
    virtual int64_t getRsize() const { return rsize_; }
    virtual int64_t getWsize() const { return wsize_; }
    virtual int64_t getUid() const { return uid_; }
    virtual int64_t getGid() const { return gid_; }
    virtual int64_t getPort() const { return port_; }
    virtual int64_t getAcTimeo() const { return acTimeo_; }
    virtual bool getReadOnly() const { return readOnly_; }
    virtual bool getHard() const { return hard_; }
    virtual bool getForceUid() const { return forceUid_; }
    virtual bool getForceGid() const { return forceGid_; }
    virtual bool getGuest() const { return guest_; }
    virtual bool getPerm() const { return perm_; }
    virtual bool getMapChars() const { return mapChars_; }
    virtual bool getNoAcl() const { return noAcl_; }
    virtual bool getCifsAcl() const { return cifsAcl_; }
    virtual bool getIgnoreCase() const { return ignoreCase_; }
    virtual bool getBrl() const { return brl_; }
    virtual bool getServerIno() const { return serverIno_; }
    virtual bool getUnix() const { return unix_; }
    virtual bool getUserXattr() const { return userXattr_; }
    virtual bool getFsc() const { return fsc_; }
    virtual bool getMultiUser() const { return multiUser_; }
    virtual bool getPosixPaths() const { return posixPaths_; }
    virtual std::string getOpaqueOptions() const { return opaqueOptions_; }
    virtual std::string getUserName() const { return userName_; }
    // In the form the request carried it.
    virtual std::string getPassword() const { return password_; }

private:
    // Records the property name unless an earlier one is already held.
    void refuse(const std::string& name);

    std::string sharePath_;
    std::string serverName_;
    std::string sec_;
    std::string dirMode_;
    std::string fileMode_;
    std::string domain_;
    std::string ip_;
    std::string serverNetbiosName_;
    std::string ioCharset_;
    std::string cache_;
    // For the two sizes and the port, 0 means not set and leaves the option out. They are signed
    // so that a negative property value can be recognised and refused.
    int64_t rsize_ = 0;
    int64_t wsize_ = 0;
    // For the ids and the attribute cache time, -1 means not set, which keeps 0 usable as a value.
    int64_t uid_ = -1;
    int64_t gid_ = -1;
    int64_t port_ = 0;
    int64_t acTimeo_ = -1;
    // A share is mounted read-only unless the "ro" property is present and reads as false.
    bool readOnly_ = true;
    bool hard_ = false;
    bool forceUid_ = false;
    bool forceGid_ = false;
    bool guest_ = false;
    bool setUids_ = false;
    bool perm_ = true;
    bool mapChars_ = false;
    bool noAcl_ = false;
    bool cifsAcl_ = false;
    bool ignoreCase_ = false;
    // Adds no word while true; clearing it adds "nobrl".
    bool brl_ = true;
    bool serverIno_ = true;
    // Adds no word while true; clearing it adds "nounix".
    bool unix_ = true;
    bool userXattr_ = false;
    bool fsc_ = false;
    bool multiUser_ = false;
    bool posixPaths_ = true;
    std::string opaqueOptions_;
    std::string userName_;
    // Copied from the request unchanged and left out of the built option text.
    std::string password_;
    // Doubles as the refusal flag: readMountProps returns true exactly when this is not empty.
    std::string refusedProp_;
};
