/*
 * Takes a file's security descriptor from one handle to another, compares two and prints one. A
 * descriptor is held in one of two forms: self-relative, with everything in bytes_, or absolute,
 * with a short header in bytes_ and owner, group, SACL and DACL in blocks of their own. load gives
 * the first form, makeAbsolute and setOwner change to the second, and parts reads either, so the
 * queries and the comparison work on both. apply goes through up to three attempts at the owner,
 * with the last error as the signal between it and applyOnce.
 */
#include "hostagents/velmor/win/security_descriptor.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/win/win32_throw.h"
#include "hostagents/zurozira/core/system_error.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

namespace {

constexpr const char* kSecurityDescriptorSource = "win\\SecurityDescriptor";
constexpr uint32_t kLoadBufferStart = 1024;
// Owner- and group-defaulted and the two auto-inherit-request bits say how a descriptor was asked for, not what it
// grants.
constexpr uint16_t kComparedControl = 0xFCFC;

// A macro, so that __LINE__ is the line of the throw.
#define SD_THROW(N, builder) throw VL_ExcT<N>((builder), kSecurityDescriptorSource, __LINE__)

uint32_t lastError() { return platform::getLastError(); }

// Orders the SID texts for the map in toString, so that two spellings differing in case share one
// entry. A text that is the beginning of another sorts before it.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            int x = std::toupper(static_cast<unsigned char>(a[i]));
            int y = std::toupper(static_cast<unsigned char>(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

// Replaces the SID text where it stands whole: "S-1-22-1-1" is no part of "S-1-22-1-1000".
void replaceSid(std::string& text, const std::string& sid, const std::string& name)
{
    size_t at = 0;
    while ((at = text.find(sid, at)) != std::string::npos) {
        size_t end = at + sid.size();
        // Both ends are checked. A letter may follow, since SDDL parts stand without a separator:
        // in "O:S-1-5-21-7D:" the D already begins the DACL. A digit or "-" would mean that the
        // SID goes on.
        bool whole =
            (end == text.size() || (!std::isdigit(static_cast<unsigned char>(text[end])) && text[end] != '-')) &&
            (at == 0 || text[at - 1] == ':' || text[at - 1] == ';' || text[at - 1] == '(');
        if (!whole) {
            at = end;
            continue;
        }
        text.replace(at, sid.size(), name);
        // Goes on behind the inserted name; searching inside it could replace text within a name
        // or loop without end.
        at += name.size();
    }
}

// The result of comparing one ACL of two descriptors.
bool sameAcl(bool presentA, bool defaultedA, const std::optional<std::vector<uint8_t>>& a, bool presentB,
             bool defaultedB, const std::optional<std::vector<uint8_t>>& b, const char* call)
{
    // The order matters: the defaulted flag and the bytes count only once both ACLs are known to
    // be present.
    if (presentA != presentB)
        return false;
    if (!presentA)
        return true;
    if (defaultedA != defaultedB)
        return false;
    // Present without bytes is a null ACL, which equals another null ACL but not an empty one: a
    // null DACL grants everyone access, an empty one nobody.
    if (!a && !b)
        return true;
    if (!a || !b)
        return false;
    std::vector<platform::Ace> acesA, acesB;
    std::vector<std::vector<uint8_t>> rawA, rawB;
    if (!platform::parseAcl(*a, acesA, &rawA) || !platform::parseAcl(*b, acesB, &rawB))
        SD_THROW(1, failedCall(lastError(), call));
    return rawA == rawB; // counts, then each ACE's size and bytes in order
}

} // namespace

ByteBlock ByteBlock::forSystemAccount()
{
    platform::Sid sid;
    if (!platform::lookupAccountName("SYSTEM", sid))
        SD_THROW(1, failedCall(lastError(), "LookupAccountName"));
    return ByteBlock(std::move(sid));
}

std::string ByteBlock::accountName() const
{
    std::string name, domain;
    // A failed lookup becomes text instead of an exception, so that one unknown account does not
    // stop toString.
    if (!platform::lookupAccountSid(bytes_, name, domain))
        return "<unknown:" + SystemError().message() + ">";
    return domain.empty() ? name : domain + "\\" + name;
}

std::string sidToString(const ByteBlock& sid)
{
    std::string text;
    if (!platform::convertSidToStringSid(sid.bytes(), text))
        return "<unknown: " + SystemError().message() + ">";
    return text;
}

void SecurityDescriptor::load(HANDLE handle, bool includeSacl)
{
    uint32_t information = platform::OWNER_SECURITY_INFORMATION | platform::GROUP_SECURITY_INFORMATION |
                           platform::DACL_SECURITY_INFORMATION | platform::LABEL_SECURITY_INFORMATION;
    if (includeSacl)
        information |= platform::SACL_SECURITY_INFORMATION;
    // Most descriptors fit the first buffer, on the stack: a block of its size taken from the heap for every file
    // makes the allocator sort its free lists each time. The descriptor keeps only the bytes it has.
    uint8_t first[kLoadBufferStart];
    std::vector<uint8_t> larger;
    uint8_t* buffer = first;
    uint32_t size = sizeof first;
    uint32_t needed = 0;
    // Repeats because the descriptor can grow between two calls. With 3000 bytes needed, the first
    // round fails at 1024, larger is sized to 3000 and the second round reads into it. A failure
    // that asks for no more than the present size throws, since a retry would change nothing.
    while (!platform::getUserObjectSecurity(handle, information, buffer, size, &needed)) {
        uint32_t code = lastError();
        if (code != platform::ERROR_INSUFFICIENT_BUFFER || needed <= size)
            SD_THROW(2, failedFor(code, "GetUserObjectSecurity", getHandlePath(handle)));
        larger.resize(needed);
        buffer = larger.data();
        size = needed;
    }
    // Keeps the bytes reported as needed, at most what the buffer holds: 200 of 1024 leaves 200.
    bytes_.assign(buffer, buffer + std::min(needed, size));
    // The object may have been absolute before, so the form is reset and the old blocks are
    // dropped. Nothing is changed until the read has succeeded; a failed load leaves the former
    // descriptor in place.
    absolute_ = false;
    dacl_ = sacl_ = owner_ = group_ = ByteBlock();
}

platform::SecurityDescriptorParts SecurityDescriptor::parts(const char* call) const
{
    platform::SecurityDescriptorParts result;
    // The call's name serves the error message alone; the reading is the same for all callers.
    if (!absolute_) {
        if (!platform::parseSecurityDescriptor(bytes_.data(), bytes_.size(), result))
            SD_THROW(1, failedCall(lastError(), call));
        return result;
    }
    result.revision = bytes_[0];
    // Low byte first: 0x04 and 0x80 give 0x8004.
    result.control = static_cast<uint16_t>(bytes_[2] | bytes_[3] << 8);
    result.owner = owner_.bytes();
    result.group = group_.bytes();
    // A present ACL with an empty block is left unset, which stands for a null ACL. The two cannot
    // be confused, because even an ACL without entries has a header.
    if ((result.control & platform::SE_SACL_PRESENT) && !sacl_.empty())
        result.sacl = sacl_.bytes();
    if ((result.control & platform::SE_DACL_PRESENT) && !dacl_.empty())
        result.dacl = dacl_.bytes();
    return result;
}

uint16_t SecurityDescriptor::control() const
{
    uint16_t word = parts("GetSecurityDescriptorControl").control;
    // The self-relative form reports its bit whether or not the parsed word has it.
    return absolute_ ? word : static_cast<uint16_t>(word | platform::SE_SELF_RELATIVE);
}

std::vector<uint8_t> SecurityDescriptor::selfRelative() const
{
    return absolute_ ? platform::buildSecurityDescriptor(parts("MakeSelfRelativeSD")) : bytes_;
}

bool SecurityDescriptor::hasOwner() const { return !parts("GetSecurityDescriptorOwner").owner.empty(); }
bool SecurityDescriptor::hasGroup() const { return !parts("GetSecurityDescriptorGroup").group.empty(); }
// Goes by the present bit, so a null ACL counts as held. Owner and group have no such bit and go
// by their SIDs.
bool SecurityDescriptor::hasSacl() const
{
    return (parts("GetSecurityDescriptorSacl").control & platform::SE_SACL_PRESENT) != 0;
}
bool SecurityDescriptor::hasDacl() const
{
    return (parts("GetSecurityDescriptorDacl").control & platform::SE_DACL_PRESENT) != 0;
}

void SecurityDescriptor::makeAbsolute()
{
    if (absolute_)
        return;
    if (bytes_.empty())
        SD_THROW(1, failedCall(lastError(), "SecurityDescriptor is not initialized"));
    // The pieces are copied out before bytes_ is replaced, while absolute_ is still false and
    // parts reads the whole descriptor. If it throws, the object is unchanged.
    platform::SecurityDescriptorParts pieces = parts("MakeAbsoluteSD");
    owner_ = ByteBlock(pieces.owner);
    group_ = ByteBlock(pieces.group);
    sacl_ = pieces.sacl ? ByteBlock(*pieces.sacl) : ByteBlock();
    dacl_ = pieces.dacl ? ByteBlock(*pieces.dacl) : ByteBlock();
    // The absolute header: revision and control; its pieces are the blocks.
    std::vector<uint8_t> header(20, 0);
    // The other header bytes stay zero; parts reads just offsets 0, 2 and 3 of this form.
    header[0] = pieces.revision;
    header[2] = static_cast<uint8_t>(pieces.control);
    header[3] = static_cast<uint8_t>(pieces.control >> 8);
    bytes_ = std::move(header);
    absolute_ = true;
}

void SecurityDescriptor::setOwner(const ByteBlock& sid)
{
    makeAbsolute();
    // The length the SID states must be the block's whole length, so trailing bytes are refused.
    // The descriptor is absolute by now and stays so after a refusal.
    if (platform::sidLength(sid.data(), sid.size()) != sid.size()) {
        platform::setLastError(platform::ERROR_INVALID_SID);
        SD_THROW(1, failedCall(lastError(), "SetSecurityDescriptorOwner"));
    }
    owner_ = sid;
    // An owner given explicitly is not a defaulted one, so that bit is cleared and the rest of the
    // control word kept.
    uint16_t word = static_cast<uint16_t>((bytes_[2] | bytes_[3] << 8) & ~platform::SE_OWNER_DEFAULTED);
    bytes_[2] = static_cast<uint8_t>(word);
    bytes_[3] = static_cast<uint8_t>(word >> 8);
}

// Makes one attempt and has two quiet outcomes: success, or a refused owner with
// ERROR_INVALID_OWNER as the last error. Other failures throw. The caller must clear the last
// error beforehand to tell the two apart.
void SecurityDescriptor::applyOnce(HANDLE handle, uint32_t information, const SecurityDescriptor& descriptor) const
{
    // A self-relative descriptor (every file's copy applies the one it loaded) is applied as it is held.
    std::vector<uint8_t> built;
    if (descriptor.absolute_)
        built = descriptor.selfRelative();
    const std::vector<uint8_t>& bytes = descriptor.absolute_ ? built : descriptor.bytes_;
    if (platform::setUserObjectSecurity(handle, information, bytes.data(), bytes.size()))
        return;
    uint32_t code = lastError();
    if (code == platform::ERROR_INVALID_OWNER)
        return platform::setLastError(code); // the caller tries the next owner
    SD_THROW(2, failedFor(code, "SetUserObjectSecurity(" + descriptor.toString() + ")", getHandlePath(handle)));
}

void SecurityDescriptor::apply(HANDLE handle)
{
    // One reading of the descriptor answers every question below: each file's copy applies one, self-relative as it
    // was loaded, whose pieces need no copies for that.
    platform::SecurityDescriptorLayout layout;
    // The absolute form has no single run of bytes to read a layout from, so its answers come from
    // the pieces.
    if (absolute_) {
        const platform::SecurityDescriptorParts pieces = parts("GetSecurityDescriptorOwner");
        layout = {pieces.control, !pieces.owner.empty(), !pieces.group.empty()};
    } else if (!platform::securityDescriptorLayout(bytes_.data(), bytes_.size(), layout)) {
        SD_THROW(1, failedCall(lastError(), "GetSecurityDescriptorOwner"));
    }
    uint32_t information = platform::LABEL_SECURITY_INFORMATION;
    if (layout.hasOwner)
        information |= platform::OWNER_SECURITY_INFORMATION;
    if (layout.hasGroup)
        information |= platform::GROUP_SECURITY_INFORMATION;
    if (layout.control & platform::SE_SACL_PRESENT)
        information |= platform::SACL_SECURITY_INFORMATION;
    if (layout.control & platform::SE_DACL_PRESENT)
        information |= platform::DACL_SECURITY_INFORMATION;
    const uint16_t word =
        absolute_ ? layout.control : static_cast<uint16_t>(layout.control | platform::SE_SELF_RELATIVE);
    if (!(word & platform::SE_DACL_PRESENT))
        information &= ~platform::DACL_SECURITY_INFORMATION;
    // A mandatory label is kept in the SACL, so without a SACL there is none to write.
    if (!(word & platform::SE_SACL_PRESENT))
        information &= ~platform::LABEL_SECURITY_INFORMATION;
    // Inherited entries stay inherited on the target: ask for the auto-inheritance the source had.
    uint16_t request = 0;
    if (word & platform::SE_DACL_AUTO_INHERITED)
        request |= platform::SE_DACL_AUTO_INHERIT_REQ;
    if (word & platform::SE_SACL_AUTO_INHERITED)
        request |= platform::SE_SACL_AUTO_INHERIT_REQ;
    // The control word lies at offsets 2 and 3 in both forms, so it can be changed in place. An
    // auto-inherited DACL (0x0400) adds the request bit 0x0100, which falls in byte 3. The bits
    // remain in this object afterwards, but equals masks them out.
    if (request) {
        bytes_[2] = static_cast<uint8_t>(bytes_[2] | request);
        bytes_[3] = static_cast<uint8_t>(bytes_[3] | request >> 8);
    }

    // Without this, an ERROR_INVALID_OWNER left by an earlier call would look like a refusal after
    // a success.
    platform::setLastError(0);
    applyOnce(handle, information, *this);
    if (lastError() != platform::ERROR_INVALID_OWNER)
        return;
    // SYSTEM goes into a copy, so this object keeps the owner it was loaded with.
    SecurityDescriptor copy(*this);
    copy.setOwner(ByteBlock::forSystemAccount());
    platform::setLastError(0);
    applyOnce(handle, information, copy);
    if (lastError() != platform::ERROR_INVALID_OWNER)
        return;
    // The bytes still name SYSTEM, but without the owner flag the target keeps the owner it has.
    // This is the last attempt: a failure of whatever kind throws.
    information &= ~platform::OWNER_SECURITY_INFORMATION;
    std::vector<uint8_t> bytes = copy.selfRelative();
    if (!platform::setUserObjectSecurity(handle, information, bytes.data(), bytes.size()))
        SD_THROW(2, failedFor(lastError(), "SetUserObjectSecurity(" + copy.toString() + ")", getHandlePath(handle)));
}

bool SecurityDescriptor::equals(const SecurityDescriptor& other) const
{
    uint16_t mine = control(), theirs = other.control();
    platform::SecurityDescriptorParts a = parts("GetSecurityDescriptorControl");
    platform::SecurityDescriptorParts b = other.parts("GetSecurityDescriptorControl");
    // An auto-inherited bit means nothing without its ACL: 0x8804 has one for a SACL that is not
    // present, so it becomes 0x8004 and equals a plain 0x8004. The mask then clears 0x0001,
    // 0x0002, 0x0100 and 0x0200.
    auto normalised = [](uint16_t word) {
        if (!(word & platform::SE_SACL_PRESENT))
            word &= static_cast<uint16_t>(~platform::SE_SACL_AUTO_INHERITED);
        if (!(word & platform::SE_DACL_PRESENT))
            word &= static_cast<uint16_t>(~platform::SE_DACL_AUTO_INHERITED);
        return static_cast<uint16_t>(word & kComparedControl);
    };
    if (normalised(mine) != normalised(theirs) || a.revision != b.revision)
        return false;
    if (a.owner != b.owner || a.group != b.group)
        return false;
    if (!sameAcl(mine & platform::SE_SACL_PRESENT, mine & platform::SE_SACL_DEFAULTED, a.sacl,
                 theirs & platform::SE_SACL_PRESENT, theirs & platform::SE_SACL_DEFAULTED, b.sacl,
                 "GetSecurityDescriptorSacl"))
        return false;
    return sameAcl(mine & platform::SE_DACL_PRESENT, mine & platform::SE_DACL_DEFAULTED, a.dacl,
                   theirs & platform::SE_DACL_PRESENT, theirs & platform::SE_DACL_DEFAULTED, b.dacl,
                   "GetSecurityDescriptorDacl");
}

std::string SecurityDescriptor::toString() const
{
    std::vector<uint8_t> bytes;
    std::string text;
    // applyOnce puts this text into its own error message, so an unreadable descriptor must yield
    // text here; a second exception would hide the first.
    try {
        bytes = selfRelative();
    } catch (const VL_Exc&) {
        return "<" + SystemError(static_cast<int32_t>(platform::ERROR_INVALID_SECURITY_DESCR)).message() + ">";
    }
    uint32_t information = platform::OWNER_SECURITY_INFORMATION | platform::GROUP_SECURITY_INFORMATION |
                           platform::DACL_SECURITY_INFORMATION | platform::SACL_SECURITY_INFORMATION |
                           platform::LABEL_SECURITY_INFORMATION;
    if (!platform::convertSecurityDescriptorToSddl(bytes.data(), bytes.size(), information, text))
        return "<" + SystemError().message() + ">";
    platform::SecurityDescriptorParts pieces;
    platform::parseSecurityDescriptor(bytes.data(), bytes.size(), pieces);
    std::map<std::string, std::string, CaseInsensitiveLess> names;
    std::vector<platform::Ace> aces;
    // Names come from the DACL alone but are replaced in the whole text, so an owner that also has
    // an access entry is named too.
    if (pieces.dacl && platform::parseAcl(*pieces.dacl, aces)) {
        for (const auto& ace : aces) {
            if (ace.type != platform::ACCESS_ALLOWED_ACE_TYPE && ace.type != platform::ACCESS_DENIED_ACE_TYPE)
                continue;
            ByteBlock sid(ace.sid);
            std::string sidText = sidToString(sid);
            // Keeps out the "<unknown: ...>" text that sidToString returns on failure.
            if (sidText.size() >= 2 && std::toupper(static_cast<unsigned char>(sidText[0])) == 'S' && sidText[1] == '-')
                names[sidText] = sid.accountName();
        }
    }
    // A SID that the SDDL abbreviates, such as SY, has no "S-" form in the text and stays as it
    // is.
    for (const auto& [sid, name] : names)
        replaceSid(text, sid, name);
    return text;
}
