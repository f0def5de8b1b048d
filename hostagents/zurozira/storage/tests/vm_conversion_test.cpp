#include "hostagents/zurozira/storage/vm_conversion.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/storage/testing/file_text.h"
#include "hostagents/zurozira/storage/testing/migration_vds_manager.h"
#include "hostagents/zurozira/syncers/testing/velmor_scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using storage_testing::fileText;
using storage_testing::kGiB;
using storage_testing::physicalDriveName;

constexpr const char* kInstallFolder = "C:\\Program Files\\Talvoro";
// The last part must equal the job name set in SetUp and the part before it the temporary data
// folder set there, or configFile would look in the wrong place.
constexpr const char* kJobFolder = "C:\\Program Files\\Talvoro\\tmpdata\\Job_160";

// Two vols: the boot vol C:\ (volume VB on disk 2) in the first app, D:\ (V1) in the second; E:\ without ids.
const std::string kMountMap =
    "<mountmap>"
    "<app><vol isBootVolume=\"true\" backedupmountpoint=\"C:\\\" mountedmountpoint=\"M:\\c\" "
    "backedupvolumeid=\"SB\" mountedvolumeid=\"VB\"/></app>"
    "<app><vol backedupmountpoint=\"D:\\\" mountedmountpoint=\"M:\\d\" backedupvolumeid=\"S1\" "
    "mountedvolumeid=\"V1\"/><vol backedupmountpoint=\"E:\\\" mountedmountpoint=\"\"/></app>"
    "</mountmap>";

// The conversion with its script's time limit and, when set, a migration answering that many failures.
class TestedConversion : public VmConversion {
public:
    // An empty migrationFailures keeps the real migration. A set value replaces it entirely, and
    // even 0 would mean a pretended success and not the real work.
    TestedConversion(SessionContext* session, std::optional<int> migrationFailures, int timeLimit)
        : VmConversion(session), failures_(migrationFailures)
    {
        // The limit is in seconds; lowering it to 1 lets a test reach the timeout without waiting
        // for the usual time.
        scriptTimeLimitSeconds_ = timeLimit;
    }

protected:
    int migrateDisks(const std::string& platform, const std::string& sourceType, XmlCommand* mountMap,
                     XmlCommand* mapping) override
    {
        if (failures_)
            return *failures_;
        return VmConversion::migrateDisks(platform, sourceType, mountMap, mapping);
    }

private:
    std::optional<int> failures_;
};

class VmConversionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.emplace("vm-conversion");
        velmor_.emplace(root_->path() / "velmor");
        // The whole paths object is copied, since it is one instance shared by the process and is
        // overwritten just below.
        saved_ = *InstallationPaths::instance();
        InstallationPaths::instance()->installDir = kInstallFolder;
        InstallationPaths::instance()->tmpDataDir = std::string(kInstallFolder) + "\\tmpdata";
        // The helper program is looked up beside the running test binary, so the test does not
        // depend on the current directory.
        InstallationPaths::instance()->executablePath =
            (fs::read_symlink("/proc/self/exe").parent_path() / "zur-fake-velmor").string();
        session_.setJobName("Job_160");
        // The boot volume VB lies on disk 2, which is where the index 2 in the expected documents
        // comes from.
        disks_.disksOfVolume["VB"] = {physicalDriveName(2)};
        writeScript("exit 0");
    }
    // This runs even when a test stops at a failed ASSERT, so neither a fault nor the changed
    // paths reach the next test. The root goes last because the scripts live under it.
    void TearDown() override
    {
        platform::clearFaults();
        *InstallationPaths::instance() = saved_;
        velmor_.reset();
        root_.reset();
    }

    // The fake conversion script: records its arguments one a line, prints a line and runs body.
    void writeScript(const std::string& body)
    {
        const fs::path script = platform::hostPath(std::string(kInstallFolder) + "\\Scripts\\run_model.bat");
        fs::create_directories(script.parent_path());
        // printf repeats its format for each argument and "$@" keeps an argument with spaces
        // whole, so a path under "Program Files" comes back as one line with its backslashes
        // intact. The output line is printed before body runs, so a script that then fails has
        // still said something for the log.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << argsFile().string()
                              << "'\necho model output here\n"
                              << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    fs::path argsFile() const { return root_->path() / "run_model.args"; }
    fs::path configFile() const { return platform::hostPath(std::string(kJobFolder) + "\\conversion.xml"); }
    // If the script never ran there is no file, and the result is an empty list.
    std::vector<std::string> scriptArguments() const
    {
        std::vector<std::string> lines;
        std::ifstream in(argsFile());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The defaults describe the plain case: a source that is not physical, no mapping and
    // therefore no migration, and a limit the script does not reach.
    int convert(const std::string& sourceType = "hyperv", const std::string& vmInformation = "",
                std::optional<int> migrationFailures = std::nullopt, int timeLimit = 60)
    {
        TestedConversion conversion(&session_, migrationFailures, timeLimit);
        return conversion.convert2Vm(kMountMap, "azure", sourceType, "10.0.0.1", "http://10.0.0.1/repo",
                                     "user=a;password=secret", vmInformation);
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<syncers_testing::VelmorScripts> velmor_;
    syncers_testing::PollClock clock_;
    InstallationPaths saved_;
    SessionContext session_;
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    // Built from journal_, so it has to be declared after it.
    storage_testing::MigrationVdsManager disks_{journal_};
};

TEST_F(VmConversionTest, TheDocumentDescribesTheHostInItsOrderAndTheScriptGetsIt)
{
    ASSERT_EQ(convert(), 0);

    const std::string document = fileText(configFile());
    // The mappings come out in reverse of the mount map, E, D, C, and the attributes in
    // alphabetical order. E has no ids, so only its source mount is written instead of empty
    // attributes. The comparison is of the whole text, so any change of order shows here.
    EXPECT_EQ(document,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><configuration><volume_mappings>"
              "<mapping source_mount=\"E:\\\"/>"
              "<mapping current_device=\"V1\" current_mount=\"M:\\d\" source_device=\"S1\" source_mount=\"D:\\\"/>"
              "<mapping current_device=\"VB\" current_mount=\"M:\\c\" source_device=\"SB\" source_mount=\"C:\\\"/>"
              "</volume_mappings><services_to_postpone><service service_name=\"MSExchangeIS\"/>"
              "<service service_name=\"^MSSQL\\$\"/><service service_name=\"MSSQLSERVER\"/></services_to_postpone>"
              "<source_system_disk_index>2</source_system_disk_index><migratevm>false</migratevm>"
              "<opaque_options>user=a;password=secret</opaque_options>"
              "<repos_base_url>http://10.0.0.1/repo</repos_base_url><appliance_ip>10.0.0.1</appliance_ip>"
              "<protection_type>hyperv</protection_type><target_cloud>azure</target_cloud></configuration>");
    EXPECT_EQ(std::system(("xmllint --noout '" + configFile().string() + "'").c_str()), 0);
    struct stat info {};
    ASSERT_EQ(::stat(configFile().c_str(), &info), 0);
    // Only the owner may read or write the file, because the options in it include a password in
    // plain text.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    EXPECT_EQ(scriptArguments(),
              (std::vector<std::string>{"--config_file", std::string(kJobFolder) + "\\conversion.xml"}));
    EXPECT_TRUE(logged("Skipping Data Disk Migration"));
    // The document is logged too, but with the options masked; the next check makes sure that the
    // password appears nowhere else in the log.
    EXPECT_TRUE(logged("<opaque_options>********</opaque_options>"));
    EXPECT_FALSE(logged("secret"));
    EXPECT_TRUE(logged("ExecuteCommand returned 0"));
}

TEST_F(VmConversionTest, APhysicalSourceAlsoNamesTheSourceDescription)
{
    ASSERT_EQ(convert("PHYSICAL"), 0);
    EXPECT_EQ(scriptArguments(),
              (std::vector<std::string>{"--config_file", std::string(kJobFolder) + "\\conversion.xml", "--source",
                                        std::string(kJobFolder) + "\\source.json"}));
    // Arguments containing spaces are quoted in the log line and the others, such as
    // --config_file, are not.
    EXPECT_TRUE(logged("Launched script with arguments [0]=\"C:\\Program Files\\Talvoro\\Scripts\\run_model.bat\" "
                       "[1]=--config_file [2]=\"C:\\Program Files\\Talvoro\\tmpdata\\Job_160\\conversion.xml\" "
                       "[3]=--source "));
}

TEST_F(VmConversionTest, TheMigrationRunsFirstAndTheMappingsShowTheNewDevices)
{
    disks_.addDisk(2, 100 * kGiB, false, true);
    disks_.addDisk(3, 50 * kGiB, false);
    disks_.addDisk(4, 50 * kGiB, true);
    disks_.disksOfVolume["V1"] = {physicalDriveName(4)};
    disks_.lunIdsOfDisks[physicalDriveName(4)] = "LUN4";
    const std::string mapping = "<mapping><mappinginformation><mountpoint sourcemountpoint=\"D:\\\" mappingdevice=\"" +
                                physicalDriveName(3) + "\" capacity=\"50\"/></mappinginformation></mapping>";

    ASSERT_EQ(convert("physical", mapping), 0);

    const std::string document = fileText(configFile());
    // The device has changed from V1 to disk 3 while the mount and the source id stay as they
    // were. That can only be so if the document is written after the migration has updated the
    // mount map.
    EXPECT_NE(
        document.find("current_device=\"" + physicalDriveName(3) + "\" current_mount=\"M:\\d\" source_device=\"S1\""),
        std::string::npos);
    // The boot volume is not named in the mapping and keeps its device.
    EXPECT_NE(document.find("current_device=\"VB\""), std::string::npos);
    EXPECT_NE(document.find("<source_system_disk_index>2</source_system_disk_index><migratevm>true</migratevm>"),
              std::string::npos);
    EXPECT_TRUE(logged("Invoking Data Disk Migration"));
}

TEST_F(VmConversionTest, FailuresGiveTheirCodes)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string vmInformation;
        std::optional<int> migrationFailures;
        int timeLimit;
        int code;
        // Tells how far the conversion got: the three script failures happen with the document
        // already on disk, the other four before it exists.
        bool documentWritten;
    } cases[] = {
        {"the script exits 1", [this] { writeScript("exit 1"); }, "", {}, 60, 5591, true},
        {"the script cannot be started", [] { platform::setFault("CreateProcess", 5); }, "", {}, 60, 5908, true},
        {"the script runs past its limit", [this] { writeScript("sleep 30"); }, "", {}, 1, 5907, true},
        {"no boot disk", [this] { disks_.disksOfVolume.erase("VB"); }, "", {}, 60, 5595, false},
        {"a failed migration", [] {}, "<mapping/>", 1, 60, 5906, false},
        {"the document cannot be written",
         [] { platform::setFault("WriteFileAtomically", 5); },
         "",
         {},
         60,
         5313,
         false},
        {"a job name that is no plain name",
         [this] { session_.setJobName("..\\..\\Windows"); },
         "",
         {},
         60,
         5313,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers of the previous case go first, otherwise an old document would pass for one
        // written now.
        fs::remove(configFile());
        fs::remove(argsFile());
        c.arrange();
        EXPECT_EQ(convert("hyperv", c.vmInformation, c.migrationFailures, c.timeLimit), c.code);
        EXPECT_EQ(fs::exists(configFile()), c.documentWritten);
        // Each case changes one thing, and all of them are put back here whether or not the case
        // needed it, so the order of the rows does not matter.
        platform::clearFaults();
        session_.setJobName("Job_160");
        disks_.disksOfVolume["VB"] = {physicalDriveName(2)};
        writeScript("exit 0");
    }
    // The log gathers over all the cases, so these lines are looked for once at the end. The
    // quoted output is what the fake script printed before it exited with 1.
    EXPECT_TRUE(logged("SystemState conversion Command failed with script message with model output here"));
    EXPECT_TRUE(logged("conver2Vm_Impl : Failed to find the boot disk"));
    EXPECT_TRUE(logged("Failed to open file: " + std::string(kJobFolder) + "\\conversion.xml, error "));
    EXPECT_FALSE(fs::exists(platform::hostPath("C:\\Program Files\\Talvoro\\Windows")));
}

TEST_F(VmConversionTest, BootDiskIndex)
{
    // Both "true" and "yes" mark a boot volume, and the two volumes let a case fail on the first
    // and go on to the second.
    const std::string twoBootVols = "<m><app><vol isBootVolume=\"true\" mountedvolumeid=\"VA\"/>"
                                    "<vol isBootVolume=\"yes\" mountedvolumeid=\"VB\"/></app></m>";
    struct Case {
        const char* name;
        std::set<std::string> diskA;
        std::set<std::string> diskB;
        bool failA;
        std::optional<unsigned> index;
    } cases[] = {
        {"the first boot vol without a disk, the second on 10 and 2",
         {},
         {physicalDriveName(10), physicalDriveName(2)},
         false,
         10u},
        {"the first boot vol's lookup fails", {physicalDriveName(1)}, {physicalDriveName(7)}, true, 7u},
        {"a disk name of no number is passed over", {"\\\\.\\CdRom0"}, {physicalDriveName(7)}, false, 7u},
        {"a name with more after the number is passed over", {physicalDriveName(3) + "x"}, {}, false, std::nullopt},
        {"no boot vol on a disk", {}, {}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        disks_.disksOfVolume = {{"VA", c.diskA}, {"VB", c.diskB}};
        // Code 0 stands for no failure. In the failing case disk 1 is listed for VA as well, so an
        // answer of 7 proves that the result of a failed lookup is not used.
        journal_.failWith("findDisksOfVolume VA", c.failA ? 1 : 0);
        EXPECT_EQ(VmConversion::findBootDiskIndex(twoBootVols), c.index);
    }
    EXPECT_TRUE(logged("findBootDiskIndex - failed to find disk for volume VA"));
}

} // namespace
