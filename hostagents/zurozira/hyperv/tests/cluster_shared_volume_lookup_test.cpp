/*
 * Checks isPathOnClusterSharedVolume against a simulated platform root, where volumes.xml marks S:
 * as a cluster shared volume and leaves C: an ordinary one. The lookup depends on ResUtils.dll,
 * for which an empty file in the simulated System32 is enough. The outcome of the first look for
 * the library is kept for the whole process, so the fixture resets it before and after each test.
 * Tests that count loaded modules compare with a baseline, because a library bound by an earlier
 * test stays loaded.
 */
#include "hostagents/zurozira/hyperv/cluster_shared_volume_lookup.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/module_table.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

class ClusterSharedVolumeLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::clearFaults();
        resetClusterIsPathOnSharedVolumeForTesting();
        fs::create_directories(root_.path() / "drives/C/Windows/System32");
        fs::create_directories(root_.path() / "drives/S");
        ASSERT_EQ(platform::writeFileAtomically(
                      (root_.path() / "volumes.xml").string(),
                      "<volumes>\n"
                      "  <volume guid=\"{0c0c0c0c-0000-0000-0000-00000000000c}\" letter=\"C\"/>\n"
                      "  <volume guid=\"{c5c5c5c5-0000-0000-0000-0000000000c5}\" letter=\"S\" csv=\"true\"/>\n"
                      "</volumes>\n"),
                  0);
    }
    void TearDown() override
    {
        platform::clearFaults();
        // The library a test bound stays loaded for the process; the next test looks again.
        resetClusterIsPathOnSharedVolumeForTesting();
    }
    void installResUtils() { std::ofstream(root_.path() / "drives/C/Windows/System32/ResUtils.dll") << ""; }

    core_testing::TempPlatformRoot root_{"csv-lookup"};
};

TEST_F(ClusterSharedVolumeLookupTest, AnswersForEachPathOnceTheLibraryIsThere)
{
    installResUtils();
    EXPECT_TRUE(isPathOnClusterSharedVolume("S:\\ClusterStorage\\vm.vhdx"));
    EXPECT_FALSE(isPathOnClusterSharedVolume("C:\\VMs\\vm.vhdx"));
}

TEST_F(ClusterSharedVolumeLookupTest, WithoutTheLibraryOneWarningAndEveryPathIsNotShared)
{
    // Capturing starts before the first lookup, since that is the one expected to log the warning.
    core_testing::LogCapture log;
    for (const char* path : {"S:\\ClusterStorage\\vm.vhdx", "C:\\VMs\\vm.vhdx", "S:\\x"})
        EXPECT_FALSE(isPathOnClusterSharedVolume(path)) << path;
    // Installed later, it is not looked for again by this process.
    installResUtils();
    EXPECT_FALSE(isPathOnClusterSharedVolume("S:\\ClusterStorage\\vm.vhdx"));
    EXPECT_EQ(count(log.text(), "ResUtils: LoadLibrary ResUtils.dll failed"), 1u) << log.text();
    // Counting WARN on its own shows that no second warning with another text was logged.
    EXPECT_EQ(count(log.text(), "WARN"), 1u) << log.text();
}

TEST_F(ClusterSharedVolumeLookupTest, ALibraryWithoutTheFunctionIsNotWorthAWarning)
{
    installResUtils();
    const unsigned loadsBefore = platform::loadedModuleCount(L"ResUtils.dll");
    // The file is there, so loading succeeds and just the search for the function fails. TearDown
    // clears the fault again.
    platform::setFault("GetProcAddress", platform::ERROR_PROC_NOT_FOUND);
    core_testing::LogCapture log;
    EXPECT_FALSE(isPathOnClusterSharedVolume("S:\\ClusterStorage\\vm.vhdx"));
    EXPECT_FALSE(isPathOnClusterSharedVolume("C:\\VMs\\vm.vhdx"));
    EXPECT_EQ(log.text(), "");
    // The library it could not use is given back.
    EXPECT_EQ(platform::loadedModuleCount(L"ResUtils.dll"), loadsBefore);
}

TEST_F(ClusterSharedVolumeLookupTest, TwoThreadsAtOnceLoadTheLibraryOnce)
{
    installResUtils();
    const unsigned loadsBefore = platform::loadedModuleCount(L"ResUtils.dll");
    std::atomic<int> waiting{2};
    std::atomic<int> shared{0};
    auto ask = [&] {
        // Each thread counts itself in and then spins until the other has done so, which makes the
        // two first lookups overlap as far as possible.
        --waiting;
        while (waiting.load() > 0)
            std::this_thread::yield();
        if (isPathOnClusterSharedVolume("S:\\ClusterStorage\\vm.vhdx"))
            ++shared;
    };
    std::thread first(ask), second(ask);
    first.join();
    second.join();
    EXPECT_EQ(shared.load(), 2);
    // One more than the baseline: had both threads kept a load of their own, the count would have
    // risen by two.
    EXPECT_EQ(platform::loadedModuleCount(L"ResUtils.dll"), loadsBefore + 1);
}

} // namespace
