/*
 * Turns the attached disk images and the job files under hyperv/jobs into class-file text for the
 * computed Hyper-V classes, and writes those job files. The record functions end in
 * writeHyperVJob, which puts one key=value file on disk and returns the job's object path;
 * readJobs parses the same files when hyperVJobClasses is computed. The folder is the state both
 * sides share, so keys, file names and state numbers must stay the same in writer and reader. An
 * image is known by its disk number, which imageInstanceId writes into an InstanceID and
 * attachedDiskOfImage reads back.
 */
#include "hostagents/platform/hyperv_image_wmi.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/decimal_text.h"
#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// These states go into the job files as decimal numbers and come out again unchanged as JobState,
// so a new value needs no mapping but does need a look at how PercentComplete is chosen.
constexpr uint32_t kJobCompleted = 7;
constexpr uint32_t kJobException = 10;
constexpr uint32_t kJobRunning = 4;
const std::wstring kImagePrefix = L"Microsoft:MountedStorageImage:";
// The device interface class of disks.
const std::wstring kDiskInterfaceClass = L"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

std::wstring imageLiteral(const std::wstring& text) { return classFileLiteral(text); }

std::wstring imageInstanceId(uint32_t number) { return kImagePrefix + std::to_wstring(number); }

// The same text serves as a method's Job result and as AffectingElement, so a caller can match the
// two as strings.
std::wstring jobPath(const std::wstring& id) { return L"Msvm_ConcreteJob.InstanceID=" + quotePathValue(id); }

std::wstring imagePath(uint32_t number)
{
    return L"Msvm_MountedStorageImage.InstanceID=" + quotePathValue(imageInstanceId(number));
}

struct JobRecord {
    std::wstring id;
    std::wstring name;
    // A job file without a state or error line counts as completed without error.
    uint32_t state = kJobCompleted;
    uint32_t error = 0;
    std::wstring description;
    std::optional<uint32_t> disk;
    std::wstring affected; // the object path of what the job made (a checkpoint's settings)
};

// hyperv/jobs/<id>.job: "name=", "state=", "error=", "description=", "disk=" and "affected=" lines; a file that does not read
// is no job.
std::vector<JobRecord> readJobs()
{
    std::vector<JobRecord> jobs;
    const std::string folder = platformPath("hyperv/jobs");
    for (const std::string& name : jobFileNames(folder)) {
        std::string text;
        if (!readWholeFile(folder + "/" + name, text))
            continue;
        JobRecord job;
        // The id is the file name without the four characters ".job": vhd-1234-1.job is job
        // vhd-1234-1, the id that writeHyperVJob put into the path it returned.
        job.id = fromUtf8(name.substr(0, name.size() - 4));
        std::istringstream lines(text);
        std::string line;
        bool valid = true;
        while (std::getline(lines, line)) {
            // Split at the first equals sign: an object path in an "affected" line holds further
            // ones, which belong to the value.
            size_t equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            std::string key = line.substr(0, equals), value = line.substr(equals + 1);
            uint64_t number = 0;
            if (key == "name")
                job.name = fromUtf8(value);
            else if (key == "description")
                job.description = fromUtf8(value);
            else if (key == "affected")
                job.affected = fromUtf8(value);
            else if (key == "state" || key == "error" || key == "disk") {
                // One unreadable number drops the whole job, while a line with an unknown key is
                // passed over.
                if (!readDecimal(value, UINT32_MAX, number)) {
                    valid = false;
                    break;
                }
                if (key == "state")
                    job.state = static_cast<uint32_t>(number);
                else if (key == "error")
                    job.error = static_cast<uint32_t>(number);
                else
                    job.disk = static_cast<uint32_t>(number);
            }
        }
        if (valid)
            jobs.push_back(std::move(job));
    }
    return jobs;
}

// Jobs are kept for an hour after they finished, as Hyper-V keeps finished jobs for a while: long enough for their
// caller, and the folder does not grow without end.
void removeOldJobs()
{
    constexpr time_t kKeepSeconds = 3600;
    const std::string folder = platformPath("hyperv/jobs");
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const time_t now = ::time(nullptr);
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // The age counts from the file's last write and the state is not looked at, so a running
        // job goes the same way: at 3600 seconds it stays, at 3601 it is removed. A file named
        // just ".job" is too short to match.
        struct stat st {};
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".job") == 0 &&
            ::fstatat(::dirfd(dir), name.c_str(), &st, 0) == 0 && now - st.st_mtime > kKeepSeconds)
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

} // namespace

std::wstring attachedDiskInterfacePath(uint32_t number)
{
    SimDiskRecord record;
    // Without a readable record the id is built from a default one, so the caller still gets a
    // path of the usual form.
    if (!readSimDiskRecord(number, record))
        record = SimDiskRecord{};
    std::wstring id = simDiskInstanceId(number, record);
    // An instance id A\B\C becomes \\?\a#b#c# followed by the interface class. The class is added
    // after the lowering, so its text stays as written above.
    std::replace(id.begin(), id.end(), L'\\', L'#');
    return L"\\\\?\\" + lowerAscii(id) + L"#" + kDiskInterfaceClass;
}

std::optional<uint32_t> attachedDiskOfImage(const std::wstring& instanceId)
{
    uint64_t number = 0;
    // Microsoft:MountedStorageImage:3 gives 3. The prefix must match in letter case too, and no
    // lookup is made whether a disk of that number is attached.
    if (instanceId.compare(0, kImagePrefix.size(), kImagePrefix) != 0 ||
        !readDecimal(toUtf8(instanceId.substr(kImagePrefix.size())), UINT32_MAX, number))
        return std::nullopt;
    return static_cast<uint32_t>(number);
}

namespace {

std::wstring writeHyperVJob(const std::wstring& methodName, uint32_t state, uint32_t errorCode,
                            const std::string& description, std::optional<uint32_t> disk,
                            const std::wstring& affected = L"")
{
    // Process id and counter together name the file: threads of one process differ in the counter,
    // processes running side by side in the id, as in vhd-1234-1 and vhd-1234-2.
    static std::atomic<uint32_t> count{0};
    ::mkdir(platformPath("hyperv").c_str(), 0700);
    ::mkdir(platformPath("hyperv/jobs").c_str(), 0700);
    // The sweep runs when a job is added, so a host that records no new job keeps its old files.
    removeOldJobs();
    const std::wstring id = L"vhd-" + std::to_wstring(::getpid()) + L"-" + std::to_wstring(++count);
    // A line break in the description would end its line and let the rest be read as a key of its
    // own: "a", a break and "state=4" must become "a state=4".
    std::string oneLine = description;
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    std::replace(oneLine.begin(), oneLine.end(), '\r', ' ');
    std::string text = "name=" + toUtf8(methodName) + "\nstate=" + std::to_string(state) +
                       "\nerror=" + std::to_string(errorCode) + "\ndescription=" + oneLine + "\n";
    if (disk)
        text += "disk=" + std::to_string(*disk) + "\n";
    if (!affected.empty())
        text += "affected=" + toUtf8(affected) + "\n";
    // The file appears whole through the atomic write, so readJobs does not meet half a job. The
    // empty result tells the caller that there is no job to point at.
    if (writeFileAtomically(platformPath("hyperv/jobs/" + toUtf8(id) + ".job"), text, 0600) != 0)
        return {};
    return jobPath(id);
}

} // namespace

std::wstring recordHyperVJob(const std::wstring& methodName, uint32_t errorCode, const std::string& description,
                             std::optional<uint32_t> disk)
{
    return writeHyperVJob(methodName, errorCode == 0 ? kJobCompleted : kJobException, errorCode, description, disk);
}

std::wstring recordRunningHyperVJob(const std::wstring& methodName)
{
    // The state is not rewritten later here, so the job shows 0 percent until the sweep removes
    // its file.
    return writeHyperVJob(methodName, kJobRunning, 0, "", std::nullopt);
}

std::wstring recordHyperVJobAffecting(const std::wstring& methodName, const std::wstring& affectedPath)
{
    return writeHyperVJob(methodName, kJobCompleted, 0, "", std::nullopt, affectedPath);
}

namespace {

// The service's class: the query of a disk file's settings (GetVirtualHardDiskSettingData, before 6.2
// GetVirtualHardDiskInfo) and, with the attached images, their methods.
std::wstring imageServiceClass(bool v2, bool withImages)
{
    // The parts are joined in the order properties, methods, instance, so a further method belongs
    // before the final return.
    std::wstring text =
        L"class Msvm_ImageManagementService\n"
        L"property CreationClassName string key\n"
        L"property Name string key\n" +
        std::wstring(v2 ? L"method GetVirtualHardDiskSettingData\nin Path string\nout SettingData string\n"
                        : L"method GetVirtualHardDiskInfo\nin Path string\nout Info string\n") +
        L"out Job ref:Msvm_ConcreteJob\nout ReturnValue uint32\n";
    if (withImages)
        text += L"method AttachVirtualHardDisk\n"
                L"in Path string\n"
                L"in AssignDriveLetter boolean\n"
                L"in ReadOnly boolean\n"
                L"out Job ref:Msvm_ConcreteJob\n"
                L"out ReturnValue uint32\n"
                L"method GetVirtualDiskChanges\n"
                L"in Path string\n"
                L"in LimitId string\n"
                L"in TargetSnapshotId boolean\n"
                L"in ByteOffset uint64\n"
                L"in ByteLength uint64\n"
                L"out ProcessedByteLength uint64\n"
                L"out ChangedByteOffsets uint64[]\n"
                L"out ChangedByteLengths uint64[]\n"
                L"out Job ref:Msvm_ConcreteJob\n"
                L"out ReturnValue uint32\n";
    return text + L"instance\n"
                  L"  CreationClassName = \"Msvm_ImageManagementService\"\n"
                  L"  Name = \"vhdsvc\"\n";
}

} // namespace

void hyperVImageServiceClass(ComputedWmiClasses& classes, bool v2)
{
    // This entry has the same name as the one in hyperVImageClasses, so a namespace takes one of
    // the two, not both.
    classes.emplace_back("(hyperv) Msvm_ImageManagementService", imageServiceClass(v2, false));
}

void hyperVImageClasses(ComputedWmiClasses& classes)
{
    classes.emplace_back("(hyperv) Msvm_ImageManagementService", imageServiceClass(true, true));

    std::wstring images = L"class Msvm_MountedStorageImage\n"
                          L"property InstanceID string key\n"
                          L"property Name string\n"
                          L"property PnpDevicePath string\n"
                          L"property ReadOnly boolean\n"
                          L"method DetachVirtualHardDisk\n"
                          L"out ReturnValue uint32\n";
    std::vector<AttachedDiskImage> attached = listAttachedDiskImages();
    // The instances come from the list as it is now, so a detached image is gone at the next
    // computation.
    for (const AttachedDiskImage& image : attached) {
        images += L"instance\n  InstanceID = " + imageLiteral(imageInstanceId(image.number)) + L"\n  Name = " +
                  imageLiteral(image.source) + L"\n  PnpDevicePath = " +
                  imageLiteral(attachedDiskInterfacePath(image.number)) + L"\n  ReadOnly = " +
                  (image.readOnly ? L"true" : L"false") + L"\n";
    }
    classes.emplace_back("(hyperv) Msvm_MountedStorageImage", images);
}

void hyperVJobClasses(ComputedWmiClasses& classes, bool withImages)
{
    std::vector<AttachedDiskImage> attached;
    // Without images the list stays empty and no job is tied to a disk; jobs with an affected path
    // are tied either way.
    if (withImages)
        attached = listAttachedDiskImages();
    std::wstring jobs = jobClassText(L"Msvm_ConcreteJob", L"InstanceID");
    std::wstring affected = L"class Msvm_AffectedJobElement\n"
                            L"qualifier Association\n"
                            L"property AffectedElement ref key\n"
                            L"property AffectingElement ref:Msvm_ConcreteJob key\n";
    for (const JobRecord& job : readJobs()) {
        // PercentComplete is 0 while the job runs and 100 otherwise, for a failed job too.
        // ErrorCode is capped, so an error of 70000 shows as 65535.
        jobs += L"instance\n  InstanceID = " + imageLiteral(job.id) + L"\n  Name = " + imageLiteral(job.name) +
                L"\n  JobState = " + std::to_wstring(job.state) + L"\n  PercentComplete = " +
                (job.state == kJobRunning ? L"0" : L"100") + L"\n  ErrorCode = " +
                std::to_wstring(std::min<uint32_t>(job.error, 0xFFFF)) + L"\n";
        // The low 16 bits go into a Win32 HRESULT: error 2 gives 0x80070002, written in decimal as
        // 2147942402. A job without error has neither of the two properties.
        if (job.error != 0)
            jobs += L"  JobCompletionStatusCode = " + std::to_wstring(0x80070000u | (job.error & 0xFFFF)) +
                    L"\n  ErrorDescription = " + imageLiteral(job.description) + L"\n";
        // The job file keeps its disk number after a detach, so the number counts only while a
        // disk of that number is in the list.
        const bool mounted = job.disk && std::any_of(attached.begin(), attached.end(),
                                                     [&](const AttachedDiskImage& a) { return a.number == *job.disk; });
        if (mounted)
            affected += L"instance\n  AffectedElement = " + imageLiteral(imagePath(*job.disk)) +
                        L"\n  AffectingElement = " + imageLiteral(jobPath(job.id)) + L"\n";
        if (!job.affected.empty())
            affected += L"instance\n  AffectedElement = " + imageLiteral(job.affected) + L"\n  AffectingElement = " +
                        imageLiteral(jobPath(job.id)) + L"\n";
    }
    classes.emplace_back("(hyperv) Msvm_ConcreteJob", jobs);
    classes.emplace_back("(hyperv) Msvm_AffectedJobElement", affected);
}

} // namespace platform
