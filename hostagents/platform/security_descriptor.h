#pragma once
// Windows security descriptors in their binary self-relative form, with their SIDs and ACLs, and their SDDL text.
// The layouts are the documented Windows ones, so a descriptor moves between this layer and the agent as bytes:
//   SID          revision 1, sub-authority count, 6-byte big-endian identifier authority, 32-bit sub-authorities
//   ACL          revision, pad, size (16 bits), ACE count (16 bits), pad (16 bits), then the ACEs
//   ACE          type, flags, size (16 bits), access mask (32 bits), SID (allowed and denied ACEs)
//   descriptor   revision, pad, control (16 bits), offsets of owner, group, SACL and DACL (32 bits each, 0 for none)
// All numbers little-endian except the identifier authority.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t OWNER_SECURITY_INFORMATION = 0x1;
constexpr uint32_t GROUP_SECURITY_INFORMATION = 0x2;
constexpr uint32_t DACL_SECURITY_INFORMATION = 0x4;
constexpr uint32_t SACL_SECURITY_INFORMATION = 0x8;
constexpr uint32_t LABEL_SECURITY_INFORMATION = 0x10;

constexpr uint16_t SE_OWNER_DEFAULTED = 0x0001;
constexpr uint16_t SE_GROUP_DEFAULTED = 0x0002;
constexpr uint16_t SE_DACL_PRESENT = 0x0004;
constexpr uint16_t SE_DACL_DEFAULTED = 0x0008;
constexpr uint16_t SE_SACL_PRESENT = 0x0010;
constexpr uint16_t SE_SACL_DEFAULTED = 0x0020;
constexpr uint16_t SE_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr uint16_t SE_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr uint16_t SE_DACL_AUTO_INHERITED = 0x0400;
constexpr uint16_t SE_SACL_AUTO_INHERITED = 0x0800;
constexpr uint16_t SE_DACL_PROTECTED = 0x1000;
constexpr uint16_t SE_SACL_PROTECTED = 0x2000;
constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr uint8_t ACCESS_DENIED_ACE_TYPE = 1;
constexpr uint8_t OBJECT_INHERIT_ACE = 0x1;
constexpr uint8_t CONTAINER_INHERIT_ACE = 0x2;
constexpr uint8_t NO_PROPAGATE_INHERIT_ACE = 0x4;
constexpr uint8_t INHERIT_ONLY_ACE = 0x8;
constexpr uint8_t INHERITED_ACE = 0x10;

constexpr uint32_t ERROR_INVALID_OWNER = 1307;
constexpr uint32_t ERROR_INVALID_PRIMARY_GROUP = 1308;
constexpr uint32_t ERROR_NONE_MAPPED = 1332;
constexpr uint32_t ERROR_INVALID_ACL = 1336;
constexpr uint32_t ERROR_INVALID_SID = 1337;
constexpr uint32_t ERROR_INVALID_SECURITY_DESCR = 1338;

using Sid = std::vector<uint8_t>;

struct Ace {
    uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
    uint8_t flags = 0;
    uint32_t mask = 0;
    Sid sid;
};

// A descriptor taken apart (MakeAbsoluteSD's pieces): an empty owner or group is none; an ACL that is absent or
// null is nullopt (whether it is present says the control word).
struct SecurityDescriptorParts {
    uint8_t revision = 1;
    uint16_t control = 0;
    Sid owner;
    Sid group;
    std::optional<std::vector<uint8_t>> sacl;
    std::optional<std::vector<uint8_t>> dacl;
};

// ---- SIDs ----
// The SID's length when the bytes hold a whole valid one, else 0 (IsValidSid, GetLengthSid).
size_t sidLength(const uint8_t* sid, size_t available);
// ConvertSidToStringSidA: "S-1-5-18"; false with ERROR_INVALID_SID.
bool convertSidToStringSid(const Sid& sid, std::string& text);
// ConvertStringSidToSidA for the "S-" form; false with ERROR_INVALID_SID.
bool convertStringSidToSid(const std::string& text, Sid& sid);

// ---- ACLs ----
std::vector<uint8_t> buildAcl(const std::vector<Ace>& aces);
// The ACEs of an ACL (GetAclInformation, GetAce), each also as its raw bytes; false with ERROR_INVALID_ACL.
bool parseAcl(const std::vector<uint8_t>& acl, std::vector<Ace>& aces,
              std::vector<std::vector<uint8_t>>* raw = nullptr);

// ---- Descriptors ----
// A self-relative descriptor taken apart; false with ERROR_INVALID_SECURITY_DESCR when it is not whole and valid.
bool parseSecurityDescriptor(const uint8_t* data, size_t size, SecurityDescriptorParts& parts);
// The control word (SE_SELF_RELATIVE aside) and whether an owner and a group are given, of a descriptor checked as
// parseSecurityDescriptor checks it, without copying its pieces; false with ERROR_INVALID_SECURITY_DESCR.
struct SecurityDescriptorLayout {
    uint16_t control = 0;
    bool hasOwner = false;
    bool hasGroup = false;
};
bool securityDescriptorLayout(const uint8_t* data, size_t size, SecurityDescriptorLayout& layout);
// MakeSelfRelativeSD: the present ACLs and given SIDs, SE_SELF_RELATIVE set.
std::vector<uint8_t> buildSecurityDescriptor(const SecurityDescriptorParts& parts);
// ConvertSecurityDescriptorToStringSecurityDescriptorA (SDDL revision 1) of the pieces the information bits
// name; well-known SIDs by their two-letter names, rights by theirs where the mask is one (FA, FR ...), else hex.
bool convertSecurityDescriptorToSddl(const uint8_t* data, size_t size, uint32_t information, std::string& text);

} // namespace platform
