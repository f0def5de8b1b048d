/*
 * Converts SIDs, ACLs and self-relative security descriptors between their binary form, parsed
 * parts and SDDL text. Reading a descriptor starts in locatePieces, which finds the offsets and
 * lengths of its pieces; one caller copies the pieces out, the other reports only which exist. ACL
 * bytes are walked by a single template, so checking an ACL and extracting its entries follow the
 * same rules. The SDDL conversion builds on the parsed parts, and the builders produce the layouts
 * that the parsers read. Nothing is kept between calls.
 */
#include "hostagents/platform/security_descriptor.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/call_failure.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// Fixed part of a descriptor: revision, a padding byte, control, then four 32-bit offsets for
// owner, group, SACL and DACL at 4, 8, 12 and 16.
constexpr size_t kDescriptorHeader = 20;
constexpr size_t kAclHeader = 8;
// Covers type, flags, size and access mask; the SID follows directly at byte 8.
constexpr size_t kAceHeader = 8;
constexpr uint8_t kAclRevision = 2;

struct WellKnown {
    const char* abbreviation;
    const char* sid;
};
// Matched against the whole SID text, so a SID outside this table is printed in its numeric form.
constexpr WellKnown kWellKnownSids[] = {
    {"WD", "S-1-1-0"},  {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},      {"OW", "S-1-3-4"},
    {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"AU", "S-1-5-11"},
};

struct NamedRights {
    const char* name;
    uint32_t mask;
};
constexpr NamedRights kNamedRights[] = {
    {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116}, {"FX", 0x001200A0},
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
};

std::string sddlSid(const Sid& sid)
{
    std::string text;
    if (!convertSidToStringSid(sid, text))
        return "";
    for (const auto& known : kWellKnownSids)
        if (text == known.sid)
            return known.abbreviation;
    return text;
}

std::string sddlAcl(uint16_t control, bool dacl, const std::optional<std::vector<uint8_t>>& acl)
{
    std::string text;
    // The flag letters come before any entry and in this order, so a protected, auto-inherited
    // DACL starts "PAI".
    if (control & (dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED))
        text += "P";
    if (control & (dacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ))
        text += "AR";
    if (control & (dacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED))
        text += "AI";
    // A missing ACL differs from an empty one: the first prints this word, the second prints no
    // entries at all. For a DACL, missing means unrestricted access and empty means none.
    if (!acl)
        return text + "NO_ACCESS_CONTROL";
    std::vector<Ace> aces;
    parseAcl(*acl, aces);
    for (const auto& ace : aces) {
        text += "(";
        text += ace.type == ACCESS_ALLOWED_ACE_TYPE  ? "A"
                : ace.type == ACCESS_DENIED_ACE_TYPE ? "D"
                                                     : "0x" + std::to_string(ace.type);
        text += ";";
        static const struct {
            uint8_t bit;
            const char* name;
        } kFlags[] = {{OBJECT_INHERIT_ACE, "OI"},
                      {CONTAINER_INHERIT_ACE, "CI"},
                      {NO_PROPAGATE_INHERIT_ACE, "NP"},
                      {INHERIT_ONLY_ACE, "IO"},
                      {INHERITED_ACE, "ID"}};
        for (const auto& flag : kFlags)
            if (ace.flags & flag.bit)
                text += flag.name;
        text += ";";
        std::string rights;
        // Only an exact mask gets a name. Read plus execute, 0x1200A9, equals no table entry and
        // is printed as "0x1200a9", although FR and FX together make it up.
        for (const auto& named : kNamedRights)
            if (ace.mask == named.mask)
                rights = named.name;
        if (rights.empty()) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%x", ace.mask);
            rights = hex;
        }
        // The two empty fields between the rights and the SID are the object GUIDs, which these
        // entries do not carry. A full entry reads like "(A;OICI;FA;;;SY)".
        text += rights + ";;;" + sddlSid(ace.sid) + ")";
    }
    return text;
}

} // namespace

size_t sidLength(const uint8_t* sid, size_t available)
{
    // Eight bytes hold the revision, the sub-authority count and the 6-byte authority, so they
    // must be there before the count is read. Zero signals an invalid SID, since a valid one has 8
    // to 68 bytes.
    if (sid == nullptr || available < 8 || sid[0] != 1 || sid[1] > 15)
        return 0;
    size_t length = 8 + 4 * static_cast<size_t>(sid[1]);
    return length <= available ? length : 0;
}

bool convertSidToStringSid(const Sid& sid, std::string& text)
{
    if (sidLength(sid.data(), sid.size()) != sid.size())
        return failWithCode(ERROR_INVALID_SID);
    uint64_t authority = loadBe(sid.data() + 2, 6);
    text = "S-1-";
    // By convention an authority of 2^32 or more is written in hexadecimal, padded to 12 digits;
    // convertStringSidToSid accepts that form back.
    if (authority >> 32) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%012llx", static_cast<unsigned long long>(authority));
        text += hex;
    } else {
        text += std::to_string(authority);
    }
    // Sub-authorities are little-endian, unlike the big-endian authority before them.
    for (size_t i = 0; i < sid[1]; ++i)
        text += "-" + std::to_string(loadLe(sid.data() + 8 + 4 * i, 4));
    return true;
}

bool convertStringSidToSid(const std::string& text, Sid& sid)
{
    if (text.compare(0, 4, "S-1-") != 0)
        return failWithCode(ERROR_INVALID_SID);
    std::vector<uint64_t> numbers;
    size_t pos = 4;
    // Running while pos equals the size lets a trailing "-", or a bare "S-1-", produce an empty
    // part, which is then refused.
    while (pos <= text.size()) {
        size_t end = text.find('-', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(pos, end - pos);
        if (part.empty() || part.size() > 20)
            return failWithCode(ERROR_INVALID_SID);
        char* stop = nullptr;
        // Only the first number, the authority, may be hexadecimal. A later "0x20" is parsed in
        // base 10, stops at the "x" and is refused.
        uint64_t value = std::strtoull(part.c_str(), &stop, numbers.empty() && part.compare(0, 2, "0x") == 0 ? 16 : 10);
        // The authority has to fit 48 bits and each sub-authority 32. An overflowing number comes
        // back from strtoull as its maximum, so it fails here as well.
        if (*stop != '\0' || (!numbers.empty() && value > 0xFFFFFFFFu) || value >= (1ull << 48))
            return failWithCode(ERROR_INVALID_SID);
        numbers.push_back(value);
        pos = end + 1;
    }
    // One authority and up to 15 sub-authorities, the same limit sidLength applies.
    if (numbers.empty() || numbers.size() > 16)
        return failWithCode(ERROR_INVALID_SID);
    // "S-1-5-32-544" yields the numbers 5, 32 and 544, so the SID has 8 + 4 * 2 = 16 bytes and a
    // sub-authority count of 2.
    sid.assign(8 + 4 * (numbers.size() - 1), 0);
    sid[0] = 1;
    sid[1] = static_cast<uint8_t>(numbers.size() - 1);
    for (int i = 0; i < 6; ++i)
        sid[2 + i] = static_cast<uint8_t>(numbers[0] >> (8 * (5 - i)));
    for (size_t i = 1; i < numbers.size(); ++i)
        storeLe(sid.data() + 8 + 4 * (i - 1), numbers[i], 4);
    return true;
}

// Lays the entries out one after another in the given order, which matters because access checks
// go through them in sequence; nothing is sorted here. An entry with a 16-byte SID takes 24 bytes,
// so an ACL with just that one has 32.
std::vector<uint8_t> buildAcl(const std::vector<Ace>& aces)
{
    size_t total = kAclHeader;
    for (const auto& ace : aces)
        total += kAceHeader + ace.sid.size();
    std::vector<uint8_t> acl;
    acl.reserve(total);
    acl.resize(kAclHeader, 0);
    for (const auto& ace : aces) {
        size_t size = kAceHeader + ace.sid.size();
        size_t at = acl.size();
        acl.resize(at + size, 0);
        acl[at] = ace.type;
        acl[at + 1] = ace.flags;
        storeLe(acl.data() + at + 2, size, 2);
        storeLe(acl.data() + at + 4, ace.mask, 4);
        std::copy(ace.sid.begin(), ace.sid.end(), acl.begin() + static_cast<ptrdiff_t>(at + kAceHeader));
    }
    // The header is filled last, when the final size is known.
    acl[0] = kAclRevision;
    storeLe(acl.data() + 2, acl.size(), 2);
    storeLe(acl.data() + 4, aces.size(), 2);
    return acl;
}

namespace {

// Walks the ACEs of an ACL, each (its offset, its size) checked to lie within the ACL; false (ERROR_INVALID_ACL)
// for bytes that are no ACL, true when each ACE was visited.
template <typename Visit>
bool walkAcl(const uint8_t* acl, size_t available, Visit visit)
{
    if (available < kAclHeader)
        return failWithCode(ERROR_INVALID_ACL);
    size_t size = loadLe(acl + 2, 2);
    size_t count = loadLe(acl + 4, 2);
    // The declared size may be smaller than the bytes available; what lies beyond it is not looked
    // at.
    if (size < kAclHeader || size > available)
        return failWithCode(ERROR_INVALID_ACL);
    size_t at = kAclHeader;
    for (size_t i = 0; i < count; ++i) {
        if (size - at < kAceHeader)
            return failWithCode(ERROR_INVALID_ACL);
        size_t aceSize = loadLe(acl + at + 2, 2);
        // An entry must cover its own header, which also keeps the walk moving, and may not pass
        // the ACL's end. Because of that, at never exceeds size and the subtraction above cannot
        // wrap.
        if (aceSize < kAceHeader || aceSize > size - at)
            return failWithCode(ERROR_INVALID_ACL);
        // The visit happens before later entries are checked, so a failing walk may already have
        // delivered some; parseAcl then returns false with those still in its lists.
        visit(at, aceSize);
        at += aceSize;
    }
    return true;
}

} // namespace

bool parseAcl(const std::vector<uint8_t>& acl, std::vector<Ace>& aces, std::vector<std::vector<uint8_t>>* raw)
{
    aces.clear();
    if (raw)
        raw->clear();
    // Limits the reservation when the count field is wrong: 32 bytes claiming 65535 entries
    // reserve room for (32 - 8) / 8 = 3. The walk itself does the real checking.
    if (acl.size() >= kAclHeader) {
        // As many as the count says, and the bytes can hold.
        const size_t count = std::min<size_t>(loadLe(acl.data() + 4, 2), (acl.size() - kAclHeader) / kAceHeader);
        aces.reserve(count);
        if (raw)
            raw->reserve(count);
    }
    return walkAcl(acl.data(), acl.size(), [&](size_t at, size_t aceSize) {
        Ace ace;
        ace.type = acl[at];
        ace.flags = acl[at + 1];
        ace.mask = static_cast<uint32_t>(loadLe(acl.data() + at + 4, 4));
        // An entry whose body does not begin with a valid SID is kept with an empty sid, so that
        // entries and raw stay in step; raw preserves its bytes.
        size_t sidSize = sidLength(acl.data() + at + kAceHeader, aceSize - kAceHeader);
        if (sidSize)
            ace.sid.assign(acl.begin() + static_cast<ptrdiff_t>(at + kAceHeader),
                           acl.begin() + static_cast<ptrdiff_t>(at + kAceHeader + sidSize));
        aces.push_back(std::move(ace));
        if (raw)
            raw->emplace_back(acl.begin() + static_cast<ptrdiff_t>(at),
                              acl.begin() + static_cast<ptrdiff_t>(at + aceSize));
    });
}

namespace {

// Where a self-relative descriptor keeps its pieces (offset and length; length 0 for none), each checked to be
// whole; false (ERROR_INVALID_SECURITY_DESCR) for bytes that are no descriptor.
struct PieceAt {
    size_t offset = 0;
    size_t length = 0;
};
struct DescriptorPieces {
    uint16_t control = 0;
    PieceAt owner, group, sacl, dacl;
};

bool locatePieces(const uint8_t* data, size_t size, DescriptorPieces& pieces)
{
    if (data == nullptr || size < kDescriptorHeader || data[0] != 1)
        return failWithCode(ERROR_INVALID_SECURITY_DESCR);
    // The self-relative bit describes the storage form, not the content, so it is dropped here and
    // buildSecurityDescriptor sets it again.
    pieces.control = static_cast<uint16_t>(loadLe(data + 2, 2) & ~SE_SELF_RELATIVE);
    auto sidAt = [&](size_t offsetField, PieceAt& sid) {
        size_t offset = loadLe(data + offsetField, 4);
        // Offset 0 means there is no such SID; the piece keeps length 0, which the callers take as
        // absent.
        if (offset == 0)
            return true;
        if (offset < kDescriptorHeader || offset >= size)
            return false;
        sid = {offset, sidLength(data + offset, size - offset)};
        return sid.length != 0;
    };
    auto aclAt = [&](size_t offsetField, uint16_t presentBit, PieceAt& acl) {
        size_t offset = loadLe(data + offsetField, 4);
        // A present bit with offset 0 is valid and means a null ACL. The piece stays empty while
        // the control bit survives, and the SDDL conversion relies on that to tell the two apart.
        if (offset == 0 || !(pieces.control & presentBit))
            return true;
        if (offset < kDescriptorHeader || size - offset < kAclHeader)
            return false;
        size_t length = loadLe(data + offset + 2, 2);
        if (length < kAclHeader || length > size - offset)
            return false;
        acl = {offset, length};
        // Checked as parseAcl reads it, without making the entries: every file's descriptor is read this way.
        return walkAcl(data + offset, length, [](size_t, size_t) {});
    };
    if (!sidAt(4, pieces.owner) || !sidAt(8, pieces.group) || !aclAt(12, SE_SACL_PRESENT, pieces.sacl) ||
        !aclAt(16, SE_DACL_PRESENT, pieces.dacl))
        return failWithCode(ERROR_INVALID_SECURITY_DESCR);
    return true;
}

} // namespace

bool parseSecurityDescriptor(const uint8_t* data, size_t size, SecurityDescriptorParts& parts)
{
    // Reset first, so a failed parse leaves no parts from an earlier call.
    parts = SecurityDescriptorParts();
    DescriptorPieces pieces;
    if (!locatePieces(data, size, pieces))
        return false;
    parts.revision = data[0];
    parts.control = pieces.control;
    auto copy = [data](const PieceAt& piece) {
        return std::vector<uint8_t>(data + piece.offset, data + piece.offset + piece.length);
    };
    if (pieces.owner.length)
        parts.owner = copy(pieces.owner);
    if (pieces.group.length)
        parts.group = copy(pieces.group);
    if (pieces.sacl.length)
        parts.sacl = copy(pieces.sacl);
    if (pieces.dacl.length)
        parts.dacl = copy(pieces.dacl);
    return true;
}

bool securityDescriptorLayout(const uint8_t* data, size_t size, SecurityDescriptorLayout& layout)
{
    layout = SecurityDescriptorLayout();
    DescriptorPieces pieces;
    // Applies the same checks as parseSecurityDescriptor but copies no piece, which suits callers
    // who need just the control bits and presence.
    if (!locatePieces(data, size, pieces))
        return false;
    layout.control = pieces.control;
    layout.hasOwner = pieces.owner.length != 0;
    layout.hasGroup = pieces.group.length != 0;
    return true;
}

std::vector<uint8_t> buildSecurityDescriptor(const SecurityDescriptorParts& parts)
{
    std::vector<uint8_t> out(kDescriptorHeader, 0);
    // The revision is written as given; locatePieces accepts only 1 when the result is read back.
    out[0] = parts.revision;
    storeLe(out.data() + 2, parts.control | SE_SELF_RELATIVE, 2);
    auto append = [&](size_t offsetField, const std::vector<uint8_t>& bytes) {
        // The offset is the current end, so it must be stored before the bytes are added. With no
        // ACLs, a 16-byte owner lands at 20 and the group at 36. Pieces not appended keep offset
        // 0.
        storeLe(out.data() + offsetField, out.size(), 4);
        out.insert(out.end(), bytes.begin(), bytes.end());
    };
    // The order Windows writes them in: SACL, DACL, owner, group.
    if ((parts.control & SE_SACL_PRESENT) && parts.sacl)
        append(12, *parts.sacl);
    if ((parts.control & SE_DACL_PRESENT) && parts.dacl)
        append(16, *parts.dacl);
    if (!parts.owner.empty())
        append(4, parts.owner);
    if (!parts.group.empty())
        append(8, parts.group);
    return out;
}

bool convertSecurityDescriptorToSddl(const uint8_t* data, size_t size, uint32_t information, std::string& text)
{
    SecurityDescriptorParts parts;
    if (!parseSecurityDescriptor(data, size, parts))
        return false;
    // Cleared only after a successful parse, so on failure the caller's text is unchanged.
    text.clear();
    if ((information & OWNER_SECURITY_INFORMATION) && !parts.owner.empty())
        text += "O:" + sddlSid(parts.owner);
    if ((information & GROUP_SECURITY_INFORMATION) && !parts.group.empty())
        text += "G:" + sddlSid(parts.group);
    // Tests the control bit, not the ACL itself, so a null DACL still gets its "D:" section.
    if ((information & DACL_SECURITY_INFORMATION) && (parts.control & SE_DACL_PRESENT))
        text += "D:" + sddlAcl(parts.control, true, parts.dacl);
    if ((information & SACL_SECURITY_INFORMATION) && (parts.control & SE_SACL_PRESENT))
        text += "S:" + sddlAcl(parts.control, false, parts.sacl);
    return true;
}

} // namespace platform
