/*
 * Computes the storage classes (volumes, physical disks, virtual disks and format jobs) as class
 * file text and carries out MSFT_Volume's Format method. The format runs to its end inside the
 * call; the handler then writes a job file whose "poll" lines play the progress and the outcome
 * afterwards. storageClasses puts these job files into MSFT_StorageJob, where a client finds the
 * job whose path the call gave it. The files under storage/ are thus the link between a call and
 * later queries. The handler is registered the first time storageClasses runs.
 */
#include "hostagents/platform/storage_wmi.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/boot_sector.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volume_format.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_method_handlers.h"
#include "hostagents/platform/wmi_object_path.h"
#include "hostagents/platform/wmi_types.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace platform {

namespace {

// Returned once the job is recorded, even when the format failed: the failure is told by the job,
// not by this value.
constexpr uint32_t kStorageWmiJobStarted = 4096;

std::wstring storageLiteral(const std::wstring& text) { return classFileLiteral(text); }

// A parameter's value as text (empty for a null or missing one).
std::wstring storageParameterText(const WbemObjectPtr& in, const wchar_t* name)
{
    if (!in)
        return {};
    Variant value, converted;
    if (in->get(name, &value, nullptr) != S_OK || value.vt == VT_NULL || value.vt == VT_EMPTY)
        return {};
    // Spelled out here rather than left to the conversion, because formatHandler compares with
    // exactly "true".
    if (value.vt == VT_BOOL)
        return value.boolVal ? L"true" : L"false";
    if (!succeeded(variantChangeType(&converted, &value, 0, VT_BSTR)))
        return {};
    // The length comes from the string itself, so a NUL character inside does not cut it short.
    return std::wstring(converted.bstrVal, sysStringLen(converted.bstrVal));
}

std::vector<std::string> storageJobFileNames() { return jobFileNames(platformPath("storage/jobs")); }

// A file that cannot be opened gives empty text and no error, which makes format-job.txt optional.
std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool makeFolder(const std::string& path)
{
    struct stat st {};
    // mkdir is tried first and its failure forgiven when the folder is there, so two processes
    // making it at once both succeed. It makes one level only, so the parent must exist.
    return ::mkdir(path.c_str(), 0700) == 0 || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// The job's instance text: the scripted states, then the format's true outcome as the state that stays.
bool writeJob(const std::wstring& id, uint32_t error, const std::string& words)
{
    // The parent folder comes first; the second mkdir would fail without it.
    if (!makeFolder(platformPath("storage")) || !makeFolder(platformPath("storage/jobs")))
        return false;
    std::wstring text = L"instance\n  InstanceId = " + storageLiteral(id) +
                        L"\n  Name = \"Format\"\n  JobState = 4\n  PercentComplete = 0\n";
    if (error != 0) {
        // The Win32 error is wrapped as an HRESULT and written in decimal: error 5 gives
        // 0x80070005, written as 2147942405. The mask keeps a larger code from spilling into the
        // upper half.
        text += L"  ErrorCode = 1\n  JobCompletionStatusCode = " + std::to_wstring(0x80070000u | (error & 0xFFFF)) +
                L"\n  ErrorDescription = " + storageLiteral(fromUtf8(words)) + L"\n";
    }
    std::istringstream script(readText(platformPath("storage/format-job.txt")));
    std::string line;
    while (std::getline(script, line)) {
        size_t start = line.find_first_not_of(" \t");
        // Only lines that begin with "poll " after any indent are taken, such as "poll JobState=4
        // PercentComplete=50". Other lines are dropped, so the script cannot set the job's id or
        // error.
        if (start != std::string::npos && line.compare(start, 5, "poll ") == 0)
            text += L"  " + fromUtf8(line.substr(start)) + L"\n";
    }
    // Added after the script's lines, so a script can shape the way to the end but not the end
    // itself: 7 with 100 percent for success, 10 for failure.
    text += error == 0 ? L"  poll JobState=7 PercentComplete=100\n" : L"  poll JobState=10\n";
    // Written in one step, so that a query running at the same time does not pick up half a job.
    return writeFileAtomically(platformPath("storage/jobs/" + toUtf8(id) + ".job"), toUtf8(text)) == 0;
}

void noteCall(const WbemObjectPtr& in)
{
    // This table fixes the order within a noted line, whatever order the caller used. Parameters
    // that were not given are left out, so a line may read "FileSystem=NTFS Full=true".
    static const wchar_t* const kParameters[] = {
        L"FileSystem", L"FileSystemLabel",      L"AllocationUnitSize",  L"Full",        L"Force",
        L"Compress",   L"ShortFileNameSupport", L"SetIntegrityStreams", L"UseLargeFRS", L"DisableHeatGathering"};
    std::string line;
    for (const wchar_t* name : kParameters) {
        const Variant* slot = in ? in->value(name) : nullptr;
        if (slot && slot->vt != VT_NULL && slot->vt != VT_EMPTY)
            line += (line.empty() ? "" : " ") + toUtf8(name) + "=" + toUtf8(storageParameterText(in, name));
    }
    makeFolder(platformPath("storage"));
    // A call without parameters still adds an empty line, so the number of lines is the number of
    // noted calls. A failure to write does not stop the format.
    std::ofstream(platformPath("storage/format-calls.txt"), std::ios::app) << line << "\n";
}

HRESULT formatHandler(WmiMethodCall& call)
{
    // The counter keeps job ids apart between threads, and the process id in them keeps running
    // processes apart.
    static std::atomic<uint32_t> jobCount{0};
    // Noted before any check, so calls refused below are in the file too.
    noteCall(call.in);
    Variant pathValue;
    if (call.target->get(L"Path", &pathValue, nullptr) != S_OK || pathValue.vt != VT_BSTR)
        return WBEM_E_INVALID_PARAMETER;
    VolumeFormatRequest request;
    request.fileSystem = storageParameterText(call.in, L"FileSystem");
    request.label = storageParameterText(call.in, L"FileSystemLabel");
    std::wstring unit = storageParameterText(call.in, L"AllocationUnitSize");
    if (!unit.empty()) {
        // Ten digits at most keep stoull from throwing. 4294967296 has ten digits but is one past
        // the 32-bit limit, so the last test refuses it. An absent size skips all this and keeps
        // the request's default.
        if (unit.size() > 10 || unit.find_first_not_of(L"0123456789") != std::wstring::npos ||
            std::stoull(unit) > 0xFFFFFFFFull)
            return WBEM_E_INVALID_PARAMETER;
        request.unitSize = static_cast<uint32_t>(std::stoull(unit));
    }
    // A missing Full reads as empty text, which is not "true", so the format is quick unless a
    // full one is asked for.
    request.quick = storageParameterText(call.in, L"Full") != L"true";
    request.largeFileRecords = storageParameterText(call.in, L"UseLargeFRS") == L"true";
    std::string words;
    // The volume has been dealt with when this returns. An error does not end the call but goes
    // into the job with its words.
    uint32_t error = formatSimVolume(std::wstring(pathValue.bstrVal, sysStringLen(pathValue.bstrVal)), request, &words);
    std::wstring id = L"format-" + std::to_wstring(::getpid()) + L"-" + std::to_wstring(++jobCount);
    // This failure means only that no job could be recorded; the format has already run, so the
    // volume may have changed.
    if (!writeJob(id, error, words))
        return WBEM_E_FAILED;
    // A caller that wants no output still gets its job file.
    if (!call.out)
        return WBEM_S_NO_ERROR;
    if (Variant* slot = call.out->mutableValue(L"ReturnValue")) {
        // Cleared first to release whatever the slot held; the type is then set to match the
        // member that is filled.
        variantClear(slot);
        slot->vt = VT_UI4;
        slot->ulVal = kStorageWmiJobStarted;
    }
    if (Variant* slot = call.out->mutableValue(L"Job")) {
        variantClear(slot);
        slot->vt = VT_BSTR;
        // The id must be the one written as InstanceId in the job file, or the path would lead to
        // no instance.
        std::wstring path = L"MSFT_StorageJob.InstanceId=" + quotePathValue(id);
        slot->bstrVal = sysAllocString(path.c_str());
    }
    return WBEM_S_NO_ERROR;
}

} // namespace

std::vector<std::string> storageStateFiles()
{
    std::vector<std::string> files;
    // These paths are relative to the platform root, unlike the full ones used for reading.
    for (const std::string& name : storageJobFileNames())
        files.push_back("storage/jobs/" + name);
    return files;
}

void storageClasses(ComputedWmiClasses& classes)
{
    static std::once_flag registered;
    // The class text is built anew on each call, but the handler needs registering only once per
    // process.
    std::call_once(registered, [] { registerWmiMethodHandler(L"MSFT_Volume", L"Format", formatHandler); });

    // The "in" names must match those that formatHandler and noteCall ask for; a name that differs
    // would read as a parameter not given, without any error.
    std::wstring volumes = L"class MSFT_Volume\n"
                           L"property ObjectId string key\n"
                           L"property Path string\n"
                           L"property DriveLetter char16\n"
                           L"property FileSystem string\n"
                           L"property FileSystemLabel string\n"
                           L"property Size uint64\n"
                           L"property AllocationUnitSize uint32\n"
                           L"method Format\n"
                           L"in FileSystem string\n"
                           L"in FileSystemLabel string\n"
                           L"in AllocationUnitSize uint32\n"
                           L"in Full boolean\n"
                           L"in Force boolean\n"
                           L"in Compress boolean\n"
                           L"in ShortFileNameSupport boolean\n"
                           L"in SetIntegrityStreams boolean\n"
                           L"in UseLargeFRS boolean\n"
                           L"in DisableHeatGathering boolean\n"
                           L"out ReturnValue uint32\n"
                           L"out Job ref:MSFT_StorageJob\n";
    for (const SimVolume& volume : listSimVolumes()) {
        volumes += L"instance\n  ObjectId = " + storageLiteral(volume.guidPath) + L"\n  Path = " +
                   storageLiteral(volume.guidPath) + L"\n  Size = " + std::to_wstring(volume.length) + L"\n";
        uint8_t sector[512];
        BootSectorFacts facts;
        // The facts come from the volume's first 512 bytes on its disk. A volume whose boot sector
        // cannot be read or understood is still listed, but without a file system and unit size.
        if (readSimDiskBytes(volume.disk, volume.offset, sector, sizeof sector) && readBootSector(sector, facts)) {
            volumes += L"  FileSystem = " + storageLiteral(fromUtf8(facts.fileSystem)) + L"\n";
            volumes += L"  AllocationUnitSize = " + std::to_wstring(facts.bytesPerCluster) + L"\n";
        }
        // The label comes from the volume's entry in the volumes file, found by GUID, and not from
        // the boot sector. A volume without an entry or with an empty label gets no
        // FileSystemLabel.
        if (std::optional<std::string> element = volumeElementOfGuid(guidOfVolumePath(volume.guidPath))) {
            std::string label = volumeAttributeText(*element, "label");
            if (!label.empty())
                volumes += L"  FileSystemLabel = " + storageLiteral(fromUtf8(label)) + L"\n";
        }
    }
    classes.emplace_back("(simstore) MSFT_Volume", volumes);

    // Storage Spaces: every present disk is a physical disk of the subsystem, and none is pooled into a virtual disk
    // (a test of pools writes these classes as files of its own).
    std::wstring physicalDisks = L"class MSFT_PhysicalDisk\n"
                                 L"property ObjectId string key\n"
                                 L"property DeviceId string\n"
                                 L"property FriendlyName string\n"
                                 L"property SerialNumber string\n"
                                 L"property Size uint64\n";
    for (const SimDisk& disk : listSimDisks()) {
        if (!disk.record.present)
            continue;
        auto serial = disk.record.otherKeys.find("serialnumber");
        // Both ids come from the disk number: disk 1 has ObjectId "PD:1" and DeviceId "1". A disk
        // without a caption gets a fixed name, while one without a serial number lacks that
        // property.
        physicalDisks +=
            L"instance\n  ObjectId = " + storageLiteral(L"PD:" + std::to_wstring(disk.number)) + L"\n  DeviceId = " +
            storageLiteral(std::to_wstring(disk.number)) + L"\n  FriendlyName = " +
            storageLiteral(disk.record.caption.empty() ? L"ZurOzira Simulated Disk" : fromUtf8(disk.record.caption)) +
            L"\n  Size = " + std::to_wstring(disk.size) + L"\n";
        if (serial != disk.record.otherKeys.end() && !serial->second.empty())
            physicalDisks += L"  SerialNumber = " + storageLiteral(fromUtf8(serial->second)) + L"\n";
    }
    classes.emplace_back("(simstore) MSFT_PhysicalDisk", physicalDisks);
    // Declared without instances, so that a query finds the class and gets no rows.
    classes.emplace_back("(simstore) MSFT_VirtualDisk", L"class MSFT_VirtualDisk\n"
                                                        L"property ObjectId string key\n"
                                                        L"property UniqueId string\n"
                                                        L"property FriendlyName string\n");
    classes.emplace_back("(simstore) MSFT_VirtualDiskToPhysicalDisk",
                         L"class MSFT_VirtualDiskToPhysicalDisk\n"
                         L"qualifier Association\n"
                         L"property VirtualDisk ref:MSFT_VirtualDisk key\n"
                         L"property PhysicalDisk ref:MSFT_PhysicalDisk key\n");

    // The class declaration must come first, as the job files hold only instance text. Each of
    // them begins with its own "instance" line and ends with a newline, so they can simply be
    // joined.
    std::wstring jobs = jobClassText(L"MSFT_StorageJob", L"InstanceId");
    for (const std::string& name : storageJobFileNames())
        jobs += fromUtf8(readText(platformPath("storage/jobs/" + name)));
    classes.emplace_back("(simstore) MSFT_StorageJob", jobs);
}

} // namespace platform
