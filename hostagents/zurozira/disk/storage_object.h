#pragma once
// What the disk manager's cache keeps of every disk and volume: the VDS object id (all zero until VDS reports
// one) and the name under which the record is cached.
#include <array>
#include <cstdint>
#include <string>

using VdsObjectId = std::array<uint8_t, 16>;

// The registry form of an id (38 characters: braces, upper-case hexadecimal groups of 8-4-4-4-12), as the log and
// the cluster side write GUIDs.
std::string registryGuidText(const VdsObjectId& id);

class StorageObject {
public:
    explicit StorageObject(std::string name) : name_(std::move(name)) {}
    virtual ~StorageObject() = default;
    StorageObject(const StorageObject&) = delete;
    StorageObject& operator=(const StorageObject&) = delete;

    virtual void setVdsId(const VdsObjectId& id) { vdsId_ = id; }
    virtual const VdsObjectId* getVdsId() const { return &vdsId_; }
    virtual void setName(const std::string& name) { name_ = name; }
    virtual std::string getName() const { return name_; }

private:
    VdsObjectId vdsId_{};
    std::string name_;
};
