/*
 * Checks what the WMI service answers when its data comes from simulated disks instead of class
 * files. A test writes disk images, side records or volumes.xml under a private root, connects to
 * root\cimv2 and reads the results back as text. Several tests change those files while connected
 * and query again, so an answer has to follow the files and not the moment of connecting. The last
 * test reads the running host and needs no image.
 */
#include "hostagents/platform/sim_store_wmi.h"

#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_service.h"
#include "hostagents/platform/wmi_service_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using namespace platform;
using platform::testing::GptPartition;
using platform::testing::MbrPartition;

using platform::testing::kMiB;

// Gives each test its own repository root. The helpers chain together: connect() yields the
// services, query() runs WQL on them, all() drains the enumerator and text() turns one property
// into a string to compare.
class SimStoreWmiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture_.emplace("simwmi");
        root_ = fixture_->root();
        // Made even for tests that write no image: with neither a disks nor a wmi folder under the
        // root, connectServer answers WBEM_E_INVALID_NAMESPACE.
        std::filesystem::create_directories(root_ + "/disks");
    }

    // Uses EXPECT because ASSERT returns from the function without a value and so compiles only in
    // void functions. A failed connection is therefore recorded and the test goes on with whatever
    // services holds.
    WbemServicesPtr connect()
    {
        std::shared_ptr<WbemLocator> locator;
        EXPECT_EQ(wmiService().createLocator(&locator), S_OK);
        WbemServicesPtr services;
        EXPECT_EQ(locator->connectServer(L"root\\cimv2", nullptr, nullptr, nullptr, 0, nullptr, &services),
                  WBEM_S_NO_ERROR)
            << wmiRepositoryError();
        return services;
    }

    // The timeout of -1 waits without limit. Any status other than WBEM_S_NO_ERROR ends the loop,
    // so an error in mid-enumeration looks like the end of the list, and an empty enumerator gives
    // an empty list.
    static std::vector<WbemObjectPtr> all(const WbemEnumeratorPtr& e)
    {
        std::vector<WbemObjectPtr> objects;
        WbemObjectPtr o;
        while (e && e->next(-1, &o) == WBEM_S_NO_ERROR)
            objects.push_back(o);
        return objects;
    }

    // Keeps three cases apart: a property the object lacks gives an empty string, one that
    // valueText cannot render gives "<null>", and anything else gives its text. Numbers and
    // booleans are thus compared as strings, such as "512" or "FALSE".
    static std::wstring text(const WbemObjectPtr& o, const wchar_t* name)
    {
        std::wstring value;
        const Variant* v = o->value(name);
        if (v && !valueText(*v, value))
            return L"<null>";
        return value;
    }

    std::vector<WbemObjectPtr> query(const WbemServicesPtr& s, const std::wstring& wql)
    {
        WbemEnumeratorPtr e;
        EXPECT_EQ(s->execQuery(L"WQL", wql.c_str(), 0, &e), WBEM_S_NO_ERROR) << wmiRepositoryError();
        return all(e);
    }

    std::optional<platform::testing::WmiRepositoryFixture> fixture_;
    std::string root_;
};

TEST_F(SimStoreWmiTest, DisksAnswerAsDiskDrivesWithTheirEntityAndController)
{
    // The partition fields are type, first sector, sector count and active flag, so this one
    // covers sectors 2048 to 10239.
    platform::testing::writeMbrDisk(root_, 0, 64 * kMiB, 0x1234abcd, {{0x07, 2048, 8192, true}});
    platform::testing::writeSideRecord(root_, 0,
                                       "scsiadapter=3&1A2B3C4D&0&A8\nscsibus=0\nscsitarget=2\nscsilun=5\n"
                                       "scsiport=4\ncaption=Boot Disk\n");
    // GPT entries give the first and the last sector, both inclusive: 2048 to 4095 is 2048
    // sectors. This disk gets no side record.
    platform::testing::writeGptDisk(root_, 12, 64 * kMiB, "a0000000-0000-0000-0000-000000000001",
                                    {{platform::testing::kBasicDataGuid, 2048, 4095}});
    platform::testing::writeMbrDisk(root_, 3, 8 * kMiB, 1, {});
    platform::testing::writeSideRecord(root_, 3, "present=false\n");

    auto s = connect();
    WbemEnumeratorPtr e;
    ASSERT_EQ(s->createInstanceEnum(L"Win32_DiskDrive", 0, &e), WBEM_S_NO_ERROR);
    auto drives = all(e);
    ASSERT_EQ(drives.size(), 2u); // a disk that is not present is not listed
    // Keyed by name so that the checks do not depend on the order in which the drives are listed.
    std::map<std::wstring, WbemObjectPtr> byName;
    for (const auto& d : drives)
        byName[text(d, L"Name")] = d;
    const auto& boot = byName.at(L"\\\\.\\PHYSICALDRIVE0");
    EXPECT_EQ(text(boot, L"Caption"), L"Boot Disk");
    EXPECT_EQ(text(boot, L"Size"), std::to_wstring(64 * kMiB));
    EXPECT_EQ(text(boot, L"BytesPerSector"), L"512");
    // Target 2, unit 5 and port 4 differ on purpose: two fields swapped on the way from the side
    // record would show here.
    EXPECT_EQ(text(boot, L"SCSITargetId"), L"2");
    EXPECT_EQ(text(boot, L"SCSILogicalUnit"), L"5");
    EXPECT_EQ(text(boot, L"SCSIPort"), L"4");
    ASSERT_TRUE(byName.count(L"\\\\.\\PHYSICALDRIVE12"));

    // The two associations the disk manager follows from a disk to its controller.
    auto entities = query(s, L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID=\"\\\\\\\\.\\\\PHYSICALDRIVE0\"} WHERE "
                             L"AssocClass = Win32_PnPDevice");
    ASSERT_EQ(entities.size(), 1u);
    const std::wstring entity = text(entities[0], L"DeviceID");
    std::wstring doubled;
    // A backslash is an escape inside the quoted key of a WQL object path, so each one in the
    // DeviceID must be doubled: A\B is written A\\B. Without this the path would name another
    // entity and the query would find no controller.
    for (wchar_t c : entity)
        doubled += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
    auto controllers = query(s, L"ASSOCIATORS OF {Win32_PnPEntity.DeviceID=\"" + doubled +
                                    L"\"} WHERE AssocClass = Win32_SCSIControllerDevice");
    ASSERT_EQ(controllers.size(), 1u);
    std::wstring controller = text(controllers[0], L"DeviceID");
    // The last segment of the controller's DeviceID is the scsiadapter value of the side record.
    // Were there no backslash, npos + 1 wraps to 0 and the whole string is compared.
    EXPECT_EQ(controller.substr(controller.rfind(L'\\') + 1), L"3&1A2B3C4D&0&A8");

    // A disk whose record names no adapter has an entity but no controller.
    entities = query(s, L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID=\"\\\\\\\\.\\\\PHYSICALDRIVE12\"} WHERE "
                        L"AssocClass = Win32_PnPDevice");
    ASSERT_EQ(entities.size(), 1u);
    // The string is reused, so the first disk's entity must go before the second one is appended.
    doubled.clear();
    for (wchar_t c : text(entities[0], L"DeviceID"))
        doubled += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
    EXPECT_TRUE(query(s, L"ASSOCIATORS OF {Win32_PnPEntity.DeviceID=\"" + doubled +
                             L"\"} WHERE AssocClass = Win32_SCSIControllerDevice")
                    .empty());
}

TEST_F(SimStoreWmiTest, PartitionsWithTheirTypesAndTheBootPartition)
{
    // An MBR disk whose second partition is the active one; a GPT disk with an EFI system partition, a reserved one
    // (not listed) and a basic data partition.
    platform::testing::writeMbrDisk(root_, 0, 64 * kMiB, 7, {{0x07, 2048, 4096}, {0x0c, 8192, 4096, true}});
    // The middle entry is the reserved partition. It sits between the two others so that leaving
    // it out shows in the numbering of the one after it.
    platform::testing::writeGptDisk(root_, 1, 64 * kMiB, "a0000000-0000-0000-0000-000000000001",
                                    {{platform::testing::kEfiSystemGuid, 2048, 4095},
                                     {"e3c9e316-0b5c-4db8-817d-f92df00215ae", 4096, 6143},
                                     {platform::testing::kBasicDataGuid, 6144, 8191}});
    auto s = connect();
    WbemEnumeratorPtr e;
    ASSERT_EQ(s->createInstanceEnum(L"Win32_DiskPartition", 0, &e), WBEM_S_NO_ERROR);
    std::vector<std::vector<std::wstring>> seen;
    // Rows are collected in the order they arrive and compared as a whole, so the test also fixes
    // the order: by disk, then by partition.
    for (const auto& p : all(e))
        seen.push_back({text(p, L"DeviceID"), text(p, L"Index"), text(p, L"StartingOffset"), text(p, L"Type"),
                        text(p, L"BootPartition")});
    // Offsets are in bytes: sector 2048 times 512 is 1048576. The basic data partition is third in
    // its table but has index 1, since the unlisted one uses up no number. BootPartition is TRUE
    // for the active MBR partition and for the EFI system partition.
    std::vector<std::vector<std::wstring>> expected = {
        {L"Disk #0, Partition #0", L"0", std::to_wstring(2048 * 512), L"Installable File System", L"FALSE"},
        {L"Disk #0, Partition #1", L"1", std::to_wstring(8192 * 512), L"Win95 FAT32", L"TRUE"},
        {L"Disk #1, Partition #0", L"0", std::to_wstring(2048 * 512), L"GPT: System", L"TRUE"},
        {L"Disk #1, Partition #1", L"1", std::to_wstring(6144 * 512), L"GPT: Basic Data", L"FALSE"},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(SimStoreWmiTest, VolumesComeFromDataPartitionsAndFollowChanges)
{
    platform::testing::writeMbrDisk(root_, 1, 64 * kMiB, 7, {{0x07, 2048, 16384}, {0x42, 20480, 2048}});
    // The boot sector goes at the byte offset of the first partition, 2048 * 512, and gives the
    // same 16384 sectors as the partition table. Capacity is expected to be 16384 * 512 = 8388608
    // bytes.
    platform::testing::writeNtfsBootSector(root_, 1, 2048 * 512, 16384, 0x1122334455667788ull);
    auto s = connect();
    auto volumes = query(s, L"SELECT * FROM Win32_Volume");
    ASSERT_EQ(volumes.size(), 1u); // the logical-disk-manager partition is no volume
    EXPECT_EQ(text(volumes[0], L"FileSystem"), L"NTFS");
    EXPECT_EQ(text(volumes[0], L"BlockSize"), L"4096");
    EXPECT_EQ(text(volumes[0], L"Capacity"), std::to_wstring(16384ull * 512));
    EXPECT_EQ(text(volumes[0], L"BootVolume"), L"FALSE");
    // Kept as a copy to compare with the DeviceID after the volume has been given a letter.
    const std::wstring guidPath = text(volumes[0], L"DeviceID");
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(guidPath.rfind(L"\\\\?\\Volume{", 0), 0u);
    EXPECT_EQ(text(volumes[0], L"Name"), guidPath); // no letter, no mount point

    // The same partition keeps its GUID; a letter given in volumes.xml names the volume.
    std::string xml;
    {
        // The test has not written volumes.xml itself; by now it exists and holds an entry for
        // disk 1. The search below stops the test if it does not.
        std::ifstream in(root_ + "/volumes.xml");
        xml.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t at = xml.find("disk=\"1\"");
    ASSERT_NE(at, std::string::npos);
    // Inserted just before the disk attribute, so both new attributes land in the same element.
    // The lower-case letter must come back as "F:" and the escaped ampersand as a plain one.
    xml.insert(at, "letter=\"f\" label=\"Data &amp; Logs\" ");
    // The temporary stream is closed at the end of this statement, so the new text is in the file
    // before the next query reads it.
    std::ofstream(root_ + "/volumes.xml") << xml;
    volumes = query(s, L"SELECT * FROM Win32_Volume WHERE DriveLetter = \"F:\"");
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(text(volumes[0], L"DeviceID"), guidPath);
    EXPECT_EQ(text(volumes[0], L"Name"), L"F:\\");
    EXPECT_EQ(text(volumes[0], L"Label"), L"Data & Logs");

    // A disk taken away takes its volume along.
    platform::testing::writeSideRecord(root_, 1, "present=false\n");
    // Still the connection opened before the change: presence is looked up anew for the query,
    // although the image file itself remains.
    EXPECT_TRUE(query(s, L"SELECT * FROM Win32_Volume").empty());
    EXPECT_TRUE(query(s, L"SELECT * FROM Win32_DiskDrive").empty());
}

TEST_F(SimStoreWmiTest, AFolderVolumeIsAsLargeAsTheFileSystemOfItsFolder)
{
    std::filesystem::create_directories(root_ + "/drives/E");
    // Volume E points at a folder that exists and F at one that does not; both are listed, and
    // only the capacity tells them apart.
    std::ofstream(root_ + "/volumes.xml")
        << "<volumes><volume guid=\"{5a1c0c5e-0000-4000-8000-00000000000e}\" letter=\"E\" folder=\"drives/E\"/>"
           "<volume guid=\"{5a1c0c5e-0000-4000-8000-00000000000f}\" letter=\"F\" folder=\"drives/gone\"/></volumes>\n";
    struct statvfs fs {};
    ASSERT_EQ(::statvfs((root_ + "/drives/E").c_str(), &fs), 0);
    auto s = connect();
    auto volumes = query(s, L"SELECT * FROM Win32_Volume WHERE DriveLetter = \"E:\"");
    ASSERT_EQ(volumes.size(), 1u);
    // f_blocks counts units of f_frsize, not of f_bsize, and is the total rather than the free
    // space. The cast makes the product 64 bits wide.
    EXPECT_EQ(text(volumes[0], L"Capacity"), std::to_wstring(static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize));
    // A folder that is not there gives no figure rather than a made-up one.
    volumes = query(s, L"SELECT * FROM Win32_Volume WHERE DriveLetter = \"F:\"");
    ASSERT_EQ(volumes.size(), 1u);
    // "<null>" means the property is there without a value; a missing property would have come
    // back as an empty string.
    EXPECT_EQ(text(volumes[0], L"Capacity"), L"<null>");
}

TEST_F(SimStoreWmiTest, AFixturesOwnClassFileStandsInsteadAndOtherRootsHaveNone)
{
    platform::testing::writeMbrDisk(root_, 0, 8 * kMiB, 1, {});
    // The class file has its own escaping on top of that of C++: eight backslashes here are four
    // in the file and two in the value. The image written above is drive 0, so an answer of drive
    // 9 can only come from this file.
    fixture_->writeClass(
        "root\\cimv2", "Win32_DiskDrive",
        "class Win32_DiskDrive\nproperty DeviceID string key\nproperty Name string\n"
        "instance\nDeviceID = \"\\\\\\\\.\\\\PHYSICALDRIVE9\"\nName = \"\\\\\\\\.\\\\PHYSICALDRIVE9\"\n");
    auto s = connect();
    auto drives = query(s, L"SELECT * FROM Win32_DiskDrive");
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(text(drives[0], L"Name"), L"\\\\.\\PHYSICALDRIVE9");
    EXPECT_EQ(query(s, L"SELECT * FROM Win32_PnPEntity").size(), 1u); // the computed classes beside it stay

    // Without a disks folder the namespace is only what its files say.
    std::filesystem::remove_all(root_ + "/disks");
    std::filesystem::remove_all(root_ + "/wmi");
    // Connects by hand because connect() expects success.
    std::shared_ptr<WbemLocator> locator;
    ASSERT_EQ(wmiService().createLocator(&locator), S_OK);
    WbemServicesPtr services;
    EXPECT_EQ(locator->connectServer(L"root\\cimv2", nullptr, nullptr, nullptr, 0, nullptr, &services),
              WBEM_E_INVALID_NAMESPACE);
}

} // namespace

namespace {

// The figures belong to the machine running the test and cannot be known beforehand, so the checks
// ask only for row counts, values other than zero and this process's own id.
TEST_F(SimStoreWmiTest, TheStatisticsClassesDescribeThisHostAndItsProcesses)
{
    auto s = connect();
    auto memory = query(s, L"SELECT * FROM Win32_PerfFormattedData_PerfOS_Memory");
    ASSERT_EQ(memory.size(), 1u) << wmiRepositoryError();
    EXPECT_NE(text(memory[0], L"AvailableBytes"), L"0");
    auto computer = query(s, L"SELECT * FROM Win32_ComputerSystem");
    ASSERT_EQ(computer.size(), 1u);
    EXPECT_NE(text(computer[0], L"TotalPhysicalMemory"), L"0");
    EXPECT_EQ(query(s, L"SELECT * FROM Win32_PerfFormattedData_Counters_ProcessorInformation").size(), 1u);
    // This test's own process is among the processes, under its program's name.
    bool found = false;
    for (const auto& process : query(s, L"SELECT * FROM Win32_PerfFormattedData_PerfProc_Process"))
        found = found || text(process, L"IDProcess") == std::to_wstring(::getpid());
    EXPECT_TRUE(found);
}

} // namespace
