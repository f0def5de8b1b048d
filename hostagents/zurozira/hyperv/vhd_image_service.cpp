/*
 * Handles WMI calls that attach a .vhdx as a drive, detach it, list its changed ranges or describe
 * a disk file. Attaching copies the image's data into a new drive, and detaching a writable drive
 * copies the differences back before the drive is removed. The platform's list of attached images
 * links the two steps; nothing about an attached disk is kept here. Parameters are read through
 * helpers that turn a missing or mistyped value into an empty one. Failures reach the caller as a
 * ReturnValue, as a recorded job or as an HRESULT, depending on the method, so registerMethods
 * must run before any of this takes effect.
 */
#include "hostagents/zurozira/hyperv/vhd_image_service.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/hyperv_image_wmi.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wmi_method_handlers.h"
#include "hostagents/platform/wmi_object_text.h"
#include "hostagents/platform/wmi_types.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/extent.h"
#include "hostagents/zurozira/hyperv/vhd_footer.h"
#include "hostagents/zurozira/hyperv/vhdx.h"
#include "hostagents/zurozira/hyperv/vhdx_block_io.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace {

// These go into the ReturnValue output, which is separate from the HRESULT: a handler that returns
// WBEM_S_NO_ERROR may still have put kFailed or kInvalidParameter there.
constexpr uint32_t kJobStarted = 4096;
constexpr uint32_t kFailed = 32768;
constexpr uint32_t kInvalidParameter = 32773;

std::wstring drivePath(uint32_t number) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(number); }

// Sharing both reading and writing lets this open succeed while other handles to the drive are in
// use.
platform::HANDLE openDrive(uint32_t number, uint32_t access)
{
    return platform::createFileW(drivePath(number), access, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                 platform::OPEN_EXISTING, 0);
}

// Moves the handle's file pointer once and then reads on from there, so one handle must not serve
// two threads at a time. Reaching the end early is no failure: if 4096 bytes are asked for and
// only 1024 exist, the other 3072 are set to zero.
bool readAt(platform::HANDLE handle, uint64_t offset, uint8_t* buffer, uint32_t length)
{
    if (!platform::setFilePointerEx(handle, static_cast<int64_t>(offset), nullptr, platform::FILE_BEGIN))
        return false;
    uint32_t done = 0;
    while (done < length) {
        uint32_t got = 0;
        if (!platform::readFile(handle, buffer + done, length - done, &got))
            return false;
        if (got == 0) {
            std::memset(buffer + done, 0, length - done);
            break;
        }
        done += got;
    }
    return true;
}

bool writeAt(platform::HANDLE handle, uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    if (!platform::setFilePointerEx(handle, static_cast<int64_t>(offset), nullptr, platform::FILE_BEGIN))
        return false;
    uint32_t done = 0;
    while (done < length) {
        uint32_t put = 0;
        // A write that succeeds but takes no bytes counts as a failure, since the loop would
        // otherwise never end.
        if (!platform::writeFile(handle, buffer + done, length - done, &put) || put == 0)
            return false;
        done += put;
    }
    return true;
}

bool samePath(const std::wstring& a, const std::wstring& b)
{
    return equalsNoCase(platform::toUtf8(a), platform::toUtf8(b));
}

// Fills the drive with every block that the chain holds data for; blocks without data stay holes.
bool fillDrive(VhdxBlockIo& disk, uint32_t number)
{
    platform::HANDLE drive = openDrive(number, platform::GENERIC_READ | platform::GENERIC_WRITE);
    if (drive == platform::INVALID_HANDLE_VALUE)
        return false;
    // One buffer of a full block serves every round; only its first length bytes count in a given
    // round.
    std::vector<uint8_t> block(disk.blockSize());
    bool ok = true;
    for (uint64_t b = 0; ok && b < disk.blockCount(); ++b) {
        if (!disk.blockHasDataInChain(b))
            continue;
        const uint64_t start = b * disk.blockSize();
        // The last block may reach past the end of the disk and is cut to fit. With 2 MiB blocks
        // and a 5 MiB disk, block 2 starts at 4 MiB and gets a length of 1 MiB.
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(disk.blockSize(), disk.virtualSize() - start));
        ok = disk.read(start, block.data(), length) && writeAt(drive, start, block.data(), length);
    }
    // Data still in a cache could fail to reach the drive later, so the fill counts as done only
    // once the flush succeeds.
    ok = ok && platform::flushFileBuffers(drive);
    // The caller builds its SystemError after this function returns, so closing the drive must not
    // replace the error of the step that failed. The object has to be declared before closeHandle
    // to cover it.
    platform::ErrorPreserver keep;
    platform::closeHandle(drive);
    return ok;
}

// Carries the drive's bytes back into the .vhdx: a block whose bytes differ from what the file reads, or that was
// written where the chain held nothing, is written (allocated when needed); a block that held data in the chain and
// that the drive holds no data for any more (unmapped) is marked unmapped, so it reads zeros as the drive did.
bool carryBack(const std::wstring& path, uint32_t number)
{
    VhdxBlockIo disk(path);
    if (!disk.open(true))
        return false;
    platform::HANDLE drive = openDrive(number, platform::GENERIC_READ);
    if (drive == platform::INVALID_HANDLE_VALUE)
        return false;
    std::vector<uint8_t> written(disk.blockSize()), current(disk.blockSize());
    bool ok = true;
    for (uint64_t b = 0; ok && b < disk.blockCount(); ++b) {
        const uint64_t start = b * disk.blockSize();
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(disk.blockSize(), disk.virtualSize() - start));
        platform::AllocatedRange range;
        uint32_t returned = 0;
        // Only whether any range exists matters, so room for one is enough. A failed query counts
        // as data: the block is then read and compared, whereas taking it for a hole would unmap
        // it and lose its contents.
        bool hasData = !platform::queryAllocatedRanges(drive, start, length, &range, 1, &returned) || returned > 0;
        if (!hasData) {
            // A block that is a hole on both sides needs nothing; unmapping is only for one the
            // chain still holds data for.
            if (disk.blockHasDataInChain(b))
                ok = disk.unmapBlock(b);
            continue;
        }
        // Both buffers must be filled for the same length before memcmp looks at them; if either
        // read fails, ok stops the comparison, the write and the loop.
        ok = readAt(drive, start, written.data(), length) && disk.read(start, current.data(), length);
        // A block that nothing in the chain held was written through the disk: it is allocated even when what was
        // written reads like the zeros it read before, as a disk allocates on any write.
        if (ok && (!disk.blockHasDataInChain(b) || std::memcmp(written.data(), current.data(), length) != 0))
            ok = disk.write(start, written.data(), length);
    }
    platform::ErrorPreserver keep;
    platform::closeHandle(drive);
    return ok;
}

// A missing object, a missing property and a value of another type all come back as an empty
// string, so callers need a single check. The length comes from the BSTR itself and not from a
// search for a terminator.
std::wstring textParameter(const platform::WbemObjectPtr& in, const wchar_t* name)
{
    platform::Variant value;
    if (!in || in->get(name, &value, nullptr) != platform::S_OK || value.vt != platform::VT_BSTR)
        return {};
    return std::wstring(value.bstrVal, platform::sysStringLen(value.bstrVal));
}

// An absent value stays distinct from false, which lets attachVirtualHardDisk refuse a call
// without ReadOnly instead of attaching the disk as writable.
std::optional<bool> boolParameter(const platform::WbemObjectPtr& in, const wchar_t* name)
{
    platform::Variant value;
    if (!in || in->get(name, &value, nullptr) != platform::S_OK || value.vt != platform::VT_BOOL)
        return std::nullopt;
    return value.boolVal != 0;
}

std::optional<uint64_t> numberParameter(const platform::WbemObjectPtr& in, const wchar_t* name)
{
    std::wstring text = textParameter(in, name); // 64-bit numbers travel as decimal text
    // The digit check is needed because stoull also takes leading spaces and signs, and would turn
    // "-1" into 18446744073709551615. That largest 64-bit value has 20 digits; a greater number of
    // 20 digits passes here, but makes stoull throw and ends as nullopt below.
    if (text.empty() || text.size() > 20 || text.find_first_not_of(L"0123456789") != std::wstring::npos)
        return std::nullopt;
    try {
        return std::stoull(platform::toUtf8(text));
    } catch (...) {
        return std::nullopt;
    }
}

// Does nothing when the call has no output object, so the handlers need not check for one.
void putOut(platform::WmiMethodCall& call, const wchar_t* name, platform::Variant& value)
{
    if (call.out)
        call.out->put(name, &value, 0);
}

void putReturn(platform::WmiMethodCall& call, uint32_t code, const std::wstring& job = {})
{
    platform::Variant value;
    value.vt = platform::VT_UI4; // a uint32 property: values past 2^31 are refused in a VT_I4
    value.ulVal = code;
    putOut(call, L"ReturnValue", value);
    // Job is put only when a path is given, which is the case for finishAsJob; the direct answers
    // carry ReturnValue alone.
    if (!job.empty()) {
        platform::Variant path;
        path.vt = platform::VT_BSTR;
        path.bstrVal = platform::sysAllocString(job.c_str());
        putOut(call, L"Job", path);
    }
}

// Hands numbers out as an array of decimal strings, the same form numberParameter reads. An empty
// vector gives an array of no elements.
void putNumbers(platform::WmiMethodCall& call, const wchar_t* name, const std::vector<uint64_t>& numbers)
{
    platform::Variant value;
    value.vt = static_cast<platform::VARTYPE>(platform::VT_ARRAY | platform::VT_BSTR);
    value.parray = platform::safeArrayCreateVector(platform::VT_BSTR, 0, static_cast<uint32_t>(numbers.size()));
    for (size_t i = 0; i < numbers.size(); ++i) {
        platform::BSTR text = platform::sysAllocString(std::to_wstring(numbers[i]).c_str());
        platform::safeArrayPutElement(value.parray, static_cast<int32_t>(i), text);
        // SafeArrayPutElement stores its own copy of the string, so this one has to be freed in
        // each round.
        platform::sysFreeString(text);
    }
    putOut(call, name, value);
}

// The Win32 code of a failure; a failure that left none is still one (ERROR_GEN_FAILURE), never a success.
uint32_t failureCode(const SystemError& error)
{
    return error.code() != 0 ? static_cast<uint32_t>(error.code()) : platform::ERROR_GEN_FAILURE;
}

// The method's outcome as a finished job: ReturnValue 4096 with the job's path.
platform::HRESULT finishAsJob(platform::WmiMethodCall& call, uint32_t error, const std::string& description,
                              std::optional<uint32_t> disk)
{
    // The work is over by now, and an error of 0 records a success. ReturnValue is 4096 either
    // way, so a caller learns the outcome from the job; without a job path there would be nothing
    // to look at, hence the WBEM_E_FAILED below.
    std::wstring job = platform::recordHyperVJob(call.methodName, error, description, disk);
    if (job.empty())
        return platform::WBEM_E_FAILED;
    putReturn(call, kJobStarted, job);
    return platform::WBEM_S_NO_ERROR;
}

platform::HRESULT attachVirtualHardDisk(platform::WmiMethodCall& call)
{
    const std::wstring source = textParameter(call.in, L"Path");
    const std::optional<bool> readOnly = boolParameter(call.in, L"ReadOnly");
    if (source.empty() || !readOnly) {
        putReturn(call, kInvalidParameter);
        return platform::WBEM_S_NO_ERROR;
    }
    // An image may back only one drive at a time. With two, each detach would carry its own
    // drive's bytes into the same file, and the later one would undo what the earlier one wrote.
    for (const platform::AttachedDiskImage& image : platform::listAttachedDiskImages()) {
        if (samePath(image.source, source))
            return finishAsJob(call, platform::ERROR_SHARING_VIOLATION,
                               platform::toUtf8(source) + " is attached already", std::nullopt);
    }
    // The service opens the image under its own account, which gets only what the file grants the agent's account.
    bool granted = false;
    // A writable disk needs write access from the start, although the file is written only at
    // detach; otherwise the refusal would come after the drive had been changed.
    const uint32_t access = *readOnly ? platform::GENERIC_READ : platform::GENERIC_READ | platform::GENERIC_WRITE;
    // A check that could not be carried out is told apart from one that answered no: the first
    // reports the system's error, the second ERROR_ACCESS_DENIED.
    if (!platform::accessCheck(source, access, granted)) {
        SystemError error;
        return finishAsJob(call, failureCode(error), "Unable to open " + platform::toUtf8(source), std::nullopt);
    }
    if (!granted)
        return finishAsJob(call, platform::ERROR_ACCESS_DENIED, "Access to " + platform::toUtf8(source) + " is denied",
                           std::nullopt);
    VhdxBlockIo disk(source);
    if (!disk.open(false)) {
        SystemError error;
        return finishAsJob(call, failureCode(error), "Unable to open " + platform::toUtf8(source), std::nullopt);
    }
    // The disk is filled before it is handed out; a read-only one refuses writes only from then on.
    uint32_t number = 0;
    if (!platform::createAttachedDiskImage(source, disk.virtualSize(), false, number)) {
        SystemError error;
        return finishAsJob(call, failureCode(error), "Unable to make a disk for " + platform::toUtf8(source),
                           std::nullopt);
    }
    // The order matters: the drive is made read-only only after fillDrive has succeeded, because
    // the fill itself writes to it.
    if (!fillDrive(disk, number) || (*readOnly && !platform::setAttachedDiskReadOnly(number))) {
        // The error is captured before the removal, which may set another one. Removing the drive
        // keeps a partly filled disk from staying attached.
        SystemError error;
        platform::removeAttachedDiskImage(number);
        return finishAsJob(call, failureCode(error), "Unable to read " + platform::toUtf8(source) + " into its disk",
                           std::nullopt);
    }
    return finishAsJob(call, 0, {}, number);
}

platform::HRESULT detachVirtualHardDisk(platform::WmiMethodCall& call)
{
    // The target's InstanceID gives only a drive number; the list then supplies the source path
    // and the read-only flag for it. An unknown ID and a number that is no longer listed both end
    // in WBEM_E_NOT_FOUND.
    const std::optional<uint32_t> number = platform::attachedDiskOfImage(textParameter(call.target, L"InstanceID"));
    std::optional<platform::AttachedDiskImage> found;
    for (const platform::AttachedDiskImage& image : platform::listAttachedDiskImages())
        if (number && image.number == *number)
            found = image;
    if (!found)
        return platform::WBEM_E_NOT_FOUND;
    // A read-only drive has nothing to carry back and goes straight to removal. When carrying back
    // fails, the handler returns before the removal, so the drive stays attached with its contents
    // and the detach can be called again.
    if (!found->readOnly && !carryBack(found->source, found->number)) {
        SystemError error;
        LOG_WARN("DetachVirtualHardDisk: Unable to write %s back into %s: %s", drivePath(found->number), found->source,
                 error);
        putReturn(call, kFailed);
        return platform::WBEM_S_NO_ERROR;
    }
    putReturn(call, platform::removeAttachedDiskImage(found->number) ? 0 : kFailed);
    return platform::WBEM_S_NO_ERROR;
}

// Answers from a text file beside the image, named after it with ".changes" added. Its lines are
// "id=" with a change ID the list answers for, "return=" with a code to give back, or an offset
// and a length in bytes. The IDs are checked only after the last line, so they may stand before or
// after the ranges.
platform::HRESULT getVirtualDiskChanges(platform::WmiMethodCall& call)
{
    const std::wstring path = textParameter(call.in, L"Path");
    const std::string limitId = platform::toUtf8(textParameter(call.in, L"LimitId"));
    const std::optional<uint64_t> offset = numberParameter(call.in, L"ByteOffset");
    const std::optional<uint64_t> length = numberParameter(call.in, L"ByteLength");
    if (path.empty() || limitId.empty() || !offset || !length) {
        putReturn(call, kInvalidParameter);
        return platform::WBEM_S_NO_ERROR;
    }
    const std::string listPath = platform::toUtf8(path) + ".changes";
    std::string text;
    if (!platform::files().readFile(listPath, text)) {
        SystemError error;
        LOG_WARN("GetVirtualDiskChanges: Unable to read the change list %s: %s", listPath, error);
        putReturn(call, kFailed);
        return platform::WBEM_S_NO_ERROR;
    }
    std::istringstream lines(text);
    std::string line;
    bool answers = false;
    std::vector<uint64_t> offsets, lengths;
    // The length is capped so that the sum cannot wrap. An offset of 10 with a length of
    // UINT64_MAX gives an end of UINT64_MAX, not 9.
    const uint64_t end = *offset + std::min(*length, UINT64_MAX - *offset);
    while (std::getline(lines, line)) {
        // Such a line ends the call with its code, whatever ranges or IDs were read before it.
        // Base 0 takes hexadecimal too: "return=0x10" gives 16.
        if (line.rfind("return=", 0) == 0) {
            putReturn(call, static_cast<uint32_t>(std::strtoul(line.c_str() + 7, nullptr, 0)));
            return platform::WBEM_S_NO_ERROR;
        }
        if (line.rfind("id=", 0) == 0) {
            // A list may name several IDs, and one match is enough; a later line that differs does
            // not undo it.
            answers = answers || line.substr(3) == limitId;
            continue;
        }
        std::istringstream fields(line);
        Extent extent;
        // Lines that do not start with two numbers, blank ones among them, are skipped.
        if (!(fields >> extent.offset >> extent.length))
            continue;
        // Ranges over the range asked for only.
        if (extent.offset >= end || extent.offset + std::min(extent.length, UINT64_MAX - extent.offset) <= *offset)
            continue;
        // Cuts the extent to the range asked for. For a request of 100 bytes at 100, the end is
        // 200: an extent of 100 bytes at 50 becomes 50 bytes at 100, and one of 100 bytes at 150
        // becomes 50 bytes at 150. Both vectors grow together, so equal indexes belong to one
        // range.
        const uint64_t first = std::max(extent.offset, *offset);
        offsets.push_back(first);
        lengths.push_back(std::min(extent.length - (first - extent.offset), end - first));
    }
    // An unknown ID has to fail: an empty answer would tell the caller that nothing changed since
    // then.
    if (!answers) {
        LOG_WARN("GetVirtualDiskChanges: %s has no changes since %s", listPath, limitId);
        putReturn(call, kFailed);
        return platform::WBEM_S_NO_ERROR;
    }
    // The whole length asked for counts as processed, even when no range was found in it.
    platform::Variant processed;
    processed.vt = platform::VT_BSTR;
    processed.bstrVal = platform::sysAllocString(std::to_wstring(*length).c_str());
    putOut(call, L"ProcessedByteLength", processed);
    putNumbers(call, L"ChangedByteOffsets", offsets);
    putNumbers(call, L"ChangedByteLengths", lengths);
    putReturn(call, 0);
    return platform::WBEM_S_NO_ERROR;
}

// A disk file's settings as Hyper-V hands them out: the embedded Msvm_VirtualHardDiskSettingData in CIM XML.
std::wstring diskSettingsXml(const std::wstring& path, const std::wstring& parent, uint64_t size, int type, int format)
{
    // A property that is not present keeps its element but gets no value element, which CIM XML
    // reads as null. Values go through escapeXml because a path may hold characters such as an
    // ampersand; names and types are literals from the calls below.
    auto property = [](const wchar_t* name, const wchar_t* type, const std::wstring& value, bool present) {
        return std::wstring(L"<PROPERTY NAME=\"") + name + L"\" TYPE=\"" + type + L"\">" +
               (present ? L"<VALUE>" + platform::escapeXml(value) + L"</VALUE>" : L"") + L"</PROPERTY>";
    };
    return L"<INSTANCE CLASSNAME=\"Msvm_VirtualHardDiskSettingData\">" + property(L"Path", L"string", path, true) +
           property(L"ParentPath", L"string", parent, !parent.empty()) +
           property(L"MaxInternalSize", L"uint64", std::to_wstring(size), true) +
           property(L"Type", L"uint16", std::to_wstring(type), true) +
           property(L"Format", L"uint16", std::to_wstring(format), true) + L"</INSTANCE>";
}

// GetVirtualHardDiskSettingData (GetVirtualHardDiskInfo before 6.2): the file read as the service's own account
// reads it, refused with a failed job of ERROR_ACCESS_DENIED when the file does not grant the agent's account. A
// VHDX names its parent by its locator (the parent must exist); a VHD's parent locators are not read here, so a
// differencing VHD fails with ERROR_NOT_SUPPORTED rather than answering without its parent.
platform::HRESULT answerDiskSettings(platform::WmiMethodCall& call, const wchar_t* outName)
{
    constexpr int kFixed = 2, kDynamic = 3, kDifferencing = 4;
    constexpr int kVhdFormat = 2, kVhdxFormat = 3;
    const std::wstring path = textParameter(call.in, L"Path");
    if (path.empty()) {
        putReturn(call, kInvalidParameter);
        return platform::WBEM_S_NO_ERROR;
    }
    bool granted = false;
    if (!platform::accessCheck(path, platform::GENERIC_READ, granted)) {
        SystemError error;
        return finishAsJob(call, failureCode(error), "Unable to open " + platform::toUtf8(path), std::nullopt);
    }
    if (!granted)
        return finishAsJob(call, platform::ERROR_ACCESS_DENIED, "Access to " + platform::toUtf8(path) + " is denied",
                           std::nullopt);
    std::wstring settings;
    Vhdx vhdx(path);
    VhdFooter footer;
    // VHDX is tried first and the VHD footer only when that fails. A file that neither reader
    // accepts ends as ERROR_INVALID_DATA.
    if (vhdx.open(0)) {
        settings = diskSettingsXml(path, vhdx.getParentPath(), vhdx.virtualSize(),
                                   vhdx.hasParent() ? kDifferencing : kDynamic, kVhdxFormat);
    } else if (readVhdFooter(path, footer) == 0) {
        if (footer.diskType == kVhdDifferencing)
            return finishAsJob(call, platform::ERROR_NOT_SUPPORTED,
                               "The parent of " + platform::toUtf8(path) + " cannot be read", std::nullopt);
        // Only fixed and dynamic remain here: readVhdFooter fails for a type other than the three
        // it knows, and differencing has returned above.
        settings = diskSettingsXml(path, L"", footer.currentSize, footer.diskType == kVhdFixed ? kFixed : kDynamic,
                                   kVhdFormat);
    } else {
        return finishAsJob(call, platform::ERROR_INVALID_DATA, platform::toUtf8(path) + " is no virtual hard disk",
                           std::nullopt);
    }
    // Success is answered directly with the settings and a ReturnValue of 0, with no job; only the
    // failures above record one.
    platform::Variant value;
    value.vt = platform::VT_BSTR;
    value.bstrVal = platform::sysAllocString(settings.c_str());
    putOut(call, outName, value);
    putReturn(call, 0);
    return platform::WBEM_S_NO_ERROR;
}

} // namespace

namespace VhdImageService {

// The flag makes a repeated call do nothing, also when several threads call at once, so each
// handler is registered a single time.
void registerMethods()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        platform::registerWmiMethodHandler(L"Msvm_ImageManagementService", L"AttachVirtualHardDisk",
                                           attachVirtualHardDisk);
        platform::registerWmiMethodHandler(L"Msvm_ImageManagementService", L"GetVirtualDiskChanges",
                                           getVirtualDiskChanges);
        platform::registerWmiMethodHandler(L"Msvm_MountedStorageImage", L"DetachVirtualHardDisk",
                                           detachVirtualHardDisk);
        // This method and the next share one handler and differ only in the output that receives
        // the settings, so the lambdas fix that name.
        platform::registerWmiMethodHandler(
            L"Msvm_ImageManagementService", L"GetVirtualHardDiskSettingData",
            [](platform::WmiMethodCall& call) { return answerDiskSettings(call, L"SettingData"); });
        platform::registerWmiMethodHandler(
            L"Msvm_ImageManagementService", L"GetVirtualHardDiskInfo",
            [](platform::WmiMethodCall& call) { return answerDiskSettings(call, L"Info"); });
    });
}

} // namespace VhdImageService
