#pragma once
// The NFS mount settings of a NAS share, read from its mount properties, and the mount option text built from them.
#include <cstdint>
#include <string>

class NasMountReq;

class NFSMountReq {
public:
    NFSMountReq() = default;
    virtual ~NFSMountReq() = default;
    NFSMountReq(const NFSMountReq&) = default;
    NFSMountReq& operator=(const NFSMountReq&) = default;

    // Starts from the defaults, takes the share from the request and applies its properties in order (a later
    // property of the same name wins). A flag is true exactly for "true"; a number that does not read is 0.
    // True when a value may not go into a mount option text (mount_prop_value.h): the share must be refused, and
    // getRefusedProp names the first such property. False otherwise.
    virtual bool readMountProps(const NasMountReq& request);
    std::string getRefusedProp() const { return refusedProp_; }

    virtual std::string getSharePath() const { return sharePath_; }
    virtual bool getReadOnly() const { return readOnly_; }
    virtual bool getHard() const { return hard_; }
    virtual bool getAttrCache() const { return attrCache_; }
    virtual bool getShareCache() const { return shareCache_; }
    virtual bool getResvPort() const { return resvPort_; }
    virtual bool getLock() const { return lock_; }
    virtual bool getIntr() const { return intr_; }
    virtual bool getCto() const { return cto_; }
    virtual bool getCto2() const { return cto2_; }
    virtual bool getForceDirectIo() const { return forceDirectIo_; }
    virtual bool getSuid() const { return suid_; }
    virtual bool getCio() const { return cio_; }
    virtual bool getBg() const { return bg_; }
    virtual bool getAsync() const { return async_; }
    virtual std::string getServerName() const { return serverName_; }
    virtual std::string getSec() const { return sec_; }
    virtual std::string getProto() const { return proto_; }
    virtual std::string getMountProto() const { return mountProto_; }
    virtual std::string getLocalLock() const { return localLock_; }
    virtual std::string getLookupCache() const { return lookupCache_; }
    virtual std::string getText1() const { return text1_; }
    virtual int64_t getTimeo() const { return timeo_; }
    virtual int64_t getNumber1() const { return number1_; }
    virtual uint64_t getRsize() const { return rsize_; }
    virtual uint64_t getWsize() const { return wsize_; }
    virtual uint64_t getPort() const { return port_; }
    virtual uint64_t getMountPort() const { return mountPort_; }
    virtual uint64_t getVersion() const { return version_; }
    virtual uint64_t getRetrans() const { return retrans_; }
    virtual uint64_t getMinorVersion() const { return minorVersion_; }
    virtual uint64_t getAcRegMin() const { return acRegMin_; }
    virtual uint64_t getAcRegMax() const { return acRegMax_; }
    virtual uint64_t getAcDirMin() const { return acDirMin_; }
    virtual uint64_t getAcDirMax() const { return acDirMax_; }
    virtual std::string getOpaqueOptions() const { return opaqueOptions_; }
    virtual std::string getText2() const { return text2_; }
    virtual std::string getText3() const { return text3_; }
    // The mount option text; "opaqueoptions", when given, replaces it whole (and is logged with its secrets hidden).
    virtual std::string getMountOptionsStr() const;

private:
    void refuse(const std::string& name);

    std::string sharePath_;
    std::string serverName_;
    bool readOnly_ = true;
    bool hard_ = false;
    bool attrCache_ = true;
    bool shareCache_ = true;
    bool resvPort_ = true;
    bool lock_ = false;
    bool intr_ = true;
    bool cto_ = true;
    bool cto2_ = true;
    bool bg_ = false;
    bool cio_ = false;
    bool forceDirectIo_ = false;
    bool suid_ = false;
    bool async_ = true;
    std::string sec_;
    std::string proto_ = "tcp";
    std::string mountProto_ = "tcp";
    std::string localLock_;
    std::string lookupCache_;
    std::string text1_;
    int64_t timeo_ = -1;
    int64_t number1_ = -1;
    uint64_t rsize_ = 0;
    uint64_t wsize_ = 0;
    uint64_t port_ = 0;
    uint64_t mountPort_ = 0;
    uint64_t version_ = 3;
    uint64_t retrans_ = 0;
    uint64_t minorVersion_ = 0;
    uint64_t acRegMin_ = 3;
    uint64_t acRegMax_ = 60;
    uint64_t acDirMin_ = 30;
    uint64_t acDirMax_ = 60;
    std::string opaqueOptions_;
    std::string text2_;
    std::string text3_;
    std::string refusedProp_;
};
