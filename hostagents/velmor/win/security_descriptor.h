#pragma once
// The Windows security descriptor of one file or directory as the copy engine carries it from source to target:
// read from a handle, written to another (falling back to SYSTEM as owner, then to no owner, when the target
// refuses the owner), compared field by field and printed as SDDL with account names for the SIDs of its access
// entries. Failed system calls throw the engine's exceptions with the source "win\SecurityDescriptor".
#include <cstdint>
#include <string>
#include <vector>

#include "hostagents/platform/handle.h"
#include "hostagents/platform/security_descriptor.h"

using HANDLE = platform::HANDLE;

// An owned block of bytes (a SID or an ACL).
class ByteBlock {
public:
    ByteBlock() = default;
    ByteBlock(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
    explicit ByteBlock(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    uint64_t size() const { return bytes_.size(); }
    const uint8_t* data() const { return bytes_.data(); }
    bool empty() const { return bytes_.empty(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // The SID of the account "SYSTEM". <1> "LookupAccountName".
    static ByteBlock forSystemAccount();
    // "domain\name" of the SID held, or the name alone without a domain; "<unknown:<error text>>" when the SID
    // names no account.
    std::string accountName() const;

private:
    std::vector<uint8_t> bytes_;
};

// "S-1-..." of a SID; "<unknown: <error text>>" when it is not one.
std::string sidToString(const ByteBlock& sid);

class SecurityDescriptor {
public:
    SecurityDescriptor() = default;
    // A descriptor of these bytes, self-relative (a single zero byte stands for no descriptor).
    explicit SecurityDescriptor(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    // Owner, group, DACL and label, with the SACL when asked. <2> "GetUserObjectSecurity" for the handle's name.
    void load(HANDLE handle, bool includeSacl);
    // Writes the pieces the descriptor holds; a refused owner is replaced by SYSTEM, then left out. <1>
    // "GetSecurityDescriptorControl", "SetSecurityDescriptorControl"; <2> "SetUserObjectSecurity(<SDDL>)".
    void apply(HANDLE handle);
    // Control (owner- and group-defaulted and the auto-inherit-request bits aside), owner, group, SACL and DACL;
    // ACEs compare in order, byte for byte.
    bool equals(const SecurityDescriptor& other) const;
    // SDDL, with account names in place of the SIDs of allowed and denied ACEs; "<error text>" when the descriptor
    // cannot be printed.
    std::string toString() const;

    bool hasOwner() const;
    bool hasGroup() const;
    bool hasSacl() const;
    bool hasDacl() const;

    // Splits the descriptor into its owner, group, SACL and DACL blocks. <1> "SecurityDescriptor is not
    // initialized" for an empty descriptor, "MakeAbsoluteSD" for bytes that are none.
    void makeAbsolute();
    // Makes the descriptor absolute and gives it this owner, not defaulted. <1> "SetSecurityDescriptorOwner".
    void setOwner(const ByteBlock& sid);

    bool isAbsolute() const { return absolute_; }
    // The descriptor's bytes: self-relative, or the absolute header whose pieces are the blocks.
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // The self-relative form, whichever form is held.
    std::vector<uint8_t> selfRelative() const;

private:
    // The pieces of either form; throws <1> with the call's name when the bytes are not a descriptor.
    platform::SecurityDescriptorParts parts(const char* call) const;
    uint16_t control() const;
    void applyOnce(HANDLE handle, uint32_t information, const SecurityDescriptor& descriptor) const;

    bool absolute_ = false;
    std::vector<uint8_t> bytes_;
    ByteBlock dacl_;
    ByteBlock sacl_;
    ByteBlock owner_;
    ByteBlock group_;
};
