/*
 * Checks two figures from OsdepVdsManager: the extra room a page file may need and the free space
 * of a volume. For the first, the volume lookups are overridden with fixed answers, while page
 * file settings and memory modules are supplied as WMI classes. The second works on volumes listed
 * from a simulated disk. Both preset the output variable, which shows whether a call wrote to it.
 */
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace {

const std::string kBoot = "\\\\?\\Volume{b0b0b0b0-0000-0000-0000-0000000000b0}\\";
const std::string kData = "\\\\?\\Volume{d0d0d0d0-0000-0000-0000-0000000000d0}\\";

// A host whose boot volume is C: and whose D: is another volume; other paths lie on no known volume.
class PageFileHost : public OsdepVdsManager {
public:
    std::string getBootVolume() override { return kBoot; }
    // Only the first character counts, in either case, so C:\pagefile.sys lies on kBoot. An empty
    // path or another letter gives -1 and leaves volume alone, which the x: case below relies on.
    int getVolumeForFile(std::string path, std::string& volume) override
    {
        static const std::map<char, std::string> volumes = {{'c', kBoot}, {'d', kData}};
        auto found = path.empty() ? volumes.end() : volumes.find(static_cast<char>(std::tolower(path[0])));
        if (found == volumes.end())
            return -1;
        volume = found->second;
        return 0;
    }
};

std::string lowered(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class FreeSpaceTest : public disk_testing::SimHostTest {
protected:
    // With no names the class is still written, only without instances.
    void pageFiles(const std::vector<std::string>& names)
    {
        std::string text = "class Win32_PageFileSetting\nproperty Name string key\n";
        for (const std::string& name : names) {
            std::string quoted;
            // The repository text escapes backslashes, so d:\pagefile.sys has to be written with
            // two.
            for (char c : name)
                quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
            text += "instance\nName = \"" + quoted + "\"\n";
        }
        wmi_->writeClass("root\\cimv2", "Win32_PageFileSetting", text);
    }
    // Capacities go in as raw, unquoted text, which lets a case pass null for a module without a
    // figure.
    void memory(const std::vector<std::string>& capacities)
    {
        std::string text = "class Win32_PhysicalMemory\nproperty Tag string key\nproperty Capacity uint64\n";
        // Tag is the key, so the running number keeps two modules of equal size apart.
        int tag = 0;
        for (const std::string& capacity : capacities)
            text += "instance\nTag = \"Physical Memory " + std::to_string(tag++) + "\"\nCapacity = " + capacity + "\n";
        wmi_->writeClass("root\\cimv2", "Win32_PhysicalMemory", text);
    }

    PageFileHost manager_;
};

TEST_F(FreeSpaceTest, PageFileRoomComesFromTheFirstModuleUnlessTheBootVolumeHasAPageFile)
{
    constexpr uint64_t kGiB = 1ull << 30;
    // 8589934592 bytes are 8 GiB, and three times that is 24 GiB or 25769803776, the pfSize in the
    // log line checked at the end. A second module of the same size does not raise it to 48. Where
    // the first module reports null, the next one with 4 GiB counts and gives 12.
    struct Case {
        std::vector<std::string> pageFiles;
        std::vector<std::string> capacities;
        int result;
        uint64_t extra;
    } cases[] = {
        // A page file on the boot volume is enough, whatever else there is.
        {{"d:\\pagefile.sys", "C:\\pagefile.sys"}, {"8589934592"}, 0, 0},
        // Three times the first module that reports a capacity, not the whole memory.
        {{"d:\\pagefile.sys"}, {"8589934592", "8589934592"}, 0, 24 * kGiB},
        {{}, {"null", "4294967296"}, 0, 12 * kGiB},
        {{"x:\\pagefile.sys"}, {"2147483648"}, 0, 6 * kGiB},
        // No module with a capacity: nothing is estimated and the answer stays as it was.
        {{}, {"null"}, -1, 77},
        {{}, {}, -1, 77},
    };
    for (const Case& c : cases) {
        pageFiles(c.pageFiles);
        memory(c.capacities);
        uint64_t extra = 77;
        EXPECT_EQ(manager_.getAdditionalPageFileSpace(extra), c.result) << log_->text();
        EXPECT_EQ(extra, c.extra) << c.capacities.size();
    }
    EXPECT_TRUE(logged("getAdditionalPageFileSpace - pfSize 25769803776 ullRamCapacity 8589934592"));
}

TEST_F(FreeSpaceTest, FreeSpaceOfAListedVolumeInAnyCaseElseZero)
{
    mbr(1, 64 * kMiB, 0x1234, {{0x07, 2048, 16384}, {0x07, 20480, 16384}});
    std::vector<platform::SimVolume> volumes = platform::listSimVolumes();
    ASSERT_EQ(volumes.size(), 2u);
    const std::string first = platform::toUtf8(volumes[0].guidPath);
    const std::string second = platform::toUtf8(volumes[1].guidPath);
    // Only the first volume gets a figure, 6 MiB, so the second one stands for a volume listed
    // without any.
    ASSERT_TRUE(platform::setVolumeAttribute(platform::guidOfVolumePath(volumes[0].guidPath), "freespace", "6291456"));

    struct Case {
        std::string volume;
        uint64_t free;
    } cases[] = {
        {first, 6291456},
        {lowered(first), 6291456},
        // Listed without a figure, or not listed at all: 0, never a failure.
        {second, 0},
        {"\\\\?\\Volume{99999999-0000-0000-0000-000000000099}\\", 0},
    };
    for (const Case& c : cases) {
        // Starting from 1 proves that an expected 0 was written by the call and not left over.
        uint64_t free = 1;
        EXPECT_EQ(manager_.queryVolumeFreeSpace(c.volume, free), 0) << c.volume;
        EXPECT_EQ(free, c.free) << c.volume;
    }
}

} // namespace
