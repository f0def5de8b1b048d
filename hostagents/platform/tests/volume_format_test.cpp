/*
 * Formats simulated volumes and checks the result from outside with blkid, which reads the disk
 * image at a partition's own offset. Each test starts from a fresh root folder with one
 * two-partition image, whose volumes are then looked up by GUID path. One test calls
 * formatSimVolume directly and compares the volume's record with what blkid finds. The other goes
 * through the VDS object, where the outcome of a format arrives later through an async object.
 */
#include "hostagents/platform/volume_format.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/vds_volume_mf.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using platform::testing::kMiB;

// Runs a shell command and returns what it printed, errors included. The exit status is dropped
// and a pipe that cannot be opened gives an empty string, so callers judge by the text alone.
std::string output(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Disk 1 with two partitions: 64 MiB at 1 MiB and 64 MiB after it, each a volume.
class VolumeFormatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-volume-format-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "disks");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // Starts and lengths are in 512-byte sectors: 2048 is 1 MiB, 131072 is 64 MiB, and 133120
        // is their sum, 65 MiB, where the second partition begins.
        platform::testing::writeMbrDisk(root_, 1, 160 * kMiB, 0x77, {{0x07, 2048, 131072}, {0x07, 133120, 131072}});
        // The lookup has to follow the image. The tests rely on its order: volumes_[0] is the
        // partition at 1 MiB, volumes_[1] the one at 65 MiB.
        for (const auto& volume : platform::listSimVolumes())
            volumes_.push_back(volume.guidPath);
        ASSERT_EQ(volumes_.size(), 2u);
    }
    void TearDown() override
    {
        platform::clearFaults();
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
        fs::remove_all(root_);
    }
    // Takes a byte offset into the image. With -p blkid probes the bytes there itself instead of
    // answering from its cache, so a format just done is seen.
    std::string probe(uint64_t offset)
    {
        return output("blkid -p -O " + std::to_string(offset) + " '" + (root_ / "disks/1.img").string() + "'");
    }
    std::string attribute(size_t volume, const std::string& name)
    {
        auto element = platform::volumeElementOfGuid(platform::guidOfVolumePath(volumes_[volume]));
        return element ? platform::volumeAttributeText(*element, name) : std::string();
    }

    fs::path root_;
    std::vector<std::wstring> volumes_;
};

TEST_F(VolumeFormatTest, EachTypeIsWrittenIntoItsPartitionAloneAndOthersAreRefused)
{
    struct Case {
        const wchar_t* type;
        const wchar_t* label;
        uint32_t unit;
        uint32_t result;
        // Text that blkid must print after the format; nullptr marks a case that must be refused
        // and leave no file system.
        const char* found;
    } cases[] = {
        {L"NTFS", L"Talvoro-Backup-x", 4096, 0, "TYPE=\"ntfs\""},
        {L"fat", L"Tal-Bkp-x", 4096, 0, "VERSION=\"FAT16\""},
        {L"FAT32", L"Tal-Bkp-y", 512, 0, "VERSION=\"FAT32\""},
        {L"ReFS", L"r", 65536, platform::ERROR_NOT_SUPPORTED, nullptr},
        {L"UDF", L"u", 4096, platform::ERROR_NOT_SUPPORTED, nullptr},
        // A unit the tool does not take fails; nothing pretends.
        {L"FAT", L"z", 3000, platform::ERROR_INVALID_PARAMETER, nullptr},
        // So does a label that the volume's record cannot carry, before the volume is touched.
        {L"NTFS", L"bad \uFFFF", 4096, platform::ERROR_INVALID_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type, c.type + wcslen(c.type)));
        // A fresh image for each case, or a refused format would still show the file system of the
        // case before.
        platform::testing::writeMbrDisk(root_, 1, 160 * kMiB, 0x77, {{0x07, 2048, 131072}, {0x07, 133120, 131072}});
        platform::VolumeFormatRequest request;
        request.fileSystem = c.type;
        request.label = c.label;
        request.unitSize = c.unit;
        std::string message;
        EXPECT_EQ(platform::formatSimVolume(volumes_[0], request, &message), c.result) << message;
        if (c.found) {
            EXPECT_NE(probe(kMiB).find(c.found), std::string::npos) << probe(kMiB);
            EXPECT_NE(probe(kMiB).find("LABEL=\"" + std::string(c.label, c.label + wcslen(c.label)) + "\""),
                      std::string::npos);
            // The serial number is the one the tool wrote: the low 32 bits of blkid's UUID (NTFS's 64-bit serial
            // number, FAT's "XXXX-YYYY" volume id).
            const std::string probed = probe(kMiB);
            // The leading space keeps longer keys such as PARTUUID from matching, and the 7 below
            // skips the space, the name, the equals sign and the quote. 1A2B-3C4D becomes
            // 1A2B3C4D, which the record holds as decimal 439041101; of NTFS's 16 digits the last
            // 8 count.
            const size_t at = probed.find(" UUID=\"");
            ASSERT_NE(at, std::string::npos) << probed;
            std::string id = probed.substr(at + 7, probed.find('"', at + 7) - at - 7);
            id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
            EXPECT_EQ(attribute(0, "serial"), std::to_string(std::stoul(id.substr(id.size() - 8), nullptr, 16)));
        } else {
            EXPECT_EQ(probe(kMiB).find("TYPE="), std::string::npos);
        }
        // The neighbour is never touched.
        EXPECT_EQ(probe(65 * kMiB).find("TYPE="), std::string::npos);
    }
    // The refused cases after FAT32 left the record as the last successful format wrote it.
    EXPECT_EQ(attribute(0, "fs"), "FAT32");
    EXPECT_EQ(attribute(0, "label"), "Tal-Bkp-y");
    std::ifstream notes(root_ / "formats.txt");
    std::string first;
    std::getline(notes, first);
    // The word before the first space is skipped. The request set no flags, so largefrs=0 and
    // quick=1 come from its defaults.
    EXPECT_EQ(first.substr(first.find(' ') + 1), "fs=NTFS label=Talvoro-Backup-x unit=4096 largefrs=0 quick=1");
}

TEST_F(VolumeFormatTest, AVdsFormatScriptedToRunOnIsCancelledWithoutWriting)
{
    fs::create_directories(root_ / "vds");
    std::ofstream(root_ / "vds/format.conf") << "pendingpolls=2\n";
    std::shared_ptr<platform::VdsVolumeMF> mf = platform::makeVdsVolumeMF(volumes_[1]);
    std::shared_ptr<platform::VdsAsync> async;
    ASSERT_EQ(mf->format(4, L"Talvoro-Backup-v", 4096, true, true, false, async), platform::S_OK);
    platform::HRESULT status = 0;
    uint32_t percent = 0;
    for (int poll = 0; poll < 2; ++poll) {
        ASSERT_EQ(async->queryStatus(status, percent), platform::S_OK);
        EXPECT_EQ(status, platform::VDS_E_OPERATION_PENDING);
    }
    EXPECT_EQ(async->cancel(), platform::S_OK);
    // wait returns S_OK for the waiting itself; how the format ended is in status.
    ASSERT_EQ(async->wait(status), platform::S_OK);
    EXPECT_EQ(status, platform::VDS_E_OPERATION_CANCELED);
    EXPECT_EQ(probe(65 * kMiB).find("TYPE="), std::string::npos);

    // Run to its end, then too late to cancel.
    ASSERT_EQ(mf->format(2, L"Tal-Bkp-v", 4096, true, true, false, async), platform::S_OK);
    ASSERT_EQ(async->wait(status), platform::S_OK);
    EXPECT_EQ(status, platform::S_OK);
    EXPECT_EQ(async->cancel(), platform::VDS_E_CANCEL_TOO_LATE);
    EXPECT_NE(probe(65 * kMiB).find("LABEL=\"Tal-Bkp-v\""), std::string::npos);
    // A type this platform cannot make fails the operation.
    ASSERT_EQ(mf->format(9, L"r", 65536, true, true, false, async), platform::S_OK);
    ASSERT_EQ(async->wait(status), platform::S_OK);
    EXPECT_EQ(status, platform::hresultFromWin32(platform::ERROR_NOT_SUPPORTED));
}

} // namespace
