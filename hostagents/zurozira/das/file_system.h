#pragma once
// A file system or network share as an application of the host: the account that reaches it and the sizes of its
// components. The password stays in memory in clear; it leaves the process only encrypted (CIFS::saveAsXml).
#include "hostagents/zurozira/model/application.h"

#include <cstdint>
#include <string>

class FileSystem : public Application {
public:
    // Name, empty display name, the type as type and friendly type, empty description.
    FileSystem(const std::string& name, const std::string& type, const std::string& user = std::string(),
               const std::string& password = std::string());
    ~FileSystem() override;

    bool isProtectable() const override { return true; }
    // Nothing of a file system is read back from backup metadata.
    int loadFromMetadata(const std::string& text) override;

    // The sums of the total sizes and of the free space of the physical components; both 0 without components.
    virtual void getSizes(uint64_t& total, uint64_t& free);

    const std::string& getUser() const { return user_; }
    const std::string& getPassword() const { return password_; }

private:
    std::string user_;
    std::string password_;
};

// Marks the share kinds of file systems.
class NetworkShare : public FileSystem {
public:
    using FileSystem::FileSystem;
};
