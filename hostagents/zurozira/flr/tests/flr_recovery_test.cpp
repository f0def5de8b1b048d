// File recovery from a mounted image, as the appliance sees it: a recoverfiles request with its mounted volumes, the
// files that land in the host's folders, and the reply. The image's volume is a folder of the test's platform root.
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/tests/shell_output.h"
#include "hostagents/zurozira/common/volume_descriptor.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/flr/testing/flr_service_fixture.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using flr_testing::parsed;

// The backed-up volume E:\ is mounted at C:\img; recoveries go to C:\restore.
const std::string kImageVolume = "<vol backedupmountpoint=\"E:\\\" mountedmountpoint=\"C:\\img\"/>";

// A file that cannot be opened reads as empty text, so comparing with a text that is not empty
// also proves that the file exists.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary that closes at the end of its statement, so the content is in the file
// when the function returns.
void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Error output is joined to the result, so expecting an empty text also catches a command that
// complains. In a pipeline the redirection applies to the last command only.
std::string sh(const std::string& command) { return common_testing::shellOutput(command + " 2>&1"); }

// A recovered file has three names here: an entry asks for E:\docs\a.txt, the service finds it at
// C:\img\docs\a.txt, and the test reaches it through image("docs/a.txt"), which is
// drives/C/img/docs/a.txt below the platform root. SetUp starts a service and recoverWith()
// replaces it after each request, so one is running whenever a test asks.
class FlrRecoveryTest : public flr_testing::FlrServiceFixture {
protected:
    void SetUp() override
    {
        FlrServiceFixture::SetUp();
        root_ = host_.root();
        fs::create_directories(c("img"));
        start(FLRService::kOperationRecoverFiles);
    }
    void TearDown() override
    {
        // Stops the service first, so no recovery is still running when the faults are cleared.
        FlrServiceFixture::TearDown();
        platform::clearFaults();
    }
    // The Linux path of a file of drive C.
    fs::path c(const std::string& name) const { return root_ / "drives/C" / name; }
    fs::path image(const std::string& name) const { return c("img/" + name); }

    // Runs the recovery of the request's attributes and entries: the outcome (-1 success), the reply's attributes.
    int recoverWith(const std::string& attributes, const std::string& entries,
                    std::map<std::string, std::string>* reply = nullptr,
                    const std::vector<std::string>& volumes = {kImageVolume})
    {
        // Stays 0 when the request was not queued, and outcome() also gives 0 when no result came
        // in time. Neither can pass for success, which is -1.
        int finished = 0;
        EXPECT_EQ(0, recover("<recoverfiles " + attributes + ">" + entries + "</recoverfiles>", volumes, &finished));
        // Read even when the caller does not want it; a reply left in the link would be taken for
        // the answer to the next request.
        std::map<std::string, std::string> sent = parsed(link_->readReply())->attributes;
        if (reply != nullptr)
            *reply = sent;
        // One recovery per service: the next one runs on a new service, as in a new restore phase.
        stopService();
        start(FLRService::kOperationRecoverFiles);
        return finished;
    }
    // A fault of the file's calls, as faults.txt holds them.
    void faultOn(const std::string& call, int code, const fs::path& file)
    {
        // Each call adds a line and writes the whole file again, so earlier faults stay in force
        // for the rest of the test, later recoveries included. The file is replaced atomically
        // because the service's thread is already running.
        faults_ += call + " " + std::to_string(code) + " 0 " + file.string() + "\n";
        ASSERT_EQ(0, platform::writeFileAtomically((root_ / "faults.txt").string(), faults_));
    }

    fs::path root_;
    std::string faults_;
};

TEST_F(FlrRecoveryTest, FilesLinksAndTreesArriveWithTheirMetadataBelowTheTargetFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "owners and named-user ACLs need root";
    writeFile(image("docs/report.txt"), "quarterly figures\n");
    const std::string file = image("docs/report.txt").string();
    ASSERT_EQ("", sh("setfattr -n user.zurozira.stream.summary -v sums '" + file + "'"));
    ASSERT_EQ("", sh("setfacl -m u:nobody:r '" + file + "'"));
    ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65534));
    ASSERT_EQ("", sh("touch -d '2020-02-03 04:05:06' '" + file + "'"));
    writeFile(image("tree/a.txt"), "a");
    writeFile(image("tree/sub/b.bin"), std::string(70000, 'b'));
    // The tree holds what a plain copy of files would lose: an empty folder and a link. The second
    // link lies outside the tree and is requested as an entry of its own.
    fs::create_directories(image("tree/empty"));
    fs::create_symlink("sub/b.bin", image("tree/link"));
    fs::create_symlink("../docs/report.txt", image("docs/shortcut"));

    std::map<std::string, std::string> reply;
    // The entries use both kinds of slash, and either must find the volume E:\. With keepdirectory
    // the report lands in C:\restore\docs; without it, it would land in C:\restore itself.
    EXPECT_EQ(-1, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\" keepdirectory=\"true\"",
                              "<entry name=\"E:\\docs\\report.txt\"/>"
                              "<entry name=\"E:/tree\" isdirectory=\"true\"/>"
                              "<entry name=\"E:\\docs\\shortcut\"/>",
                              &reply));
    EXPECT_EQ((std::map<std::string, std::string>{{"value", "OK"}}), reply);

    const std::string copy = c("restore/docs/report.txt").string();
    EXPECT_EQ("", sh("cmp '" + file + "' '" + copy + "'"));
    // The copy's own creation time is the one mark it may add.
    const std::string xattrs = "' | tail -n +2 | grep -v '^user.zurozira.creation_time='";
    // The first line that getfattr prints names the file and would differ between the two, so tail
    // drops it.
    EXPECT_EQ(sh("getfattr -d -m 'user\\.' --absolute-names '" + file + xattrs),
              sh("getfattr -d -m 'user\\.' --absolute-names '" + copy + xattrs));
    // The comparison above would also hold for two empty outputs, so the attribute is looked for
    // in the copy by itself.
    EXPECT_NE(std::string::npos, sh("getfattr -d '" + copy + "'").find("user.zurozira.stream.summary=\"sums\""));
    EXPECT_EQ(sh("getfacl -p --omit-header '" + file + "' | tail -n +2"),
              sh("getfacl -p --omit-header '" + copy + "' | tail -n +2"));
    // Owner, group, mode, modification time in whole seconds and size must all agree.
    EXPECT_EQ(sh("stat -c '%u %g %a %Y %s' '" + file + "'"), sh("stat -c '%u %g %a %Y %s' '" + copy + "'"));
    // A dry run of rsync that copies nothing and prints a line for each difference, so empty
    // output means equal trees. Contents are compared by checksum, times are left out, and
    // --delete also reports what exists only in the copy. The filter ignores the attributes below
    // user.zurozira, because a copy may carry its creation time there.
    EXPECT_EQ("", sh("cd '" + image("tree").string() + "' && rsync -naHAXci --no-t --delete --filter='-x "
                     "user.zurozira.*' ./ '" + c("restore/tree").string() + "/'"));
    EXPECT_EQ("a", readFile(c("restore/tree/a.txt")));
    EXPECT_EQ("sub/b.bin", fs::read_symlink(c("restore/tree/link")).string());
    EXPECT_TRUE(fs::is_symlink(c("restore/docs/shortcut")));
    // The link's relative text arrives unchanged, so the recovered link leads to the recovered
    // report and not back into the image.
    EXPECT_EQ("../docs/report.txt", fs::read_symlink(c("restore/docs/shortcut")).string());
}

TEST_F(FlrRecoveryTest, AnExistingTargetIsRenamedSkippedOrOverwrittenByTheRequest)
{
    writeFile(image("report.txt"), "new report");
    writeFile(image("notes"), "new notes");
    writeFile(c("restore/report.txt"), "old report");
    writeFile(c("restore/notes"), "old notes");
    const std::string entries = "<entry name=\"E:\\report.txt\"/><entry name=\"E:\\notes\"/>";

    // Without skip or overwrite the recovered file takes a free name. The suffix goes before the
    // extension, so report.txt becomes report_restore_0.txt, and to the end of a name that has
    // none, so notes becomes notes_restore_0.
    EXPECT_EQ(-1, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\"", entries));
    EXPECT_EQ("new report", readFile(c("restore/report_restore_0.txt")));
    EXPECT_EQ("new notes", readFile(c("restore/notes_restore_0")));
    EXPECT_EQ("old report", readFile(c("restore/report.txt")));
    // The same request again finds number 0 taken and uses 1.
    EXPECT_EQ(-1, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\"", entries));
    EXPECT_EQ("new report", readFile(c("restore/report_restore_1.txt")));

    // Skip wins over overwrite, and a skipped file counts as recovered.
    writeFile(image("report.txt"), "newer report");
    std::map<std::string, std::string> reply;
    EXPECT_EQ(-1, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\" skip=\"true\" overwrite=\"true\"",
                              entries, &reply));
    EXPECT_EQ("OK", reply["value"]);
    EXPECT_EQ("old report", readFile(c("restore/report.txt")));

    // "yes" counts as true. A rename in place of the overwrite would have used number 2, which is
    // why that name must not exist.
    EXPECT_EQ(-1, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\" overwrite=\"yes\"", entries));
    EXPECT_EQ("newer report", readFile(c("restore/report.txt")));
    EXPECT_FALSE(fs::exists(c("restore/report_restore_2.txt")));
}

TEST_F(FlrRecoveryTest, OverwritingAFileInUseRecoversBesideIt)
{
    writeFile(image("report.txt"), "new report");
    writeFile(c("restore/report.txt"), "old report");
    // 32 is the Windows code for a file that another process has open. The target can be neither
    // deleted nor opened, so the recovery falls back to the name it would use without overwrite
    // and leaves the old file as it was.
    faultOn("DeleteFile", 32, c("restore/report.txt"));
    faultOn("CreateFile", 32, c("restore/report.txt"));
    EXPECT_EQ(-1, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\" overwrite=\"true\"",
                              "<entry name=\"E:\\report.txt\"/>"));
    EXPECT_EQ("old report", readFile(c("restore/report.txt")));
    EXPECT_EQ("new report", readFile(c("restore/report_restore_0.txt")));
}

TEST_F(FlrRecoveryTest, FailuresAreCountedAndReportedWithoutStoppingTheOthers)
{
    writeFile(image("a.txt"), "a");
    writeFile(image("c.txt"), "c");
    writeFile(image("dir/good.txt"), "good");
    writeFile(image("dir/bad.txt"), "bad");
    // 5 is the Windows code for denied access. The fault sits on the source file, so only this
    // file of the folder fails.
    faultOn("CreateFile", 5, image("dir/bad.txt"));
    std::map<std::string, std::string> reply;
    // The two recovered are a.txt and c.txt, the two failed are missing.txt and dir/bad.txt. The
    // file dir/good.txt arrives but is not in the count.
    EXPECT_EQ(5588, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\"",
                                "<entry name=\"E:\\a.txt\"/><entry name=\"E:\\missing.txt\"/>"
                                "<entry name=\"E:\\c.txt\"/><entry name=\"E:\\dir\" isdirectory=\"true\"/>",
                                &reply));
    // The file inside the recovered folder counts as one file; the folder itself did not fail.
    EXPECT_EQ("Successfully recovered 2, failed to recover 2 files and 0 directories", reply["errormessage"]);
    EXPECT_EQ("5588", reply["errorcode"]);
    EXPECT_EQ(getErrorMessage(5588), reply["message"]);
    EXPECT_EQ("a", readFile(c("restore/a.txt")));
    EXPECT_EQ("c", readFile(c("restore/c.txt")));
    EXPECT_EQ("good", readFile(c("restore/dir/good.txt")));
    EXPECT_FALSE(fs::exists(c("restore/dir/bad.txt")));
}

TEST_F(FlrRecoveryTest, OneFailedFileOfThreeIsToldWithTheTwoRecovered)
{
    writeFile(image("a.txt"), "a");
    writeFile(image("c.txt"), "c");
    std::map<std::string, std::string> reply;
    // The missing entry stands in the middle, so the arrival of c.txt shows that the recovery went
    // on after the failure.
    EXPECT_EQ(5588, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\"",
                                "<entry name=\"E:\\a.txt\"/><entry name=\"E:\\missing.txt\"/>"
                                "<entry name=\"E:\\c.txt\"/>",
                                &reply));
    EXPECT_EQ("Successfully recovered 2, failed to recover 1 files and 0 directories", reply["errormessage"]);
    EXPECT_EQ("a", readFile(c("restore/a.txt")));
    EXPECT_EQ("c", readFile(c("restore/c.txt")));
}

TEST_F(FlrRecoveryTest, AFullDiskStopsTheRecovery)
{
    writeFile(image("a.txt"), "a");
    writeFile(image("b.txt"), "b");
    writeFile(image("c.txt"), "c");
    // 112 is the Windows code for a full disk. The fault is on the second target: a.txt is
    // recovered, b.txt fails and c.txt is not tried, so the last one appears in neither count.
    faultOn("CreateFile", 112, c("restore/b.txt"));
    std::map<std::string, std::string> reply;
    core_testing::LogCapture log;
    EXPECT_EQ(5589, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\"",
                                "<entry name=\"E:\\a.txt\"/><entry name=\"E:\\b.txt\"/><entry name=\"E:\\c.txt\"/>",
                                &reply));
    EXPECT_EQ("Successfully recovered 1, failed to recover 1 files and 0 directories", reply["errormessage"]);
    EXPECT_NE(std::string::npos, log.text().find("FLRService::doRecovery: Recovery failed because the disk is full"));
    EXPECT_TRUE(fs::exists(c("restore/a.txt")));
    EXPECT_FALSE(fs::exists(c("restore/c.txt")));

    // Inside a folder too: the folder's copy stops and so does the recovery.
    writeFile(image("dir/1.txt"), "1");
    writeFile(image("dir/2.txt"), "2");
    // Both files carry the fault because the order in which a folder is read is not fixed.
    // Whichever comes first ends the copy, so one failed file is counted and not two.
    faultOn("CreateFile", 112, c("out/dir/1.txt"));
    faultOn("CreateFile", 112, c("out/dir/2.txt"));
    EXPECT_EQ(5589, recoverWith("type=\"FileSystem\" targetdir=\"C:\\out\"",
                                "<entry name=\"E:\\dir\" isdirectory=\"true\"/><entry name=\"E:\\a.txt\"/>", &reply));
    EXPECT_EQ("Successfully recovered 0, failed to recover 1 files and 0 directories", reply["errormessage"]);
    EXPECT_FALSE(fs::exists(c("out/a.txt")));
}

TEST_F(FlrRecoveryTest, ATargetFolderThatCannotBeUsedIsRefusedBeforeAnythingIsCopied)
{
    // The refusal for an unknown drive names the host by this address, so the test gives it a
    // known value.
    host_.setConfig(kConfigPreferredIp, "10.20.30.40");
    writeFile(image("a.txt"), "a");
    // A plain file in a place where the last case needs a folder, so that C:\file\restore cannot
    // be created.
    writeFile(c("file"), "not a folder");
    struct Case {
        const char* target;
        std::string error;
    } cases[] = {
        {"Q:\\restore", " Q:\\restore cannot be created because Q:\\ is not a valid drive on 10.20.30.40"},
        {"\\\\server\\share", "\\\\server\\share is not a valid recovery path"},
        {"restore", "restore is not a valid recovery path"},
        {"C:\\file\\restore", "C:\\file\\restore could not be created: "},
    };
    // Inside the loop c is the case and hides the fixture's function c().
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::map<std::string, std::string> reply;
        EXPECT_EQ(5587, recoverWith(std::string("type=\"FileSystem\" targetdir=\"") + c.target + "\"",
                                    "<entry name=\"E:\\a.txt\"/>", &reply));
        EXPECT_EQ("5587", reply["errorcode"]);
        // The error must stand at the very start of the message. Only the beginning is compared,
        // because the last case continues with a reason that the test does not fix.
        EXPECT_EQ(0u, reply["errormessage"].find(c.error)) << reply["errormessage"];
    }
}

TEST_F(FlrRecoveryTest, EachEntryComesFromTheLongestMatchingVolumeAndLandsInsideItsPlaces)
{
    writeFile(c("whole/mnt/data/a.txt"), "from the C: volume");
    writeFile(c("data/a.txt"), "from the data volume");
    // The path mnt\database begins with the letters of mnt\data but does not lie below it.
    // Comparing plain text without regard to folder borders would look for this file on the wrong
    // volume.
    writeFile(c("whole/mnt/database/x.txt"), "x of C:");
    writeFile(c("outside.txt"), "the host's own file");
    const std::vector<std::string> volumes = {
        "<vol backedupmountpoint=\"C:\\\" mountedmountpoint=\"C:\\whole\"/>",
        "<vol backedupmountpoint=\"c:\\MNT\\data\" mountedmountpoint=\"C:\\data\"/>"};
    core_testing::LogCapture log;
    std::map<std::string, std::string> reply;
    EXPECT_EQ(5588, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\"",
                                "<entry name=\"C:\\mnt\\data\\a.txt\"/>"
                                "<entry name=\"C:\\mnt\\database\\x.txt\"/>"
                                "<entry name=\"D:\\a.txt\"/>"
                                "<entry name=\"C:\\mnt\\data\\..\\..\\..\\outside.txt\"/>"
                                "<entry name=\"C:\\mnt\\data\\a.txt\" targetname=\"..\\escaped.txt\"/>"
                                "<entry name=\"C:\\mnt\\data\\a.txt\" targetname=\"renamed.txt\"/>",
                                &reply, volumes));
    EXPECT_EQ("Successfully recovered 3, failed to recover 3 files and 0 directories", reply["errormessage"]);
    EXPECT_EQ("from the data volume", readFile(c("restore/a.txt")));
    EXPECT_EQ("x of C:", readFile(c("restore/x.txt")));
    EXPECT_EQ("from the data volume", readFile(c("restore/renamed.txt")));
    EXPECT_FALSE(fs::exists(c("restore/outside.txt")));
    EXPECT_FALSE(fs::exists(c("escaped.txt")));
    EXPECT_NE(std::string::npos, log.text().find("FLRService::doRecovery: No valid source volume found for D:\\a.txt"));

}

TEST_F(FlrRecoveryTest, ALinkInsideTheImageDoesNotLeadToTheHostsFiles)
{
    writeFile(c("secret/key.txt"), "the host's own file");
    writeFile(image("docs/a.txt"), "a");
    // The first link leads out of the image to a folder of the host, the second to another folder
    // of the same image.
    fs::create_symlink(c("secret"), image("out"));
    fs::create_symlink("docs", image("inside"));
    core_testing::LogCapture log;
    std::map<std::string, std::string> reply;
    // What counts is where a link ends and not that there is one: the entry through "out" is
    // refused, the one through "inside" is recovered.
    EXPECT_EQ(5588, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\"",
                                "<entry name=\"E:\\out\\key.txt\"/><entry name=\"E:\\inside\\a.txt\"/>", &reply));
    EXPECT_EQ("Successfully recovered 1, failed to recover 1 files and 0 directories", reply["errormessage"]);
    EXPECT_FALSE(fs::exists(c("restore/key.txt")));
    EXPECT_EQ("a", readFile(c("restore/a.txt")));
    EXPECT_NE(std::string::npos, log.text().find("E:\\out\\key.txt leaves its volume through a link"));
}

TEST_F(FlrRecoveryTest, AnEntryGoesBackToItsOriginalPlaceWithoutATargetFolder)
{
    writeFile(image("docs/a.txt"), "recovered");
    writeFile(image("new/n.txt"), "new");
    writeFile(c("orig/docs/a.txt"), "current");
    // The backed-up place is a folder of the running host, so without a target folder the entries
    // go back below C:\orig.
    const std::vector<std::string> volumes = {"<vol backedupmountpoint=\"C:\\orig\" mountedmountpoint=\"C:\\img\"/>"};
    // The first entry finds its original in place and is written beside it as a_restore_0.txt. The
    // second has a name of its own and goes into the same folder as b.txt. The third needs the
    // folder C:\orig\new, which does not exist yet and is created.
    EXPECT_EQ(-1, recoverWith("type=\"FileSystem\"",
                              "<entry name=\"C:\\orig\\docs\\a.txt\"/><entry name=\"C:\\orig\\docs\\a.txt\" "
                              "targetname=\"b.txt\"/><entry name=\"C:\\orig\\new\\n.txt\"/>",
                              nullptr, volumes));
    EXPECT_EQ("current", readFile(c("orig/docs/a.txt")));
    EXPECT_EQ("recovered", readFile(c("orig/docs/a_restore_0.txt")));
    EXPECT_EQ("recovered", readFile(c("orig/docs/b.txt")));
    EXPECT_EQ("new", readFile(c("orig/new/n.txt")));
}

TEST_F(FlrRecoveryTest, AFolderIsNeverCopiedIntoItself)
{
    writeFile(image("tree/a.txt"), "a");
    std::map<std::string, std::string> reply;
    // The target C:\img\tree\out lies inside the source, since E:\tree is mounted at C:\img\tree.
    // Such a copy would meet its own output as it goes, so the entry is refused as one failed
    // directory before anything is made.
    EXPECT_EQ(5588, recoverWith("type=\"FileSystem\" targetdir=\"C:\\img\\tree\\out\"",
                                "<entry name=\"E:\\tree\" isdirectory=\"true\"/>", &reply));
    EXPECT_EQ("Successfully recovered 0, failed to recover 0 files and 1 directories", reply["errormessage"]);
    EXPECT_FALSE(fs::exists(image("tree/out/tree")));
}

TEST_F(FlrRecoveryTest, EntriesThatCannotBeRecreatedAreFailuresNotSilentGaps)
{
    writeFile(image("dir/a.txt"), "a");
    // A pipe is neither a file, a folder nor a link, and opening one for reading can block until
    // somebody writes to it.
    ASSERT_EQ(0, ::mkfifo(image("dir/pipe").c_str(), 0600));
    std::map<std::string, std::string> reply;
    // The two failed files are the same pipe twice, once inside the folder and once as an entry.
    // The failed directory is a.txt, which the last entry wrongly calls one; the file itself still
    // arrives through the first entry.
    EXPECT_EQ(5588, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\"",
                                "<entry name=\"E:\\dir\" isdirectory=\"true\"/><entry name=\"E:\\dir\\pipe\"/>"
                                "<entry name=\"E:\\dir\\a.txt\" isdirectory=\"true\"/>",
                                &reply));
    EXPECT_EQ("Successfully recovered 0, failed to recover 2 files and 1 directories", reply["errormessage"]);
    EXPECT_EQ("a", readFile(c("restore/dir/a.txt")));
    EXPECT_FALSE(fs::exists(c("restore/dir/pipe")));
}

} // namespace

namespace {

// A virtual machine image mounted from two simulated disks: disk 1 holds the backed-up volume, disk 2 is a copy
// of that disk with another signature. The mounted volumes' data lies in folders below C:\vm.
class FlrVmRecoveryTest : public FlrRecoveryTest {
protected:
    void SetUp() override
    {
        FlrRecoveryTest::SetUp();
        // The paths are shared by the whole process, so they are kept here for TearDown to put
        // back.
        paths_ = *InstallationPaths::instance();
        InstallationPaths::instance()->tmpDataDir = "C:\\tmpdata";
        // The scanner's report is looked for in a folder with the job's name below tmpDataDir,
        // here C:\tmpdata\job7, and writeReport() writes it to that place.
        link_->session().setJobName("job7");
        // Both partitions are 16384 sectors long. The second starts where the first ends, at 2048
        // + 16384 = 18432, and both fit into the 65536 sectors of a 32 MiB disk. The two disks
        // share this table, so only their signatures tell them apart.
        const std::vector<platform::testing::MbrPartition> table = {{0x07, 2048, 16384, false},
                                                                    {0x07, 18432, 16384, false}};
        platform::testing::writeMbrDisk(root_.string(), 1, 32 * platform::testing::kMiB, 0x11111111, table);
        platform::testing::writeMbrDisk(root_.string(), 2, 32 * platform::testing::kMiB, 0x22222222, table);
        // a and c: one volume of disk 1 seen at two mount points; b: the second partition of disk 2.
        volumes_ = "<volumes>\n" + mountedVolume("a", 1, 2048, 1001) + mountedVolume("c", 1, 2048, 1001) +
                   mountedVolume("b", 2, 18432, 2002) + "</volumes>\n";
        ASSERT_EQ(0, platform::writeFileAtomically((root_ / "volumes.xml").string(), volumes_));
        // The files a.txt on a and c have different texts although both folders stand for one
        // volume, so a test can see which mount point was used.
        writeFile(c("vm/a/a.txt"), "from a");
        writeFile(c("vm/b/b.txt"), "from b");
        writeFile(c("vm/c/a.txt"), "from c");
    }
    void TearDown() override
    {
        *InstallationPaths::instance() = paths_;
        FlrRecoveryTest::TearDown();
    }
    static std::string mountedVolume(const std::string& name, int disk, uint64_t sector, uint32_t serial)
    {
        // The counter gives each volume a guid of its own, also across the tests of one process,
        // and the base keeps its first group at eight digits.
        static int guid = 0;
        ++guid;
        // The offset is in bytes: sector 2048 becomes 1048576 and sector 18432 becomes 9437184.
        // These sectors must agree with the partition table that SetUp writes.
        return "  <volume guid=\"{" + std::to_string(10000000 + guid) + "-0000-0000-0000-000000000000}\" "
               "mountpoint=\"C:\\vm\\" + name + "\" folder=\"drives/C/vm/" + name + "\" disk=\"" +
               std::to_string(disk) + "\" offset=\"" + std::to_string(sector * 512) +
               "\" fs=\"NTFS\" serial=\"" + std::to_string(serial) + "\" label=\"Data\"/>\n";
    }
    // The scanner's report line of a backed-up volume: what the volume at the mount point was, under another name
    // and, when asked, on a disk of another signature.
    static std::string volumeLine(const std::string& backedUp, const std::string& mountPoint, bool otherDisk = false)
    {
        VolumeDescriptor volume;
        // The details are read from the simulated volume itself, so the report line stays in step
        // with the disks that SetUp writes.
        EXPECT_TRUE(getVolumeId(platform::fromUtf8(mountPoint), &volume));
        volume.volume = backedUp;
        // Four bytes of 0x99 match the signature of neither disk, while every other detail still
        // agrees.
        if (otherDisk)
            volume.diskId = {0x99, 0x99, 0x99, 0x99};
        return "VOLUME: " + volume.toString() + "\r\n";
    }
    void writeReport(const std::string& lines)
    {
        writeFile(c("tmpdata/job7/scanfs.txt"), "SCANFS report\r\n" + lines + "FILES: 2\r\n");
    }
    int recoverVm(const std::vector<std::string>& mountPoints, const std::string& entries,
                  std::map<std::string, std::string>* reply = nullptr)
    {
        std::vector<std::string> volumes;
        for (const std::string& mountPoint : mountPoints)
            volumes.push_back("<vol mountedmountpoints=\"" + mountPoint + "\"/>");
        return recoverWith("type=\"VMBackup\" targetdir=\"C:\\restore\"", entries, reply, volumes);
    }

    InstallationPaths paths_;
    std::string volumes_;
};

TEST_F(FlrVmRecoveryTest, ReportedVolumesAreFoundByTheirDiskAndPartitionDetails)
{
    // E: was the first partition of disk 1; F: was the second partition of a disk like disk 2.
    writeReport(volumeLine("E:\\", "C:\\vm\\a") + volumeLine("F:\\", "C:\\vm\\b", true));
    core_testing::LogCapture log;
    EXPECT_EQ(-1, recoverVm({"C:\\vm\\b", "C:\\vm\\a"}, "<entry name=\"E:\\a.txt\"/><entry name=\"F:\\b.txt\"/>"));
    EXPECT_EQ("from a", readFile(c("restore/a.txt")));
    EXPECT_EQ("from b", readFile(c("restore/b.txt")));
    const std::string self = "FLRService::getBackupToMountedMapForVMImage: ";
    EXPECT_NE(std::string::npos,
              log.text().find(self + "Backup volume E:\\ is mounted volume C:\\vm\\a based on all disk information "
                                     "matching"));
    EXPECT_NE(std::string::npos, log.text().find(self + "Backup volume F:\\ is mounted volume C:\\vm\\b based on "
                                                         "everything except the disk signature matching"));
}

TEST_F(FlrVmRecoveryTest, OfTwoFullMatchesTheFirstMountedVolumeServes)
{
    writeReport(volumeLine("E:\\", "C:\\vm\\a"));
    EXPECT_EQ(-1, recoverVm({"C:\\vm\\c", "C:\\vm\\a"}, "<entry name=\"E:\\a.txt\"/>"));
    EXPECT_EQ("from c", readFile(c("restore/a.txt")));
}

TEST_F(FlrVmRecoveryTest, WithoutAMatchOrAReportNoEntryHasASource)
{
    writeReport(volumeLine("E:\\", "C:\\vm\\a") + volumeLine("F:\\", "C:\\vm\\b"));
    core_testing::LogCapture log;
    std::map<std::string, std::string> reply;
    // The report knows both volumes, but the request mounts none, so there is nothing to match
    // them with.
    EXPECT_EQ(5588, recoverWith("type=\"VMBackup\" targetdir=\"C:\\restore\"", "<entry name=\"E:\\a.txt\"/>", &reply,
                                {}));
    EXPECT_EQ("Successfully recovered 0, failed to recover 1 files and 0 directories", reply["errormessage"]);
    for (const char* volume : {"E:\\ [", "F:\\ ["})
        EXPECT_NE(std::string::npos,
                  log.text().find(std::string("FLRService::getBackupToMountedMapForVMImage: No mounted volume match "
                                              "was found for ") +
                                  volume))
            << volume;
    EXPECT_FALSE(fs::exists(c("restore/a.txt")));

    // A job name that is not one plain name names no folder: no report is read, whatever lies there.
    writeFile(c("tmpdata/scanfs.txt"), volumeLine("E:\\", "C:\\vm\\a"));
    link_->session().setJobName("job7\\..");
    EXPECT_EQ(5588, recoverVm({"C:\\vm\\a"}, "<entry name=\"E:\\a.txt\"/>"));
    EXPECT_FALSE(fs::exists(c("restore/a.txt")));

    // A file-system application's map is its request's: no report is read.
    link_->session().setJobName("job7");
    // A capture of its own, since the earlier one already holds lines of the function whose
    // absence is checked here.
    core_testing::LogCapture fileSystem;
    EXPECT_EQ(-1, recoverWith("type=\"FileSystem\" targetdir=\"C:\\restore\"", "<entry name=\"E:\\b.txt\"/>", nullptr,
                              {"<vol backedupmountpoint=\"E:\\\" mountedmountpoint=\"C:\\vm\\b\"/>"}));
    EXPECT_EQ(std::string::npos, fileSystem.text().find("getBackupToMountedMapForVMImage"));
    EXPECT_EQ("from b", readFile(c("restore/b.txt")));
}

} // namespace
