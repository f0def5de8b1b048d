#pragma once
// The reader of the old XML configuration file "zor.xml" of earlier installations: the settings of the policy
// manager, the persistence server and the object manager. Start-up carries the policy manager's port into
// connector.conf and deletes the old file; nothing reads the other settings.
#include <memory>
#include <string>

class XmlFileParser;
struct _xmlNode;

class PolicyMgrConfigurator {
public:
    virtual ~PolicyMgrConfigurator() = default;
    virtual std::string getIdentity() = 0;
    virtual int getPort() = 0;
    virtual std::string getSecret() = 0;
};

class PersistenceServerConfigurator {
public:
    virtual ~PersistenceServerConfigurator() = default;
    virtual std::string getIp() = 0;
    virtual int getPort() = 0;
};

class ObjectMgrConfigurator {
public:
    virtual ~ObjectMgrConfigurator() = default;
    virtual std::string getIp() = 0;
    virtual int getPort() = 0;
};

// The three interfaces share getter names; these give each interface's getters a body of its own.
namespace xml_configurator_detail {
class PolicyMgr : public PolicyMgrConfigurator {
public:
    int getPort() final { return policyMgrPort(); }
    virtual int policyMgrPort() = 0;
};
class PersistenceServer : public PersistenceServerConfigurator {
public:
    std::string getIp() final { return persistenceServerIp(); }
    int getPort() final { return persistenceServerPort(); }
    virtual std::string persistenceServerIp() = 0;
    virtual int persistenceServerPort() = 0;
};
class ObjectMgr : public ObjectMgrConfigurator {
public:
    std::string getIp() final { return objectMgrIp(); }
    int getPort() final { return objectMgrPort(); }
    virtual std::string objectMgrIp() = 0;
    virtual int objectMgrPort() = 0;
};
} // namespace xml_configurator_detail

class XmlConfigurator : public xml_configurator_detail::PolicyMgr,
                        public xml_configurator_detail::PersistenceServer,
                        public xml_configurator_detail::ObjectMgr {
public:
    static constexpr const char* kFileName = "zor.xml";
    static constexpr size_t kMaxPath = 260;

    // The process-wide reader.
    static XmlConfigurator* instance();

    XmlConfigurator();
    ~XmlConfigurator() override;
    XmlConfigurator(const XmlConfigurator&) = delete;
    XmlConfigurator& operator=(const XmlConfigurator&) = delete;

    // Loads the file (a Windows path); 0, or -1 when it is missing, not a regular file, does not parse or has no
    // "zor" element. Progress and parse failures are printed on standard output.
    int load(const char* path);
    // Whether the last load printed text without ending its line.
    bool lineOpen() const { return lineOpen_; }
    // The path of the last successful load; empty before one.
    const std::string& storedPath() const { return storedPath_; }

    std::string getIdentity() override;
    std::string getSecret() override;
    int policyMgrPort() override;
    std::string persistenceServerIp() override;
    int persistenceServerPort() override;
    std::string objectMgrIp() override;
    int objectMgrPort() override;

private:
    // The first element of that name anywhere in the document, its attribute, or the default (also for an empty
    // attribute, and for every getter while the document has no "ruxpm" element).
    std::string readText(const char* element, const char* attribute, const std::string& defaultValue) const;
    int readInt(const char* element, const char* attribute, int defaultValue) const;
    // The attribute behind both: null where they give the default.
    const char* readAttribute(const char* element, const char* attribute) const;

    std::unique_ptr<XmlFileParser> parser_;
    _xmlNode* configElement_ = nullptr;
    _xmlNode* policyMgrElement_ = nullptr;
    std::string storedPath_;
    bool lineOpen_ = false;
};
