/*
 * Checks how the texts of restore jobs are saved in the tmpdata folder and removed again: saving
 * by key and root name, removing one image's files, dropping a lone restore-init, and clearing
 * incomplete sets at start-up. The code under test is given Windows paths, which a temporary
 * platform root maps to real folders, so a test acts through the one form and looks at the disk
 * through the other. File names are the only link between the files of a set, which is why many
 * cases use image names that begin alike.
 */
#include "hostagents/zurozira/session/job_files.h"

#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class JobFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The paths object is shared by the whole process, so the old folder is kept and put back
        // in TearDown.
        savedTmpData_ = InstallationPaths::instance()->tmpDataDir;
        InstallationPaths::instance()->tmpDataDir = "C:\\Agent\\tmpdata";
        fs::create_directories(tmpData());
    }
    void TearDown() override { InstallationPaths::instance()->tmpDataDir = savedTmpData_; }

    // The same folder as C:\Agent\tmpdata, seen from the disk: drive C is the folder drives/C
    // below the temporary root.
    fs::path tmpData() const { return root_.path() / "drives/C/Agent/tmpdata"; }

    static std::string contentOf(const fs::path& path)
    {
        // Binary, so that the bytes are compared as they were written. A file that cannot be
        // opened gives an empty text, the same as an empty file.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    core_testing::TempPlatformRoot root_{"jobfiles"};
    core_testing::LogCapture log_;
    std::string savedTmpData_;
};

TEST_F(JobFilesTest, RequestsAndRepliesAreSavedUnderTmpDataForTheirOwnerOnly)
{
    // Only the root's name is taken from this object, for the file name; the content is the text
    // passed beside it.
    XmlCommand request("restore-mount");
    EXPECT_EQ(0, saveRequestToFile("<restore-mount jobname=\"j\"/>", "vol7", request));
    EXPECT_EQ(0, saveResponseToFile("<reply/>", "vol7", "restore-mount"));

    for (const auto& [name, content] :
         {std::pair<const char*, const char*>{"vol7_restore-mount", "<restore-mount jobname=\"j\"/>"},
          {"vol7_restore-mount_response", "<reply/>"}}) {
        SCOPED_TRACE(name);
        const fs::path file = tmpData() / name;
        EXPECT_EQ(content, contentOf(file));
        struct stat st {};
        ASSERT_EQ(0, ::stat(file.c_str(), &st));
        // The mask drops the file type that st_mode also holds, leaving read and write for the
        // owner and nothing for others.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        // Requests are logged with the word response too, and with the Windows path, so one search
        // serves both files.
        EXPECT_NE(std::string::npos,
                  log_.text().find("Saving response to file C:\\Agent\\tmpdata\\" + std::string(name)));
    }
    // A later save replaces the whole file.
    EXPECT_EQ(0, saveResponseToFile("<r/>", "vol7", "restore-mount"));
    // The new text is shorter on purpose: written over the old one without cutting it off, it
    // would leave <r/>ly/>.
    EXPECT_EQ("<r/>", contentOf(tmpData() / "vol7_restore-mount_response"));

    EXPECT_EQ(0, unlinkFile("C:\\Agent\\tmpdata\\vol7_restore-mount"));
    EXPECT_FALSE(fs::exists(tmpData() / "vol7_restore-mount"));
}

TEST_F(JobFilesTest, NamesThatCouldLeaveTmpDataAreRefused)
{
    struct Case {
        const char* key;
        const char* name;
    } cases[] = {
        {"..\\config\\connector.conf", "x"},
        {"a/b", "x"},
        {"C:x", "x"},
        {"..", "x"},
        {"a..b", "x"},
        {"key", "ns:restore"},
        {"key", "..\\..\\x"},
        {"key", "a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.name);
        EXPECT_EQ(JobFiles::kErrorSaveFile, saveResponseToFile("text", c.key, c.name));
        EXPECT_EQ(JobFiles::kErrorSaveFile, saveRequestToFile("text", c.key, XmlCommand(c.name)));
    }
    // Nothing was written anywhere under the root but the tmpdata folder, which stays empty.
    EXPECT_TRUE(fs::is_empty(tmpData()));
    // Looks at the whole root, because a key such as ..\config\connector.conf would lead to the
    // folder beside tmpdata, where the check above sees nothing. Folders are not counted, as the
    // fixture makes some itself.
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(0u, files);
}

TEST_F(JobFilesTest, AnImagesSavedFilesAreTakenByTheirWholeNamesOnly)
{
    const std::vector<std::string> kinds = {"restore-init", "restore-prepare", "restore-mount",
                                            "restore-mount_response"};
    // The first name begins both others, so a match by prefix would take too much: Image_5_ also
    // begins Image_5_1_restore-init.
    const std::vector<std::string> images = {"Image_5", "Image_5_1", "Image_50"};
    struct Case {
        const char* removed;
        std::vector<std::string> kept;
    } cases[] = {
        {"Image_5", {"Image_5_1", "Image_50"}},
        {"Image_5_1", {"Image_5", "Image_50"}},
        {"Image_50", {"Image_5", "Image_5_1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        for (const std::string& image : images)
            for (const std::string& kind : kinds)
                std::ofstream(tmpData() / (image + "_" + kind)) << image;
        // Files of other tools that merely begin with the image's name are none of its saved files.
        std::ofstream(tmpData() / (std::string(c.removed) + "_notes.txt")) << "not a saved request";
        // Three images with four files each and the note make 13 files; four go, so 9 must be
        // left.
        removeSavedJobFiles(c.removed);

        std::set<std::string> expected = {std::string(c.removed) + "_notes.txt"};
        for (const std::string& image : c.kept)
            for (const std::string& kind : kinds)
                expected.insert(image + "_" + kind);
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(tmpData()))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(expected, left);
        // The line break ends the name in the search; without it restore-mount would also be found
        // in the line for restore-mount_response.
        for (const std::string& kind : kinds)
            EXPECT_NE(std::string::npos, log_.text().find("Unlinking file C:\\Agent\\tmpdata\\" +
                                                          std::string(c.removed) + "_" + kind + "\n"));
        // The note and the kept images' files would otherwise still be there in the next case,
        // which does not expect this case's note.
        fs::remove_all(tmpData());
        fs::create_directories(tmpData());
    }
}

TEST_F(JobFilesTest, OnlyTheRequestsAndTheReplyARemountReadsAreSaved)
{
    for (const char* root : {"restore-unmount", "restore-file-start", "recoverfiles", "restore-other"}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(JobFiles::kErrorSaveFile, saveRequestToFile("<x/>", "Image_5", XmlCommand(root)));
    }
    // A reply is saved for restore-mount alone, although restore-prepare is among the requests
    // that are saved.
    EXPECT_EQ(JobFiles::kErrorSaveFile, saveResponseToFile("<x/>", "Image_5", "restore-prepare"));
    EXPECT_TRUE(fs::is_empty(tmpData()));
    EXPECT_EQ((std::vector<std::string>{"Image_5_restore-init", "Image_5_restore-prepare", "Image_5_restore-mount",
                                        "Image_5_restore-mount_response"}),
              savedJobFileNames("Image_5"));
    EXPECT_EQ(std::vector<std::string>{}, savedJobFileNames(""));
}

TEST_F(JobFilesTest, ALoneSavedRestoreInitGoesAndAnyOtherSavedFileKeepsTheSet)
{
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> left;
    } cases[] = {
        {"a restore-init alone", {"Image_5_restore-init"}, {}},
        {"with the image's restore-prepare",
         {"Image_5_restore-init", "Image_5_restore-prepare"},
         {"Image_5_restore-init", "Image_5_restore-prepare"}},
        {"with the image's saved reply",
         {"Image_5_restore-init", "Image_5_restore-mount_response"},
         {"Image_5_restore-init", "Image_5_restore-mount_response"}},
        // Another image's files, whose name begins with this one's, do not keep it.
        {"beside Image_5_1's set",
         {"Image_5_restore-init", "Image_5_1_restore-init", "Image_5_1_restore-prepare"},
         {"Image_5_1_restore-init", "Image_5_1_restore-prepare"}},
        {"nothing saved", {"Image_5_notes"}, {"Image_5_notes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : c.files)
            std::ofstream(tmpData() / name) << name;
        // Looks for the image's other files by their full names. Image_5_1_restore-prepare is not
        // one of them, so in that case the restore-init of Image_5 still counts as alone and goes.
        removeLoneSavedRestoreInit("Image_5");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(tmpData()))
            left.push_back(entry.path().filename().string());
        // A directory is read in no fixed order, so the names are sorted; the expected lists are
        // written in sorted order for the same reason.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(c.left, left);
        fs::remove_all(tmpData());
        fs::create_directories(tmpData());
    }
}

TEST_F(JobFilesTest, AtStartUpEverySavedSetThatCannotBeRemountedGoesAndWholeSetsStay)
{
    const std::vector<std::string> whole = {"restore-init", "restore-prepare", "restore-mount",
                                            "restore-mount_response"};
    // Image_1: a restore-init alone; Image_2: a mount that lost its link after restore-prepare; Image_3: a mount
    // that failed after restore-mount; Image_4: a reply without its requests; Image_5 and Image_5_1: whole sets.
    const std::map<std::string, std::vector<std::string>> sets = {
        {"Image_1", {"restore-init"}},
        {"Image_2", {"restore-init", "restore-prepare"}},
        {"Image_3", {"restore-init", "restore-prepare", "restore-mount"}},
        {"Image_4", {"restore-init", "restore-mount_response"}},
        {"Image_5", whole},
        {"Image_5_1", whole},
    };
    for (const auto& [image, kinds] : sets)
        for (const std::string& kind : kinds)
            std::ofstream(tmpData() / (image + "_" + kind)) << image;
    // Each set names the job its files went to in its restore-init, whatever the image's name: one that names none,
    // or a name that is no plain name, names no job.
    std::ofstream(tmpData() / "Image_3_restore-init") << "<restore-init jobname=\"Job_12\" backupname=\"Image_3\"/>";
    // Opening the file again empties it first, so this replaces the image name written by the
    // loop. Image_1 and Image_4 keep that bare name as their content, which is no XML and so gives
    // no job.
    std::ofstream(tmpData() / "Image_2_restore-init") << "<restore-init jobname=\"..\\tmp\" backupname=\"Image_2\"/>";
    std::ofstream(tmpData() / "Image_1_notes.txt") << "not a saved request";
    // A folder that bears a saved request's name is no saved request.
    fs::create_directories(tmpData() / "Image_6_restore-init");

    std::vector<UnremountableSet> removed = removeUnremountableSavedSets();
    std::vector<std::pair<std::string, std::string>> keysAndJobs;
    for (const UnremountableSet& set : removed)
        keysAndJobs.emplace_back(set.key, set.jobName);
    // Sorted so that the test does not depend on the order in which the sets were found.
    std::sort(keysAndJobs.begin(), keysAndJobs.end());
    // Image_2 is reported with an empty job name: its files are removed all the same, but the
    // ..\tmp in its request is not passed on.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"Image_1", ""}, {"Image_2", ""}, {"Image_3", "Job_12"}, {"Image_4", ""}}),
              keysAndJobs);
    // The note, the folder and two whole sets of four files make 10 entries.
    std::set<std::string> expected = {"Image_1_notes.txt", "Image_6_restore-init"};
    for (const char* image : {"Image_5", "Image_5_1"})
        for (const std::string& kind : whole)
            expected.insert(std::string(image) + "_" + kind);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmpData()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(expected, left);
}

TEST_F(JobFilesTest, FailedSaveIs5581)
{
    // The target is a folder: the file cannot be replaced.
    fs::create_directories(tmpData() / "vol7_restore-mount_response");
    EXPECT_EQ(JobFiles::kErrorSaveFile, saveResponseToFile("<reply/>", "vol7", "restore-mount"));
    // The tmpdata folder is a file: nothing can be made below it.
    fs::remove_all(tmpData());
    std::ofstream(tmpData()) << "not a folder";
    // Given a full path, saveTextToFile builds no name from a key and a root, so the failure comes
    // from the folder alone.
    EXPECT_EQ(JobFiles::kErrorSaveFile, saveTextToFile("<reply/>", "C:\\Agent\\tmpdata\\vol7_x"));
    // Covers both attempts: the line may appear only for a file that was really saved.
    EXPECT_EQ(std::string::npos, log_.text().find("Saving response to file"));
}

} // namespace
