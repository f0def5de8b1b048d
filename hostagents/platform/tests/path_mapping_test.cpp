#include "hostagents/platform/path_mapping.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class PathMappingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / ("zur-map-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    std::string root_;
};

TEST_F(PathMappingTest, WindowsFormsMapUnderTheRoot)
{
    struct Case {
        const wchar_t* windows;
        const char* linux; // relative to the root; "" for a relative result
    } cases[] = {
        {L"C:\\x\\y", "/drives/C/x/y"},
        {L"c:/x//y\\", "/drives/C/x/y"},
        {L"C:", "/drives/C"},
        {L"C:\\", "/drives/C"},
        {L"\\\\?\\d:\\data", "/drives/D/data"},
        {L"\\\\.\\C:", "/drives/C"},
        {L"\\\\server\\share\\dir", "/unc/server/share/dir"},
        {L"\\\\?\\UNC\\server\\share", "/unc/server/share"},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x", "/devices/HarddiskVolume1/x"},
        {L"\\\\.\\PhysicalDrive2", "/disks/2.img"},
        {L"\\\\?\\physicaldrive17", "/disks/17.img"},
        {L"\\\\.\\PhysicalDriveX", "/devices/PhysicalDriveX"},
        {L"\\\\?\\Volume{ABC-1}\\f", "/drives/Volume{abc-1}/f"},
        {L"\\Windows\\Temp", "/drives/C/Windows/Temp"},
        {L"C:\\a\\.\\b\\..\\c", "/drives/C/a/c"},
        // ".." never climbs out of the drive's folder.
        {L"C:\\..\\..\\etc\\passwd", "/drives/C/etc/passwd"},
        {L"\\\\srv\\..\\..\\x", "/unc/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::hostPath(std::wstring(c.windows)), root_ + c.linux) << platform::hostPath(c.windows);
    EXPECT_EQ(platform::hostPath(std::wstring(L"a\\b")), "a/b");
    EXPECT_EQ(platform::hostPath(std::wstring()), "");
    // Windows resolves no "." or ".." in a "\\?\" path: the file system gets them as names and takes none, so
    // such a path names nothing here either (never the place the dots would lead to).
    for (const wchar_t* literal : {L"\\\\?\\C:\\sub\\..\\x", L"\\\\?\\C:\\..", L"\\\\?\\C:\\a\\.\\b",
                                   L"\\\\?\\UNC\\srv\\share\\..\\other", L"\\\\?\\C:/sub/../x"})
        EXPECT_EQ(platform::hostPath(std::wstring(literal)), "") << platform::toUtf8(literal);
    EXPECT_EQ(platform::hostPath(std::wstring(L"\\\\?\\C:\\a..\\..b")), root_ + "/drives/C/a../..b");
    EXPECT_EQ(platform::hostPath(std::string("C:\\\xc3\xa9t\xc3\xa9")), root_ + "/drives/C/\xc3\xa9t\xc3\xa9");
    // A name that turns from plain ASCII to another character on the way, between plain ones.
    EXPECT_EQ(platform::hostPath(std::string("C:\\ab\\cd\xc3\xa9"
                                             "f\\gh")),
              root_ + "/drives/C/ab/cd\xc3\xa9"
                      "f/gh");
}

TEST_F(PathMappingTest, VolumesXmlGivesLettersAndGuidsTheirFolders)
{
    ASSERT_EQ(platform::writeFileAtomically(root_ + "/volumes.xml",
                                            "<volumes>\n"
                                            "  <volume guid=\"{1111-AAAA}\" letter=\"e\" folder=\"mnt/e\"/>\n"
                                            "  <volume guid=\"2222-bbbb\" letter=\"F\"/>\n"
                                            "  <volume letter=\"G\" folder=\"/abs/g/\"/>\n"
                                            "</volumes>\n"),
              0);
    EXPECT_EQ(platform::hostPath(std::wstring(L"E:\\x")), root_ + "/mnt/e/x");
    EXPECT_EQ(platform::hostPath(std::wstring(L"\\\\?\\Volume{1111-aaaa}\\x")), root_ + "/mnt/e/x");
    EXPECT_EQ(platform::hostPath(std::wstring(L"\\\\?\\Volume{2222-BBBB}\\")), root_ + "/drives/F");
    EXPECT_EQ(platform::hostPath(std::wstring(L"g:\\y")), "/abs/g/y");
    EXPECT_EQ(platform::driveFolder(L'e'), root_ + "/mnt/e");

    std::wstring back;
    ASSERT_TRUE(platform::windowsPathFromHost(root_ + "/mnt/e/x/y", back));
    EXPECT_EQ(back, L"E:\\x\\y");
}

// Tests and tools rewrite the file in place while the agent runs, within one tick of its time stamps and at the same
// size; an old time stamp put back on it must not hide the change either.
TEST_F(PathMappingTest, VolumesXmlRewrittenInPlaceIsSeenAtOnce)
{
    std::string path = root_ + "/volumes.xml";
    for (const char* folder : {"x1", "x2", "x3", "x4"}) {
        std::ofstream(path, std::ios::trunc)
            << "<volumes><volume letter=\"D\" folder=\"" << folder << "\"/></volumes>\n";
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        if (folder[1] > '2') {
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        }
        EXPECT_EQ(platform::hostPath(std::wstring(L"D:\\f")), root_ + "/" + folder + "/f");
    }
}

// The table is kept while the root's folder is watched; whatever replaces the file or the folder must be seen by
// the very next mapping, and a root that does not exist yet can be watched only once it does.
TEST_F(PathMappingTest, VolumesXmlReplacedWithItsFolderOrRemovedIsSeenAtOnce)
{
    auto writeD = [&](const std::string& folder) {
        std::ofstream(root_ + "/volumes.xml", std::ios::trunc)
            << "<volumes><volume letter=\"D\" folder=\"" << folder << "\"/></volumes>\n";
    };
    fs::remove_all(root_);
    EXPECT_EQ(platform::hostPath(std::wstring(L"D:\\f")), root_ + "/drives/D/f");
    fs::create_directories(root_);
    writeD("x1");
    EXPECT_EQ(platform::hostPath(std::wstring(L"D:\\f")), root_ + "/x1/f");
    EXPECT_EQ(platform::hostPath(std::wstring(L"D:\\f")), root_ + "/x1/f");

    fs::rename(root_, root_ + ".old");
    fs::create_directories(root_);
    writeD("x2");
    EXPECT_EQ(platform::hostPath(std::wstring(L"D:\\f")), root_ + "/x2/f");
    fs::remove_all(root_ + ".old");

    ASSERT_EQ(platform::writeFileAtomically(root_ + "/volumes.xml",
                                            "<volumes><volume letter=\"D\" folder=\"x3\"/></volumes>\n"),
              0);
    EXPECT_EQ(platform::hostPath(std::wstring(L"D:\\f")), root_ + "/x3/f");
    fs::remove(root_ + "/volumes.xml");
    EXPECT_EQ(platform::hostPath(std::wstring(L"D:\\f")), root_ + "/drives/D/f");
}

// A thread's last calls, made while its own records are torn down (a thread-local's destructor, as a log's last write
// at exit is), still map against the volumes file as it reads then.
TEST_F(PathMappingTest, APathMappedAsItsThreadEndsSeesTheFileAsItIsThen)
{
    auto writeD = [&](const std::string& folder) {
        std::ofstream(root_ + "/volumes.xml", std::ios::trunc)
            << "<volumes><volume letter=\"D\" folder=\"" << folder << "\"/></volumes>\n";
    };
    writeD("x1");
    std::string atEnd;
    std::thread([&] {
        // Made after the thread's root and before its first mapping: torn down after what that mapping keeps for
        // the thread, while the root still stands.
        (void)platform::currentPlatformRoot();
        struct MapsAtEnd {
            std::string* out;
            ~MapsAtEnd() { *out = platform::hostPath(std::wstring(L"D:\\f")); }
        };
        thread_local MapsAtEnd mapsAtEnd{&atEnd};
        (void)mapsAtEnd;
        EXPECT_EQ(platform::hostPath(std::wstring(L"D:\\f")), root_ + "/x1/f");
        writeD("x2");
    }).join();
    EXPECT_EQ(atEnd, root_ + "/x2/f");
}

// A root named through a symbolic link that is pointed at another folder: the next mapping reads that folder's file.
TEST_F(PathMappingTest, ARootLinkPointedElsewhereIsFollowedAtOnce)
{
    for (const char* folder : {"one", "two"}) {
        fs::create_directories(root_ + "/" + folder);
        std::ofstream(root_ + "/" + folder + "/volumes.xml")
            << "<volumes><volume letter=\"D\" folder=\"/" << folder << "\"/></volumes>\n";
    }
    const std::string link = root_ + "/root";
    fs::create_directory_symlink(root_ + "/one", link);
    setenv("ZUROZIRA_PLATFORM_ROOT", link.c_str(), 1);
    EXPECT_EQ(platform::hostPath(std::wstring(L"D:\\f")), "/one/f");
    fs::remove(link);
    fs::create_directory_symlink(root_ + "/two", link);
    EXPECT_EQ(platform::hostPath(std::wstring(L"D:\\f")), "/two/f");
}

// A child forked without exec maps paths with the watch it inherited; neither may take the changes the other must
// see.
TEST_F(PathMappingTest, AForkedChildAndItsParentEachSeeEveryChangeOfVolumesXml)
{
    auto writeD = [&](const std::string& folder) {
        std::ofstream(root_ + "/volumes.xml", std::ios::trunc)
            << "<volumes><volume letter=\"D\" folder=\"" << folder << "\"/></volumes>\n";
    };
    writeD("parent");
    ASSERT_EQ(platform::hostPath(std::wstring(L"D:\\f")), root_ + "/parent/f");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool before = platform::hostPath(std::wstring(L"D:\\f")) == root_ + "/parent/f";
        writeD("child");
        bool after = platform::hostPath(std::wstring(L"D:\\f")) == root_ + "/child/f";
        ::_exit(before && after ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(platform::hostPath(std::wstring(L"D:\\f")), root_ + "/child/f");
}

TEST_F(PathMappingTest, ReverseMapping)
{
    struct Case {
        const char* linux;
        const wchar_t* windows;
    } cases[] = {
        {"/drives/C/x/y", L"C:\\x\\y"},
        {"/drives/C", L"C:\\"},
        {"/drives/d/./x//", L"D:\\x"},
        {"/drives/Volume{abc}/f", L"\\\\?\\Volume{abc}\\f"},
        {"/unc/srv/share/a", L"\\\\srv\\share\\a"},
        {"/devices/HarddiskVolume1/x", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x"},
    };
    for (const auto& c : cases) {
        std::wstring windows;
        ASSERT_TRUE(platform::windowsPathFromHost(root_ + c.linux, windows)) << c.linux;
        EXPECT_EQ(windows, c.windows) << c.linux;
        EXPECT_EQ(platform::hostPath(windows), platform::hostPath(std::wstring(c.windows)));
    }
    std::wstring windows = L"unchanged";
    EXPECT_FALSE(platform::windowsPathFromHost("/etc/passwd", windows));
    EXPECT_FALSE(platform::windowsPathFromHost(root_ + "/registry/HKLM.reg", windows));
    EXPECT_FALSE(platform::windowsPathFromHost(root_ + "/drives", windows));
    EXPECT_FALSE(platform::windowsPathFromHost(root_ + "/drives/../../x", windows));
    EXPECT_EQ(windows, L"unchanged");
}

} // namespace
