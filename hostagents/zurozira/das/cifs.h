#pragma once
// An SMB share the host reaches ("CIFS"), named by its UNC path (\\server\share). Its XML form is the application
// element with the account as "username" and the password, encrypted, as "key"; the restore side reads both back.
#include "hostagents/zurozira/das/file_system.h"

#include <string>

class ManagedEntity;

class CIFS : public NetworkShare {
public:
    static constexpr const char* kType = "CIFS";

    explicit CIFS(const std::string& share, const std::string& user = std::string(),
                  const std::string& password = std::string());
    // The entity's name as the share, without credentials.
    explicit CIFS(const ManagedEntity& entity);

    // 0 with the document in out; 1, out unchanged, when the application element cannot be written.
    int saveAsXml(std::string& out) override;
};
