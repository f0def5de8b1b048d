/*
 * Tests the file side of the restore on a fake host whose Windows drives are folders below a
 * temporary root. The tests build on one another: first the search that finds a database file on a
 * mounted image, then the identification that fills the metadata, source and target lists in the
 * options from the writer metadata, and last the copy of sources to targets. Results are checked
 * together with the captured log, because a failure is mostly told apart by the line it logs.
 * Cases of one table share the root and the log, so loops clear what would disturb the next case.
 */
#include "hostagents/zurozira/sqlserver/vss_restore_files.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/sqlserver/tests/vss_restore_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Two databases whose names differ only in case and which are told apart by logicalPath. The first
// has two files in two folders, the second has only D:\Other\Sales.mdf, so the files a test gets
// back show which entry was matched.
const char* const kVssRestoreFilesWriterMetadata = "<WRITER_METADATA xmlns=\"x-schema:#VssWriterMetadataInfo\">"
                                                   "<BACKUP_LOCATIONS>"
                                                   "<DATABASE componentName=\"SaLeS\" logicalPath=\"SRV\\INST\">"
                                                   "<FILE_GROUP path=\"C:\\Data\" filespec=\"Sales.mdf\"/>"
                                                   "<FILE_GROUP path=\"C:\\Logs\" filespec=\"Sales_log.ldf\"/>"
                                                   "</DATABASE>"
                                                   "<DATABASE componentName=\"Sales\" logicalPath=\"OTHER\">"
                                                   "<FILE_GROUP path=\"D:\\Other\" filespec=\"Sales.mdf\"/>"
                                                   "</DATABASE>"
                                                   "</BACKUP_LOCATIONS>"
                                                   "</WRITER_METADATA>";

// Googletest builds a new fixture object for each test, so the drives and the log are fresh per
// test but shared by all cases of one table.
class SqlVssRestoreFilesTest : public sqlserver_testing::VssRestoreHost {};

// A hit counts only if the mount path is what remains after the parts it shares with the metadata
// path are taken off from the end. For C:\Data\Sales.mdf the hit M:\img\Data\Sales.mdf loses
// Sales.mdf and Data and leaves M:\img, which fits. M:\img\Old\Data\Sales.mdf leaves M:\img\Old,
// which does not, so the file is skipped although its name and last folder agree.
TEST_F(SqlVssRestoreFilesTest, FindsEachFileBelowTheMountPathByItsFoldersFromTheEnd)
{
    struct Case {
        const char* name;
        std::vector<std::string> onDisk;
        std::vector<std::string> mountPaths;
        // Files named by the user instead of searched for. In the case that uses them, "E" is too
        // short to be a path, F:\Else\Sales.mdf has the right name in the wrong folder, and
        // E:\data\SALES.mdf matches folder and name without regard to case or drive.
        std::vector<std::string> explicitFiles;
        // A path ending in \* asks for a whole folder: C:\Data\fs\* is answered with the folder
        // M:\img\Data\fs, without the star.
        const char* metadataFile;
        const char* expected;
        // Original folder to the folder it was found in, keyed by the metadata's spelling
        // (C:\DATA) with the disk's spelling as the value. A file taken from the explicit list
        // adds no entry.
        std::map<std::string, std::string> mapping;
        // Compared as a substring of the whole log. Where the text ends in a newline, it also
        // fixes where the logged line ends.
        const char* line; // a line the search logs
    } cases[] = {
        {"found under the mount path",
         {"M:\\img\\Data\\Sales.mdf"},
         {"M:\\img"},
         {},
         "C:\\Data\\Sales.mdf",
         "M:\\img\\Data\\Sales.mdf",
         {{"C:\\Data", "M:\\img\\Data"}},
         "Found file: M:\\img\\Data\\Sales.mdf"},
        {"another folder of the image",
         {"M:\\img\\Old\\Data\\Sales.mdf"},
         {"M:\\img"},
         {},
         "C:\\Data\\Sales.mdf",
         "",
         {},
         "Source path (M:\\img\\Old) and mount path (M:\\img) don't match. Skipping file"},
        {"the right one of two",
         {"M:\\img\\Old\\Data\\Sales.mdf", "M:\\img\\Data\\Sales.mdf"},
         {"M:\\img"},
         {},
         "C:\\Data\\Sales.mdf",
         "M:\\img\\Data\\Sales.mdf",
         {{"C:\\Data", "M:\\img\\Data"}},
         ""},
        {"names without case",
         {"M:\\img\\data\\sales.MDF"},
         {"M:\\img\\"},
         {},
         "C:\\DATA\\Sales.mdf",
         "M:\\img\\data\\sales.MDF",
         {{"C:\\DATA", "M:\\img\\data"}},
         ""},
        {"drive root as mount path",
         {"M:\\Data\\Sales.mdf"},
         {"M:\\"},
         {},
         "C:\\Data\\Sales.mdf",
         "M:\\Data\\Sales.mdf",
         {{"C:\\Data", "M:\\Data"}},
         ""},
        {"second mount path",
         {"N:\\vol\\Data\\Sales.mdf"},
         {"M:\\img", "N:\\vol"},
         {},
         "C:\\Data\\Sales.mdf",
         "N:\\vol\\Data\\Sales.mdf",
         {{"C:\\Data", "N:\\vol\\Data"}},
         "No files found matching FileName: Sales.mdf on Mount Path: M:\\img"},
        {"missing",
         {"M:\\img\\Data\\Other.mdf"},
         {"M:\\img"},
         {},
         "C:\\Data\\Sales.mdf",
         "",
         {},
         "No files found matching FileName: C:\\Data\\Sales.mdf\n"},
        {"explicit file on another drive",
         {},
         {"M:\\img"},
         {"E", "F:\\Else\\Sales.mdf", "E:\\data\\SALES.mdf"},
         "C:\\Data\\Sales.mdf",
         "E:\\data\\SALES.mdf",
         {},
         ""},
        {"whole folder",
         {"M:\\img\\Data\\fs\\f1"},
         {"M:\\img"},
         {},
         "C:\\Data\\fs\\*",
         "M:\\img\\Data\\fs",
         {{"C:\\Data\\fs", "M:\\img\\Data\\fs"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes below the same root. Without this, the "missing" case would find the
        // Sales.mdf that an earlier case left in M:\img\Data.
        fs::remove_all(root_.path() / "drives");
        log_.clear();
        for (const std::string& file : c.onDisk)
            write(file);
        VssRestoreOptions options;
        options.mountPaths = c.mountPaths;
        options.files = c.explicitFiles;
        // The search returns the path as it is spelled on disk and records the folder pair in
        // options.pathMapping on the way, which is why the options are checked after the call.
        EXPECT_EQ(findSourceFile(options, c.metadataFile), c.expected);
        EXPECT_EQ(options.pathMapping, c.mapping);
        EXPECT_TRUE(logged(c.line)) << log_.text();
    }
}

// Each excluded place holds a file of the searched name, so a search that entered it would return
// an extra path and break the exact comparison below.
TEST_F(SqlVssRestoreFilesTest, TheSearchNeverEntersTheEngineFolderHiddenEntriesOrLinks)
{
    write("M:\\img\\.TALVORO\\Data\\Sales.mdf");
    write("M:\\img\\secret\\Data\\Sales.mdf");
    write("M:\\img\\sys\\Sales.mdf");
    // The attribute is tested on a file as well as on folders. This name occurs nowhere else, so
    // the second search must come back with nothing.
    write("M:\\img\\hidden.mdf");
    write("M:\\img\\Sales.mdf\\Sales.mdf"); // a folder of the name is searched too
    write("M:\\img\\a\\Sales.mdf");
    // Attributes are set only after the files are in place, one hidden folder, one system folder
    // and one hidden file, since either attribute is enough to leave an entry out.
    ASSERT_TRUE(platform::setFileAttributesW(L"M:\\img\\secret", platform::FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(platform::setFileAttributesW(L"M:\\img\\sys", platform::FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(platform::setFileAttributesW(L"M:\\img\\hidden.mdf", platform::FILE_ATTRIBUTE_HIDDEN));
    // A link back up the image would lead the search round for ever, and one out of it elsewhere.
    ASSERT_TRUE(platform::createSymbolicLinkW(L"M:\\img\\a\\loop", L"M:\\img", true));
    // This file is reachable from the image only through the link M:\img\out, so following that
    // link would add M:\img\out\Sales.mdf to the result.
    write("X:\\outside\\Sales.mdf");
    ASSERT_TRUE(platform::createSymbolicLinkW(L"M:\\img\\out", L"X:\\outside", true));

    VssRestoreOptions options;
    std::vector<std::string> found;
    findFilesByName(options, "M:\\img", "sales.mdf", found);
    // Directory listings come in no guaranteed order, so the result is sorted before it is
    // compared. The sort goes by character value, which puts the capital S of Sales.mdf before the
    // folder a.
    std::sort(found.begin(), found.end());
    // The folder M:\img\Sales.mdf is itself a hit, because the search compares entry names and
    // leaves it to later steps to judge the path. The file inside it is a second hit.
    EXPECT_EQ(found, (std::vector<std::string>{"M:\\img\\Sales.mdf", "M:\\img\\Sales.mdf\\Sales.mdf",
                                               "M:\\img\\a\\Sales.mdf"}));
    found.clear();
    findFilesByName(options, "M:\\img\\", "hidden.mdf", found);
    EXPECT_TRUE(found.empty());

    found.clear();
    findFilesByName(options, "M:\\missing", "x", found);
    EXPECT_TRUE(found.empty());
    // A path that cannot be listed is no error for the caller: the list stays empty and only the
    // log tells. The checked text stops at the colon, so it does not depend on the wording of the
    // system error.
    EXPECT_TRUE(logged("Failed to start file search for path M:\\missing\\*: ")) << log_.text();
}

// Checks the three parallel lists that the copy later pairs by index: entry i of the metadata,
// source and target files is the same database file. A new location replaces only the folder, so
// C:\Logs\Sales_log.ldf becomes D:\New\Sales_log.ldf, with one backslash between them whether or
// not the location ends in one.
TEST_F(SqlVssRestoreFilesTest, IdentifiesMetadataSourceAndTargetFiles)
{
    write("C:\\meta\\writer.xml", kVssRestoreFilesWriterMetadata);
    write("M:\\img\\Data\\Sales.mdf");
    write("M:\\img\\Logs\\Sales_log.ldf");
    struct Case {
        const char* name;
        const char* newLocation;
        std::vector<std::string> targets;
    } cases[] = {
        {"back where they were", "", {"C:\\Data\\Sales.mdf", "C:\\Logs\\Sales_log.ldf"}},
        {"new location", "D:\\New", {"D:\\New\\Sales.mdf", "D:\\New\\Sales_log.ldf"}},
        {"new location with a backslash", "D:\\New\\", {"D:\\New\\Sales.mdf", "D:\\New\\Sales_log.ldf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VssRestoreOptions options;
        options.databaseName = "SaLeS";
        options.writerMetadataFile = "C:\\meta\\writer.xml";
        options.mountPaths = {"M:\\img"};
        options.newLocation = c.newLocation;
        // A second identification starts afresh.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_TRUE(options.identifyDataFiles());
            // Both runs use the same options object. Lists that were only appended to would hold
            // four entries after the second run instead of two.
            EXPECT_EQ(options.metadataFiles,
                      (std::vector<std::string>{"C:\\Data\\Sales.mdf", "C:\\Logs\\Sales_log.ldf"}));
            EXPECT_EQ(options.sourceFiles,
                      (std::vector<std::string>{"M:\\img\\Data\\Sales.mdf", "M:\\img\\Logs\\Sales_log.ldf"}));
            EXPECT_EQ(options.targetFiles, c.targets);
            // The mapping names the folders on the image and is the same in all cases, because the
            // new location affects the targets alone.
            EXPECT_EQ(options.pathMapping, (std::map<std::string, std::string>{{"C:\\Data", "M:\\img\\Data"},
                                                                               {"C:\\Logs", "M:\\img\\Logs"}}));
        }
    }
}

// Only one of the database's two files is on the image, so identification has to fail as a whole
// rather than go on with part of a database.
TEST_F(SqlVssRestoreFilesTest, IdentificationFailsWhenAFileOrTheMetadataIsMissing)
{
    write("C:\\meta\\writer.xml", kVssRestoreFilesWriterMetadata);
    write("M:\\img\\Data\\Sales.mdf");
    struct Case {
        const char* name;
        const char* metadataFile;
        // Sales is matched without regard to case and without a path, which selects the first
        // database of the metadata. The target count of 2 in the log confirms it, as the second
        // database has a single file.
        const char* database;
        const char* newLocation;
        const char* line;
    } cases[] = {
        {"second file missing", "C:\\meta\\writer.xml", "Sales", "",
         "No files found matching FileName: C:\\Logs\\Sales_log.ldf"},
        {"missing also with a new location", "C:\\meta\\writer.xml", "Sales", "D:\\New",
         "Failed to find some of the files on mounted volume. Source count: 1, Target count: 2"},
        {"unreadable metadata", "C:\\meta\\none.xml", "Sales", "", "Failed to read the SQLWriter metadata file"},
        {"unknown database", "C:\\meta\\writer.xml", "Orders", "",
         "Failed to get application file names from metadata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        VssRestoreOptions options;
        options.databaseName = c.database;
        options.writerMetadataFile = c.metadataFile;
        options.mountPaths = {"M:\\img"};
        options.newLocation = c.newLocation;
        EXPECT_FALSE(options.identifyDataFiles());
        EXPECT_TRUE(logged(c.line)) << log_.text();
    }
    log_.clear();
    VssRestoreOptions none;
    none.databaseName = "Sales";
    none.writerMetadataFile = "C:\\meta\\writer.xml";
    // Nothing exists below this mount path, so no source is found at all. That is reported with a
    // line of its own, different from the one for some files missing.
    none.mountPaths = {"Z:\\empty"};
    EXPECT_FALSE(none.identifyDataFiles());
    EXPECT_TRUE(logged("No files found. Something went wrong while constructing source file paths")) << log_.text();
}

// The name comes back in the metadata's spelling when an entry matches, with the database path
// deciding between entries of the same name: sales on srv\inst gives SaLeS, sales on OTHER gives
// Sales. When no entry fits, the caller's own spelling is returned unchanged, so the result can be
// used without a check.
TEST_F(SqlVssRestoreFilesTest, RealApplicationNameIsTheMetadataSpelling)
{
    write("C:\\meta\\writer.xml", kVssRestoreFilesWriterMetadata);
    struct Case {
        const char* databasePath;
        const char* name;
        const char* expected;
    } cases[] = {
        {"", "sales", "SaLeS"},        {"srv\\inst", "SALES", "SaLeS"}, {"OTHER", "sales", "Sales"},
        {"NOWHERE", "sales", "sales"}, {"", "Orders", "Orders"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.databasePath) + " " + c.name);
        VssRestoreOptions options;
        options.databasePath = c.databasePath;
        EXPECT_EQ(findRealApplicationName(options, c.name, "C:\\meta\\writer.xml"), c.expected);
    }
    // The log is not cleared between the cases, so the line from the Orders case is still there
    // after the loop.
    EXPECT_TRUE(logged("Application not found with name: Orders")) << log_.text();
    VssRestoreOptions options;
    // Metadata that cannot be read is treated like a name that is not found: the name is handed
    // back as given.
    EXPECT_EQ(findRealApplicationName(options, "Sales", "C:\\meta\\missing.xml"), "Sales");
}

TEST_F(SqlVssRestoreFilesTest, CopiesLeaveEachTargetEqualToItsSource)
{
    // The fixed seed gives the same bytes on every run. Random content makes a piece that is
    // repeated, dropped or written at the wrong offset visible, which a uniform fill would hide.
    std::mt19937 random(7);
    std::string big(1300 * 1024, '\0'); // more than two pieces of the copy
    for (char& c : big)
        c = static_cast<char>(random());
    write("M:\\img\\Data\\Sales.mdf", big);
    write("M:\\img\\Logs\\Sales_log.ldf", "short log");
    write("M:\\img\\Data\\Empty.ndf", "");
    // An existing longer target keeps nothing of its old content.
    write("C:\\Logs\\Sales_log.ldf", std::string(4096, 'x'));
    const std::vector<std::string> sources = {"M:\\img\\Data\\Sales.mdf", "M:\\img\\Logs\\Sales_log.ldf",
                                              "M:\\img\\Data\\Empty.ndf"};
    // D:\New\deep does not exist yet, so the copy has to create missing target folders itself.
    // Targets are paired with the sources by index.
    const std::vector<std::string> targets = {"D:\\New\\deep\\Sales.mdf", "C:\\Logs\\Sales_log.ldf",
                                              "D:\\New\\Empty.ndf"};
    ASSERT_TRUE(copyDatabaseFiles(sources, targets)) << log_.text();
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_TRUE(sameBytes(sources[i], targets[i])) << targets[i];
    // Again over the copies.
    ASSERT_TRUE(copyDatabaseFiles(sources, targets));
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_TRUE(sameBytes(sources[i], targets[i])) << targets[i];
}

// Each case fails on the first of two files. The second source is usable, so its absent target
// shows that the loop stopped rather than failed twice.
TEST_F(SqlVssRestoreFilesTest, AFailedCopyIsReportedAndStopsTheCopies)
{
    write("M:\\img\\a.mdf", "first");
    write("M:\\img\\b.mdf", "second");
    // Opening a pipe that nobody writes to can block for ever, so the copy must recognise it as no
    // regular file before it tries to read it.
    ASSERT_TRUE(platform::createFifoW(L"M:\\img\\pipe.mdf"));
    struct Case {
        const char* name;
        // The platform call that is made to fail, for errors that the files on disk cannot produce
        // by themselves.
        const char* fault;
        std::vector<std::string> sources;
        const char* line;
    } cases[] = {
        {"missing source",
         "",
         {"M:\\img\\none.mdf", "M:\\img\\b.mdf"},
         "Failed to open file M:\\img\\none.mdf for reading..."},
        {"pipe", "", {"M:\\img\\pipe.mdf", "M:\\img\\b.mdf"}, "File M:\\img\\pipe.mdf is not a regular file"},
        {"folder", "", {"M:\\img", "M:\\img\\b.mdf"}, "File M:\\img is not a regular file"},
        {"read error", "ReadFile", {"M:\\img\\a.mdf", "M:\\img\\b.mdf"}, "ReadFileSource"},
        {"write error", "WriteFile", {"M:\\img\\a.mdf", "M:\\img\\b.mdf"}, "WriteFileTarget"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the target drive is emptied, because the sources and the pipe on drive M serve all
        // cases.
        fs::remove_all(root_.path() / "drives" / "T");
        log_.clear();
        if (*c.fault)
            platform::setFault(c.fault, 5);
        // Starts as true so that an exception, which would leave the variable unassigned, also
        // fails the check for false below.
        bool copied = true;
        EXPECT_NO_THROW(copied = copyDatabaseFiles(c.sources, {"T:\\out\\a.mdf", "T:\\out\\b.mdf"}));
        // Cleared before the checks, so that an injected fault reaches neither them nor the next
        // case.
        platform::clearFaults();
        EXPECT_FALSE(copied);
        // Two lines are expected for each failure: this general one, which names the source being
        // copied, and the specific one, which gives the cause.
        EXPECT_TRUE(
            logged(std::string("Failed to copy file ") + c.sources[0] + ". Database may be in inconsistent state"))
            << log_.text();
        EXPECT_TRUE(logged(c.line)) << log_.text();
        EXPECT_FALSE(fs::exists(hostPath("T:\\out\\b.mdf"))) << "the copies stop at the first failure";
    }
    // A file is never copied onto itself.
    EXPECT_FALSE(copyDatabaseFile("M:\\img\\a.mdf", "m:\\IMG\\A.mdf"));
    // Opening the target for writing would have emptied the file, since both spellings lead to the
    // same one. The intact content shows that the copy was refused before that.
    EXPECT_EQ(read("M:\\img\\a.mdf"), "first");
}

} // namespace
