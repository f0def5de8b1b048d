#include "hostagents/zurozira/hyperv/vhd_utils.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/testing/qemu_disk_test.h"
#include "hostagents/zurozira/hyperv/testing/qemu_vhdx.h"
#include "hostagents/zurozira/hyperv/testing/vhdx_test_file.h"
#include "hostagents/zurozira/hyperv/vhdx.h"
#include "hostagents/zurozira/hyperv/vhdx_allocated_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using hyperv_testing::kMiB;

// The identifier is split at its first comma, so "Microsoft:1F2E,9A8B-77,x" gives the instance
// "Microsoft:1F2E" and the system "9A8B-77,x". Without a comma the result is empty. A comma alone
// is not enough either: a string that is already a path, and "instanceid,B", also give an empty
// result.
TEST(VhdUtilsTest, ReferencePointPaths)
{
    struct Case {
        const char* identifier;
        const char* path;
    } cases[] = {
        {"A,B", "Msvm_VirtualSystemReferencePoint.InstanceID=\"A\",VirtualSystemIdentifier=\"B\""},
        {"Microsoft:1F2E,9A8B-77,x", "Msvm_VirtualSystemReferencePoint.InstanceID=\"Microsoft:1F2E\","
                                     "VirtualSystemIdentifier=\"9A8B-77,x\""},
        {"no comma", ""},
        {"Msvm_VirtualSystemReferencePoint.InstanceID=\"A\",VirtualSystemIdentifier=\"B\"", ""},
        {"instanceid,B", ""},
        // Quotes and backslashes stay inside their key value.
        {"a\"b\\c,d\"", "Msvm_VirtualSystemReferencePoint.InstanceID=\"a\\\"b\\\\c\","
                        "VirtualSystemIdentifier=\"d\\\"\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VhdUtils::makeReferencePointPath(c.identifier), c.path) << c.identifier;
}

// The way back from a path undoes the escapes and accepts a path written all in lower case. Input
// that is already an identifier, such as "A,B", comes back unchanged, so a caller may pass either
// form.
TEST(VhdUtilsTest, ReferencePointIdsFromPaths)
{
    struct Case {
        const char* path;
        const char* identifier;
    } cases[] = {
        {"Msvm_VirtualSystemReferencePoint.InstanceID=\"A\",VirtualSystemIdentifier=\"B\"", "A,B"},
        {"msvm_virtualsystemreferencepoint.instanceid=\"Microsoft:1F2E\",virtualsystemidentifier=\"9A8B-77\"",
         "Microsoft:1F2E,9A8B-77"},
        {"A,B", "A,B"},
        // Escaped quotes and backslashes are the value's own characters.
        {"Msvm_VirtualSystemReferencePoint.InstanceID=\"a\\\"b\\\\c\",VirtualSystemIdentifier=\"d\\\"\"",
         "a\"b\\c,d\""},
    };
    for (const Case& c : cases) {
        const std::string id = VhdUtils::makeReferencePointId(c.path);
        EXPECT_EQ(id, c.identifier) << c.path;
        // The identifier gives the path back (in the letter case Hyper-V writes).
        if (std::string(c.path).rfind("Msvm_", 0) == 0) {
            // Searching backwards from position 0 can match only at the start, which makes the
            // condition a prefix test. The lower-case path and the bare "A,B" are left out because
            // the path built from their identifiers is spelled differently from the input.
            EXPECT_EQ(VhdUtils::makeReferencePointPath(id), c.path) << c.path;
        }
    }
}

// Adds whole-file reading to the qemu fixture, so a test can compare a disk file byte for byte
// before and after an operation.
class VhdUtilsDiskTest : public hyperv_testing::QemuDiskTest {
protected:
    static std::vector<char> readAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(VhdUtilsDiskTest, TheFirstBytesAreReadAndWrittenOnlyWhereTheFileHoldsThem)
{
    // A fresh disk of qemu's reads its blocks as zeros; a table of never-present entries holds nothing at all.
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(host("fresh.vhdx"), 4 * kMiB, kMiB, {}));
    hyperv_testing::writeVhdxTestFile(host("empty.vhdx"), hyperv_testing::VhdxTestFile{});
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(host("full.vhdx"), 4 * kMiB, kMiB, {{0, 8192}}));
    hyperv_testing::VhdxTestFile zero;
    // The pair holds the block's state and its place in the file. Block 0 has a defined content
    // here but no place of its own, which is why the table below expects a read to succeed and a
    // write to be refused.
    zero.entries[0] = {2, 0}; // the zero state
    hyperv_testing::writeVhdxTestFile(host("zero.vhdx"), zero);

    // The filler 0xEE is neither zero nor the 0x5a that qemu's writes leave, so a read that does
    // not fill its buffer and a write that does not land can both be told apart from success.
    std::vector<uint8_t> buffer(4096, 0xEE);
    // Each row pairs the answer to a read with the answer to a write of the same length. A length
    // of kMiB + 1 is one byte more than the 1 MiB block holds: the read is not supported and the
    // write is an error. A missing file is an error for both.
    struct Case {
        const wchar_t* path;
        uint32_t length;
        int read;
        int write;
    } cases[] = {
        {L"C:\\empty.vhdx", 4096, kVhdxBlockNotPresent, kVhdxBlockNotPresent},
        {L"C:\\fresh.vhdx", 4096, kVhdxSuccess, kVhdxBlockNotPresent},
        {L"C:\\zero.vhdx", 4096, kVhdxSuccess, kVhdxBlockNotPresent},
        {L"C:\\full.vhdx", 4096, kVhdxSuccess, kVhdxSuccess},
        {L"C:\\full.vhdx", static_cast<uint32_t>(kMiB + 1), kVhdxNotSupported, kVhdxError},
        {L"C:\\none.vhdx", 4096, kVhdxError, kVhdxError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length));
        std::vector<uint8_t> bytes(c.length, 0xEE);
        EXPECT_EQ(VhdUtils::readVirtual(c.path, bytes.data(), c.length), c.read);
        // The full disk is skipped because its first block holds qemu's data. For the others all
        // 4096 filler bytes must have been overwritten with zeros, not merely left alone with a
        // success code.
        if (c.read == kVhdxSuccess && c.path != std::wstring(L"C:\\full.vhdx")) {
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 4096);
        }
        EXPECT_EQ(VhdUtils::writeVirtual(c.path, buffer.data(), c.length), c.write);
    }
    std::vector<uint8_t> back(4096);
    // The loop wrote the 0xEE buffer over the start of this disk, so the read matches only if that
    // write reached the file.
    ASSERT_EQ(VhdUtils::readVirtual(L"C:\\full.vhdx", back.data(), 4096), kVhdxSuccess);
    EXPECT_TRUE(back == buffer);
    std::vector<Extent> allocated;
    ASSERT_TRUE(getVhdxAllocatedRanges(L"C:\\fresh.vhdx", allocated));
    EXPECT_TRUE(allocated.empty()) << "a block is never allocated here";
    EXPECT_TRUE(hyperv_testing::qemuCheckClean(host("full.vhdx")));
}

// The disk starts with data in blocks 0, 2 and 3. Block 1 is then written and block 3 unmapped
// through the device, and the file itself is examined only after the detach, when the changes must
// have arrived in it.
TEST_F(VhdUtilsDiskTest, AnAttachedDiskCarriesWritesAndUnmapsBackWhenDetached)
{
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(host("d.vhdx"), 4 * kMiB, kMiB, {{0, 4096}, {2 * kMiB, 2 * kMiB}}));
    std::string device;
    ASSERT_TRUE(VhdUtils::attachVhd(L"\\\\?\\C:\\d.vhdx", device, true));
    EXPECT_EQ(device.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << device;
    std::string again;
    // The second attach differs in letter case, in the missing long-path prefix and in being
    // read-only, and is still recognised as the same file.
    EXPECT_FALSE(VhdUtils::attachVhd(L"C:\\D.VHDX", again, false)) << "one attachment at a time";

    // Through the device: bytes into the unallocated block 1, and block 3 unmapped.
    platform::HANDLE drive = platform::createFileW(std::wstring(device.begin(), device.end()),
                                                   platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                   platform::FILE_SHARE_READ, platform::OPEN_EXISTING, 0);
    ASSERT_NE(drive, platform::INVALID_HANDLE_VALUE);
    uint64_t length = 0;
    ASSERT_TRUE(platform::getDeviceLengthInfo(drive, length));
    EXPECT_EQ(length, 4 * kMiB);
    std::vector<uint8_t> mark(4096, 0x42);
    uint32_t written = 0;
    ASSERT_TRUE(platform::setFilePointerEx(drive, static_cast<int64_t>(kMiB + 8192), nullptr, platform::FILE_BEGIN));
    ASSERT_TRUE(platform::writeFile(drive, mark.data(), 4096, &written));
    // The second bound is the first byte after the range, so 3 MiB to 4 MiB covers block 3
    // exactly. The allocated ranges at the end show that the block was given up rather than filled
    // with zeros.
    ASSERT_TRUE(platform::setZeroData(drive, 3 * kMiB, 4 * kMiB));
    platform::closeHandle(drive);

    std::vector<std::string> devices;
    ASSERT_TRUE(VhdUtils::detachVhd(L"C:\\d.vhdx", devices));
    EXPECT_EQ(devices, std::vector<std::string>{device});
    EXPECT_TRUE(platform::listAttachedDiskImages().empty());
    EXPECT_TRUE(VhdUtils::detachVhd(L"C:\\d.vhdx", devices)) << "nothing attached is no failure";
    // The entry of the first detach is still there: a detach that finds nothing attached succeeds
    // without clearing the caller's list.
    EXPECT_EQ(devices.size(), 1u);

    // The expected content is built block by block. Block 3 stays zero although qemu wrote 2 MiB
    // from offset 2 MiB, because its half of that data was unmapped.
    std::vector<uint8_t> expected(4 * kMiB, 0);
    std::fill(expected.begin(), expected.begin() + 4096, 0x5a);
    std::fill(expected.begin() + 2 * kMiB, expected.begin() + 3 * kMiB, 0x5a);
    std::fill(expected.begin() + kMiB + 8192, expected.begin() + kMiB + 8192 + 4096, 0x42);
    // The stream is a temporary that is closed at the end of the statement, so the data is on disk
    // before qemu compares the files.
    std::ofstream(host("expected.raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
    EXPECT_TRUE(hyperv_testing::qemuCheckClean(host("d.vhdx")));
    EXPECT_TRUE(hyperv_testing::qemuCompare(host("d.vhdx"), "vhdx", host("expected.raw"), "raw"));
    std::vector<Extent> allocated;
    ASSERT_TRUE(getVhdxAllocatedRanges(L"C:\\d.vhdx", allocated));
    // Ranges count whole blocks and neighbours merge: the 4096 bytes written into block 1 make all
    // of it allocated, so blocks 0 to 2 appear as one 3 MiB range.
    EXPECT_EQ(allocated, (std::vector<Extent>{{0, 3 * kMiB}})) << "block 3 was unmapped";
}

TEST_F(VhdUtilsDiskTest, ADiskAttachedReadOnlyRefusesWritesAndLeavesTheFileAsItWas)
{
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(host("r.vhdx"), 4 * kMiB, kMiB, {{0, 4096}}));
    const std::vector<char> before = readAll(host("r.vhdx"));
    std::string device;
    ASSERT_TRUE(VhdUtils::attachVhd(L"C:\\r.vhdx", device, false));
    const std::wstring name(device.begin(), device.end());

    for (uint32_t access : {platform::GENERIC_WRITE, platform::GENERIC_READ | platform::GENERIC_WRITE}) {
        // The last error is cleared first so that a code left by an earlier call, or by the
        // previous round of the loop, cannot satisfy the check below.
        platform::setLastError(0);
        EXPECT_EQ(platform::createFileW(name, access, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                        platform::OPEN_EXISTING, 0),
                  platform::INVALID_HANDLE_VALUE);
        EXPECT_EQ(platform::getLastError(), platform::ERROR_WRITE_PROTECT);
    }
    platform::HANDLE drive =
        platform::createFileW(name, platform::GENERIC_READ, platform::FILE_SHARE_READ, platform::OPEN_EXISTING, 0);
    ASSERT_NE(drive, platform::INVALID_HANDLE_VALUE) << "reading it is fine";
    std::vector<uint8_t> first(4096);
    uint32_t got = 0;
    ASSERT_TRUE(platform::readFile(drive, first.data(), 4096, &got));
    EXPECT_EQ(got, 4096u);
    EXPECT_EQ(std::count(first.begin(), first.end(), 0x5a), 4096);
    platform::closeHandle(drive);

    std::vector<std::string> devices;
    ASSERT_TRUE(VhdUtils::detachVhd(L"C:\\r.vhdx", devices));
    // The comparison waits for the detach, since that is when a writable disk's changes must be in
    // the file, and it takes in the whole file, so a rewritten header would show as well as
    // changed data.
    EXPECT_TRUE(readAll(host("r.vhdx")) == before);
}

TEST_F(VhdUtilsDiskTest, AttachingGoesThroughTheImageManagementServiceOfWmi)
{
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(host("w.vhdx"), 4 * kMiB, kMiB, {{0, 4096}}));
    std::string device;
    ASSERT_TRUE(VhdUtils::attachVhd(L"\\\\?\\C:\\w.vhdx", device, false));

    platform::coInitializeEx(platform::COINIT_MULTITHREADED);
    {
        // The enclosing braces end the requestors and the instances they returned before
        // coUninitialize runs, because COM objects have to be released while COM is still
        // initialised on the thread.
        WmiRequestor wmi("root\\virtualization\\v2", "", "");
        ASSERT_TRUE(wmi.connect());
        // WQL treats a backslash as an escape character, so it is doubled in the statement and
        // doubled again in the C++ literal: four in the source stand for one in the name.
        std::shared_ptr<WmiInstance> image =
            wmi.queryFirstInstance("SELECT * FROM Msvm_MountedStorageImage WHERE Name='C:\\\\w.vhdx'");
        ASSERT_NE(image, nullptr) << "the long-path prefix does not reach Hyper-V";
        EXPECT_TRUE(image->getBoolProperty("ReadOnly"));
        EXPECT_EQ(VhdUtils::getDiskDeviceId(image), device) << image->getStringProperty("PnpDevicePath");
        WmiRequestor cimv2("root\\cimv2", "", "");
        ASSERT_TRUE(cimv2.connect());
        std::string escaped;
        for (char c : device)
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        std::shared_ptr<WmiInstance> drive =
            cimv2.queryFirstInstance("SELECT * FROM Win32_DiskDrive WHERE DeviceID='" + escaped + "'");
        ASSERT_NE(drive, nullptr) << "the attached disk is one of the host's drives";
        EXPECT_EQ(drive->getUInt64Property("Size"), 4 * kMiB);
    }
    platform::coUninitialize();

    // A file that is no virtual disk: the service's job fails and nothing is attached.
    std::ofstream(host("not.vhdx")) << "not a disk";
    std::string other;
    EXPECT_FALSE(VhdUtils::attachVhd(L"C:\\not.vhdx", other, true));
    // The one image still listed is w.vhdx from the first half of the test, so the failed attach
    // added nothing.
    EXPECT_EQ(platform::listAttachedDiskImages().size(), 1u);

    std::vector<std::string> devices;
    ASSERT_TRUE(VhdUtils::detachVhd(L"C:\\w.vhdx", devices));
    EXPECT_EQ(devices, std::vector<std::string>{device});
    EXPECT_TRUE(platform::listAttachedDiskImages().empty());
}

// A path with a quote stays one value of the statement: it finds its own attachment and no other.
TEST_F(VhdUtilsDiskTest, APathWithAQuoteIsOneValueOfTheQuery)
{
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(host("x.vhdx"), 4 * kMiB, kMiB, {}));
    // A copy gives two disks that differ only in name, and both are attached at once, so a query
    // that matched too much would show up as an extra device.
    fs::copy_file(host("x.vhdx"), host("it's.vhdx"));
    std::string quoted, plain;
    ASSERT_TRUE(VhdUtils::attachVhd(L"C:\\it's.vhdx", quoted, true));
    ASSERT_TRUE(VhdUtils::attachVhd(L"C:\\x.vhdx", plain, true));
    std::vector<std::string> devices;
    // If the quote ended the value, the condition would go on with OR Name<>'' and match both
    // attached disks. Taken as one value it names a file that is not attached, so the detach
    // succeeds with an empty list.
    ASSERT_TRUE(VhdUtils::detachVhd(L"C:\\x.vhdx' OR Name<>'", devices));
    EXPECT_TRUE(devices.empty());
    ASSERT_TRUE(VhdUtils::detachVhd(L"C:\\it's.vhdx", devices));
    EXPECT_EQ(devices, std::vector<std::string>{quoted});
    ASSERT_EQ(platform::listAttachedDiskImages().size(), 1u);
    ASSERT_TRUE(VhdUtils::detachVhd(L"C:\\x.vhdx", devices));
}

TEST_F(VhdUtilsDiskTest, ChangesComeFromTheDisksChangeListForItsReference)
{
    hyperv_testing::writeChangeList(host("d.vhdx"), {"rct-1", "rct-2"},
                                    {{8192, 4096}, {0, 4096}, {0, 512}, {3 * kMiB, 2 * kMiB}, {9 * kMiB, 1}});
    // The extent already in the list must be gone afterwards: the changes replace the caller's
    // content instead of being added to it.
    std::vector<Extent> extents{{1, 1}};
    ASSERT_TRUE(VhdUtils::getVirtualDiskChanges(L"\\\\?\\C:\\d.vhdx", "rct-2", 4 * kMiB, extents));
    // The extents come back sorted by offset and then by length, and overlapping ones are not
    // merged. The disk ends at 4 MiB, so the 2 MiB change at 3 MiB is cut to 1 MiB and the one at
    // 9 MiB is dropped.
    EXPECT_EQ(extents, (std::vector<Extent>{{0, 512}, {0, 4096}, {8192, 4096}, {3 * kMiB, kMiB}}));
    // A reference that the list does not name fails, and so does a disk that has no change list.
    EXPECT_FALSE(VhdUtils::getVirtualDiskChanges(L"C:\\d.vhdx", "rct-3", 4 * kMiB, extents));
    EXPECT_FALSE(VhdUtils::getVirtualDiskChanges(L"C:\\other.vhdx", "rct-1", 4 * kMiB, extents));

    // Hyper-V's answer 0xC03A0030 is no failure: it gives the single extent (0, 0). Other answers are failures.
    std::ofstream(host("d.vhdx") + ".changes") << "return=32768\n";
    EXPECT_FALSE(VhdUtils::getVirtualDiskChanges(L"C:\\d.vhdx", "rct-2", 4 * kMiB, extents));
    std::ofstream(host("d.vhdx") + ".changes") << "return=0xC03A0030\n";
    extents = {{1, 1}};
    ASSERT_TRUE(VhdUtils::getVirtualDiskChanges(L"C:\\d.vhdx", "rct-2", 4 * kMiB, extents));
    EXPECT_EQ(extents, (std::vector<Extent>{{0, 0}}));
}

// The image-management service is refused a file that grants the agent's account nothing: the attach repairs the
// permissions of the file and its folder for that account alone and succeeds the second time.
TEST_F(VhdUtilsDiskTest, AnAccessDeniedAttachRepairsThePermissionsForTheAgentOnlyAndTriesOnceMore)
{
    fs::create_directories(host("images"));
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(host("images/p.vhdx"), 4 * kMiB, kMiB, {{0, 4096}}));
    // For the owner of a file POSIX looks at the owner bits alone, so with 0044 the agent's
    // account gets nothing even though group and others may read.
    ASSERT_EQ(::chmod(host("images/p.vhdx").c_str(), 0044), 0);
    ASSERT_EQ(::chmod(host("images").c_str(), 0755), 0);
    core_testing::LogCapture log;
    std::string device;
    ASSERT_TRUE(VhdUtils::attachVhd(L"C:\\images\\p.vhdx", device, true)) << log.text();
    // The file started at 0044 and the folder at 0755. Ending at 0700 shows that the repair
    // replaces the old grants of group and others instead of adding the agent's to them.
    for (const std::string& path : {host("images/p.vhdx"), host("images")}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid()) << path;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << path << ": nobody but the agent's account is granted anything";
    }
    // The repair's failure messages, listed in the next test, start with this word, so its absence
    // shows that none of them was logged.
    EXPECT_EQ(log.text().find("fixPermissions"), std::string::npos) << log.text();
    std::vector<std::string> devices;
    ASSERT_TRUE(VhdUtils::detachVhd(L"C:\\images\\p.vhdx", devices));

    // A read-only attach needs read access only: a file that grants it is left as it is.
    ASSERT_EQ(::chmod(host("images/p.vhdx").c_str(), 0444), 0);
    ASSERT_TRUE(VhdUtils::attachVhd(L"C:\\images\\p.vhdx", device, false));
    ASSERT_TRUE(VhdUtils::detachVhd(L"C:\\images\\p.vhdx", devices));
    struct stat st {};
    ASSERT_EQ(::stat(host("images/p.vhdx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A repair that fails ends the attach with the service's first answer; nothing is attached and, when the file
// could not be repaired, its folder is not touched.
TEST_F(VhdUtilsDiskTest, AFailedRepairEndsTheAttachWithAccessDenied)
{
    fs::create_directories(host("images"));
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(host("images/q.vhdx"), 4 * kMiB, kMiB, {}));
    // The use number selects which call of that function fails. The messages give the order for
    // SetNamedSecurityInfo: owner and then ACL of the file come first and second, and the folder's
    // ACL is fourth.
    struct Case {
        const char* call;
        unsigned use;
        const char* message;
    } cases[] = {
        {"OpenProcessToken", 0, "fixPermissions: OpenProcessToken failed: "},
        {"GetTokenInformation", 0, "fixPermissions: GetTokenInformation failed: "},
        {"SetNamedSecurityInfo", 1, "fixPermissions: SetNamedSecurityInfoA(Owner, C:\\images\\q.vhdx) failed: "},
        {"SetNamedSecurityInfo", 2, "fixPermissions: SetNamedSecurityInfoA(ACL, C:\\images\\q.vhdx) failed: "},
        {"SetNamedSecurityInfo", 4, "fixPermissions: SetNamedSecurityInfoA(ACL, C:\\images) failed: "},
    };
    for (const Case& c : cases) {
        // The modes are set again for each row because an earlier row may have changed them: the
        // last one fails only after the file itself has been repaired.
        ASSERT_EQ(::chmod(host("images/q.vhdx").c_str(), 0044), 0);
        ASSERT_EQ(::chmod(host("images").c_str(), 0755), 0);
        platform::clearFaults();
        platform::setFault(c.call, platform::ERROR_ACCESS_DENIED, c.use);
        core_testing::LogCapture log;
        std::string device;
        EXPECT_FALSE(VhdUtils::attachVhd(L"C:\\images\\q.vhdx", device, true)) << c.call;
        platform::clearFaults();
        const std::string text = log.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.call << c.use << "\n" << text;
        EXPECT_NE(text.find("Method AttachVirtualHardDisk did not complete successfully: 5"), std::string::npos)
            << text;
        EXPECT_TRUE(platform::listAttachedDiskImages().empty());
        struct stat folder {};
        ASSERT_EQ(::stat(host("images").c_str(), &folder), 0);
        // Rows with a use below 3 fail before the folder's turn, so its mode must still be 0755.
        // In the last row the repair has already reached the folder, and its mode is not checked.
        if (c.use < 3) {
            EXPECT_EQ(folder.st_mode & 07777, 0755u) << c.call << c.use;
        }
    }
}

} // namespace
