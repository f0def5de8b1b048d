/*
 * Attaches and detaches VHDX images through Hyper-V's WMI service, asks it for changed ranges, and
 * reads or writes the start of a disk directly in its file. Each of the three service calls sets
 * up COM, registers the service's methods, connects, fills in parameters and then judges the
 * method result. Attach and detach both rely on getDiskDeviceId to turn a mounted image into a
 * drive: attach returns that name, detach polls until the lookup comes back empty. The direct read
 * and write use no WMI and decide from the first block's table entry whether the file holds data
 * for it.
 */
#include "hostagents/zurozira/hyperv/vhd_utils.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/process_token.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/vhd_image_service.h"
#include "hostagents/zurozira/hyperv/vhdx.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// A key value of an object path in double quotes, with "\" and '"' escaped.
std::string quotedKeyValue(const std::string& value)
{
    std::string quoted = "\"";
    for (char c : value) {
        // The escape goes in front of the character, so a"b becomes "a\"b" and the inner quote
        // does not close the value.
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// The path as Hyper-V is given it: without a long-path prefix.
std::wstring withoutLongPathPrefix(const std::wstring& path)
{
    // The UNC form must be tested first because it also starts with the shorter prefix:
    // \\?\UNC\srv\share has to become \\srv\share, while the second test alone would leave
    // UNC\srv\share.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path.substr(4);
    return path;
}

constexpr const char* kNamespace = "root\\virtualization\\v2";
constexpr const char* kImageService = "Msvm_ImageManagementService";
constexpr const char* kMountedImage = "Msvm_MountedStorageImage";
constexpr uint32_t kChangesNotTracked = 0xC03A0030;
constexpr uint32_t kAccessDenied = 0x80070005;
// How long a detach waits for the disk's device to go, and when it says so.
constexpr int64_t kDetachWaitMessageMs = 60 * 1000;
constexpr int64_t kDetachWaitLimitMs = 10 * 60 * 1000;
constexpr int64_t kDetachPollMs = 500;

// COM on the calling thread for the length of one call, unless the thread has it already.
class ThreadCom {
public:
    // Each user declares this object before its WMI objects, so it is destroyed after them and COM
    // outlasts every interface they hold.
    ThreadCom() : result_(platform::coInitializeEx(platform::COINIT_MULTITHREADED)) {}
    ~ThreadCom()
    {
        // A successful initialisation, including one that finds COM already set up on the thread,
        // has to be balanced by one uninitialise. A failed one, such as a thread already in
        // another apartment mode, must not be, or it would undo the caller's own initialisation.
        if (platform::succeeded(result_))
            platform::coUninitialize();
    }
    // A copy would uninitialise a second time for a single initialisation.
    ThreadCom(const ThreadCom&) = delete;
    ThreadCom& operator=(const ThreadCom&) = delete;

private:
    platform::HRESULT result_;
};

// The input parameters of a method of the image-management service, once connected; null on failure.
std::shared_ptr<WmiInstance> imageMethodParameters(WmiRequestor& wmi, const char* method)
{
    return wmi.connect() ? wmi.getMethodInParameters(kImageService, method) : nullptr;
}

// Of a partially present first block, whether its first sector is there (kVhdxSuccess), as the offset lookup of
// such a block decides: kVhdxBlockNotPresent when not, kVhdxError when the file cannot say.
int firstSectorPresence(Vhdx& file)
{
    uint64_t bitmapEntry = 0;
    std::vector<uint8_t> bitmap;
    if (!file.sectorBitmapEntry(0, bitmapEntry))
        return kVhdxError;
    // The low three bits of an entry are its state. Unless they say the bitmap is present there is
    // nothing to read, and the sector counts as absent.
    if ((bitmapEntry & 7) != kVhdxSectorBitmapPresent)
        return kVhdxBlockNotPresent;
    if (!file.readAt(vhdxEntryFileOffset(bitmapEntry), 1, bitmap))
        return kVhdxError;
    // Bit 0 of the first byte stands for sector 0: a byte of 0x05 means present, 0x04 means not
    // present. One byte is therefore enough to read.
    return bitmap[0] & 1 ? kVhdxSuccess : kVhdxBlockNotPresent;
}

// Makes the account the object's owner, then gives it the access list.
bool takeOver(const std::wstring& path, const platform::Sid& account, const std::vector<uint8_t>& acl)
{
    // Ownership comes first because Windows lets an object's owner rewrite its access list even
    // when the current list grants nothing. The new owner stays in place if the second step then
    // fails.
    if (!platform::setNamedSecurityInfo(path, platform::OWNER_SECURITY_INFORMATION, account, nullptr)) {
        SystemError error;
        LOG_WARN("fixPermissions: SetNamedSecurityInfoA(Owner, %s) failed: %s", path, error);
        return false;
    }
    if (!platform::setNamedSecurityInfo(path, platform::DACL_SECURITY_INFORMATION, {}, &acl)) {
        SystemError error;
        LOG_WARN("fixPermissions: SetNamedSecurityInfoA(ACL, %s) failed: %s", path, error);
        return false;
    }
    return true;
}

} // namespace

bool fixPermissions(const std::wstring& path)
{
    // The token has to be open before the account can be read from it; nothing on disk has been
    // touched if either step fails.
    if (!platform::openProcessToken()) {
        SystemError error;
        LOG_WARN("fixPermissions: OpenProcessToken failed: %s", error);
        return false;
    }
    std::string sid;
    platform::Sid account;
    if (!platform::processTokenUser(sid) || !platform::convertStringSidToSid(sid, account)) {
        SystemError error;
        LOG_WARN("fixPermissions: GetTokenInformation failed: %s", error);
        return false;
    }
    // Only the agent's own account is granted the image and its folder: full access for Everyone would open the
    // disk's contents to every user of the host.
    const std::vector<uint8_t> acl =
        platform::buildAcl({{platform::ACCESS_ALLOWED_ACE_TYPE, 0, platform::GENERIC_ALL, account}});
    return takeOver(path, account, acl) && takeOver(parentPath(path), account, acl);
}

namespace VhdUtils {

std::string makeReferencePointPath(const std::string& identifier)
{
    // The first comma splits the identifier, so later commas belong to the second value. For
    // example A,B gives InstanceID="A",VirtualSystemIdentifier="B" after the class name.
    size_t comma = identifier.find(',');
    if (comma == std::string::npos || findNoCase(identifier, "InstanceID") != std::string::npos)
        return {};
    return "Msvm_VirtualSystemReferencePoint.InstanceID=" + quotedKeyValue(identifier.substr(0, comma)) +
           ",VirtualSystemIdentifier=" + quotedKeyValue(identifier.substr(comma + 1));
}

std::string makeReferencePointId(const std::string& objectPath)
{
    std::string text = objectPath;
    // Each part is searched for again from the start after every removal, until none is left; the
    // text shrinks each time, so the loop ends. The comma between the two values is not removed
    // and becomes the separator of the identifier.
    for (const char* part : {"Msvm_VirtualSystemReferencePoint.", "InstanceID=", "VirtualSystemIdentifier="}) {
        const std::string removed = part;
        for (size_t at = findNoCase(text, removed); at != std::string::npos; at = findNoCase(text, removed))
            text.erase(at, removed.size());
    }
    // The quotes around the key values go; a character the path escaped inside a value stays, without its escape.
    std::string id;
    // A backslash is dropped and the character after it taken as it is, so an escaped quote
    // survives while a bare one is skipped: "A\\B","C" gives A\B,C. A backslash at the very end
    // has nothing to escape and is kept.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            id += text[++i];
        else if (text[i] != '"')
            id += text[i];
    }
    return id;
}

// The device path is reshaped into a PNPDeviceID: \\?\scsi#disk#1#{class} loses its prefix and
// everything from the last #, leaving scsi#disk#1. The image must not be null, and COM must
// already be set up by the caller, since no ThreadCom is made here.
std::string getDiskDeviceId(const std::shared_ptr<WmiInstance>& image)
{
    std::string id = image->getStringProperty("PnpDevicePath");
    if (id.size() >= 4 && equalsNoCase(id.substr(0, 4), "\\\\?\\"))
        id = id.substr(4);
    size_t last = id.rfind('#');
    if (last != std::string::npos)
        id = id.substr(0, last);
    // Each # becomes two backslashes, because WQL reads a doubled backslash in a literal as one:
    // scsi#disk#1 is sent as scsi\\disk\\1 and matches scsi\disk\1.
    std::string escaped;
    for (char c : id)
        escaped += c == '#' ? std::string("\\\\") : std::string(1, c);
    WmiRequestor cimv2("root\\cimv2", "", "");
    if (!cimv2.connect()) {
        LOG_WARN("Unable to connect to the %s WMI namespace: %s", "root\\cimv2", cimv2.getLastErrorText());
        return {};
    }
    // The identifier comes from the image's device path: its quotes are escaped too, so that it stays one value.
    std::string literal;
    for (char c : escaped)
        literal += c == '\'' ? std::string("\\'") : std::string(1, c);
    std::shared_ptr<WmiEnumerator> drives =
        cimv2.execQuery("SELECT * FROM Win32_DiskDrive WHERE PNPDeviceID='" + literal + "'");
    if (!drives) {
        LOG_WARN("Unable to find the %s with PNPDeviceID %s: %s", "Win32_DiskDrive", escaped, cimv2.getLastErrorText());
        return {};
    }
    // PNPDeviceID identifies one device, so the first row is the answer; no row gives an empty
    // string, which detachVhd reads as the drive being gone.
    std::shared_ptr<WmiInstance> drive = drives->next(-1);
    return drive ? drive->getStringProperty("DeviceID") : std::string();
}

bool attachVhd(const std::wstring& path, std::string& device, bool writable)
{
    ThreadCom com;
    VhdImageService::registerMethods();
    WmiRequestor wmi(kNamespace, "", "");
    std::shared_ptr<WmiInstance> in = imageMethodParameters(wmi, "AttachVirtualHardDisk");
    if (!in)
        return false;
    // The service gets the path without its prefix, while fixPermissions below is given the
    // caller's original path.
    const std::string source = platform::toUtf8(withoutLongPathPrefix(path));
    if (in->putString("Path", source) != 0 || in->putBool("AssignDriveLetter", false) != 0 ||
        in->putBool("ReadOnly", !writable) != 0)
        return false;
    std::shared_ptr<WmiInstance> out;
    WmiMethodResult result = wmi.invokeMethod(kImageService, "AttachVirtualHardDisk", in, out, 0);
    // The code says that the call failed and the status says why. Only access denied leads to a
    // repair, and the second attempt reuses the same parameters; its result replaces the first and
    // is judged below like any other.
    if (result.code != 0 && result.status == kAccessDenied && fixPermissions(path))
        result = wmi.invokeMethod(kImageService, "AttachVirtualHardDisk", in, out, 0);
    if (result.code != 0) {
        logMethodFailure("AttachVirtualHardDisk", result);
        return false;
    }
    // The mounted image is reached through the job the method returned, as an associated object,
    // rather than by searching for the path.
    const std::string job = out ? out->getStringProperty("Job") : std::string();
    std::shared_ptr<WmiEnumerator> images = wmi.associatorsOf(job, kMountedImage);
    if (!images) {
        LOG_WARN("Unable to determine the Msvm_MountedStorageImage for a mounted VHD %s", source);
        return false;
    }
    std::shared_ptr<WmiInstance> image = images->next(-1);
    if (!image) {
        LOG_WARN("Unable to find a Msvm_MountedStorageImage for a mounted VHD %s", source);
        return false;
    }
    device = getDiskDeviceId(image);
    return !device.empty();
}

bool detachVhd(const std::wstring& path, std::vector<std::string>& devices)
{
    ThreadCom com;
    VhdImageService::registerMethods();
    WmiRequestor wmi(kNamespace, "", "");
    if (!wmi.connect())
        return false;
    // Stripped in the same way as in attachVhd, so that the name searched for has the spelling the
    // image was attached under.
    const std::string source = platform::toUtf8(withoutLongPathPrefix(path));
    std::shared_ptr<WmiEnumerator> images =
        wmi.execQuery(std::string("SELECT * FROM ") + kMountedImage + " WHERE Name='" + wqlLiteral(source) + "'");
    if (!images) {
        LOG_WARN("Unable to find any mounts for %s: %s", source, wmi.getLastErrorText());
        return false;
    }
    while (std::shared_ptr<WmiInstance> image = images->next(-1)) {
        // The drive name has to be read before the detach, since afterwards the lookup no longer
        // finds it.
        const std::string device = getDiskDeviceId(image);
        std::shared_ptr<WmiInstance> out;
        WmiMethodResult result = wmi.invokeMethod(image, "DetachVirtualHardDisk", nullptr, out, 0);
        if (result.code != 0) {
            logMethodFailure("DetachVirtualHardDisk", result);
            // Names of images detached earlier in this loop stay in the caller's list, so it shows
            // how far the work got.
            return false;
        }
        // The device goes once Windows has let the disk go; a device that stays past the limit fails the detach
        // rather than holding the caller for ever.
        const int64_t started = platform::steadyMs();
        bool told = false;
        // The first check comes without a delay, then one every half second. The flag keeps the
        // warning to one per image; each image has its own clock and limit.
        while (!getDiskDeviceId(image).empty()) {
            const int64_t waited = platform::steadyMs() - started;
            if (waited >= kDetachWaitMessageMs && !told) {
                LOG_WARN("VhdUtils::detachVhd(%s) has been waiting %d seconds for the %s to disappear, associated "
                         "with %s",
                         source, waited / 1000, device, image->getStringProperty("PnpDevicePath"));
                told = true;
            }
            if (waited >= kDetachWaitLimitMs)
                return false;
            platform::sleepMs(kDetachPollMs);
        }
        devices.push_back(device);
    }
    return true;
}

bool getVirtualDiskChanges(const std::wstring& path, const std::string& limitId, uint64_t length,
                           std::vector<Extent>& extents)
{
    ThreadCom com;
    VhdImageService::registerMethods();
    WmiRequestor wmi(kNamespace, "", "");
    std::shared_ptr<WmiInstance> in = imageMethodParameters(wmi, "GetVirtualDiskChanges");
    if (!in)
        return false;
    const std::string source = platform::toUtf8(withoutLongPathPrefix(path));
    // The query covers the disk from byte 0, so length should be the size of the whole span the
    // caller wants answered.
    if (in->putString("Path", source) != 0 || in->putString("LimitId", limitId) != 0 ||
        in->putBool("TargetSnapshotId", true) != 0 || in->putUInt64Text("ByteOffset", "0") != 0 ||
        in->putUInt64Text("ByteLength", std::to_string(length)) != 0)
        return false;
    std::shared_ptr<WmiInstance> out;
    WmiMethodResult result = wmi.invokeMethod(kImageService, "GetVirtualDiskChanges", in, out, 0);
    if (result.code != 0) {
        // The constant has its top bit set, so the code is compared as unsigned 32-bit; a negative
        // signed value would otherwise not match.
        if (static_cast<uint32_t>(result.code) == kChangesNotTracked) {
            // This is a marker and not a range: the call succeeds, and the caller must tell one
            // extent of length 0 from an empty list, which means that no changes were reported.
            extents.assign(1, Extent{0, 0});
            return true;
        }
        LOG_WARN("%s.%s(%s, %s, %d-%d) failed: %d (0x%08x)", kImageService, "GetVirtualDiskChanges", source, limitId, 0,
                 length, result.code, static_cast<uint32_t>(result.code));
        if (!result.errorSummary.empty())
            LOG_WARN("WMI Error Summary Description:\n%s", result.errorSummary);
        if (!result.errorDescription.empty())
            LOG_WARN("WMI Error Description:\n%s", result.errorDescription);
        return false;
    }
    // Stays 0 when there is no output object, so the warning below has a value to print. An answer
    // for part of the range is refused: with length 1000 and 600 processed, changes in the last
    // 400 bytes would go unnoticed.
    uint64_t processed = 0;
    if (!out || !out->readUInt64Property("ProcessedByteLength", processed) || processed < length) {
        LOG_WARN("%s only processed %u out of %u bytes for file %s", "GetVirtualDiskChanges", processed, length,
                 source);
        return false;
    }
    std::vector<uint64_t> offsets = out->getUInt64ArrayProperty("ChangedByteOffsets");
    std::vector<uint64_t> lengths = out->getUInt64ArrayProperty("ChangedByteLengths");
    // Offsets and lengths are paired by index, so arrays of different sizes cannot be matched up.
    if (offsets.size() != lengths.size()) {
        LOG_WARN("%s returned an unmatched set of offset/length arrays (%u vs. %s)", "GetVirtualDiskChanges",
                 offsets.size(), std::to_string(lengths.size()));
        return false;
    }
    std::vector<Extent> found;
    for (size_t i = 0; i < offsets.size(); ++i)
        found.push_back(Extent{offsets[i], lengths[i]});
    // Ranges (8,4), (0,4), (8,2) come out as (0,4), (8,2), (8,4). Neighbouring or overlapping
    // ranges are not merged.
    std::sort(found.begin(), found.end(), [](const Extent& a, const Extent& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
    });
    // The caller's list is replaced only here and for the marker above; a call that returns false
    // leaves it as it was.
    extents = std::move(found);
    return true;
}

int readVirtual(const std::wstring& path, uint8_t* buffer, uint32_t length)
{
    Vhdx file(path);
    if (!file.open(0))
        return kVhdxError;
    // Only entry 0 is looked up, and it gives the file position of one block. Bytes past that
    // block's end in the file need not belong to the next virtual block.
    if (length > file.blockSize()) {
        LOG_WARN("VhdUtils::readVirtual: Requested length %u is not supported because it is larger than the %u block "
                 "size of %s",
                 length, file.blockSize(), path);
        return kVhdxNotSupported;
    }
    uint64_t entry = 0;
    if (!file.payloadEntry(0, entry))
        return kVhdxBlockNotPresent;
    // The low three bits hold the block's state; the file position is taken from the same entry by
    // vhdxEntryFileOffset.
    switch (entry & 7) {
    // These two states read as zeros without any access to the block's data.
    case 2:
    case 3: std::memset(buffer, 0, length); return kVhdxSuccess;
    case kVhdxPayloadFullyPresent:
    case kVhdxPayloadPartiallyPresent: {
        if (!vhdxEntryHasData(entry))
            return kVhdxError;
        // A partially present block may hold only some of its sectors, so the bitmap is asked
        // first; its answer, absent or error, is passed on unchanged.
        if ((entry & 7) == kVhdxPayloadPartiallyPresent) {
            int present = firstSectorPresence(file);
            if (present != kVhdxSuccess)
                return present;
        }
        // Reading goes through a temporary, so the caller's buffer is untouched when the read
        // fails.
        std::vector<uint8_t> bytes;
        if (!file.readAt(vhdxEntryFileOffset(entry), length, bytes))
            return kVhdxError;
        std::memcpy(buffer, bytes.data(), length);
        return kVhdxSuccess;
    }
    case 0:
    case 1: return kVhdxBlockNotPresent;
    default: return kVhdxError;
    }
}

int writeVirtual(const std::wstring& path, const uint8_t* buffer, uint32_t length)
{
    Vhdx file(path);
    if (!file.open(1))
        return kVhdxError;
    if (length > file.blockSize()) {
        LOG_WARN("VhdUtils::writeVirtual: Requested length %u is not supported because it is larger than the %u MB "
                 "block size of %s",
                 length, file.blockSize() / (1024 * 1024), path);
        return kVhdxError;
    }
    uint64_t entry = 0;
    if (!file.payloadEntry(0, entry))
        return kVhdxBlockNotPresent;
    const uint64_t state = entry & 7;
    // Data is only overwritten where the block already has a place in the file. The entry and the
    // sector bitmap are not changed, which is why a partially present block must already have its
    // first sector marked.
    if (state == kVhdxPayloadPartiallyPresent || state == kVhdxPayloadFullyPresent) {
        if (!vhdxEntryHasData(entry))
            return kVhdxError;
        if (state == kVhdxPayloadPartiallyPresent) {
            int present = firstSectorPresence(file);
            if (present != kVhdxSuccess)
                return present;
        }
        // Success needs the flush as well as the write; after a failed flush the result is an
        // error even though the write itself went through.
        return file.writeAt(vhdxEntryFileOffset(entry), buffer, length) && file.flush() ? kVhdxSuccess : kVhdxError;
    }
    // States 2 and 3, which readVirtual answers with zeros, count as not present here, because
    // there is no block in the file to write into. Any other state left over is an error.
    return state <= 3 ? kVhdxBlockNotPresent : kVhdxError;
}

} // namespace VhdUtils
