// The list of Optim masking sets, asked for as the appliance does, over folders the test makes below the
// installation.
#include "hostagents/zurozira/storage/optim_ops.h"

#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/storage/tests/storage_job_test_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace storage_job_testing;

constexpr const char* kOptimFolder = "C:\\Program Files\\Talvoro\\scripts\\optim";
constexpr const char* kOptimRequest = "<storagemgmt opcode=\"optimlist\"/>";

std::string optimReply(const std::vector<std::string>& entries)
{
    std::string children;
    for (const std::string& entry : entries)
        children += "<entry value=\"" + entry + "\"/>";
    if (children.empty())
        return reply("optimlist", "OK");
    return document("<storagemgmt opcode=\"optimlist\" value=\"OK\">" + children + "</storagemgmt>");
}

std::string optimFailure(const std::string& message)
{
    return document("<storagemgmt message=\"" + message + "\" opcode=\"optimlist\" value=\"failed\"/>");
}

const std::string kMissing =
    std::string("No Optim Masking Sets are defined, the ") + kOptimFolder + " directory does not exist";
const std::string kEmpty = std::string("No Optim Masking Sets were found in ") + kOptimFolder;

class OptimOpsTest : public StorageJobTest {
public:
    // The cases' set-ups make the folder's content through these.
    fs::path folder() const { return platform::hostPath(std::string(kOptimFolder)); }
    void file(const std::string& name) { std::ofstream(folder() / name) << "masking rules\n"; }
};

TEST_F(OptimOpsTest, TheMaskingSetsAreTheTxtFilesOfTheFolderInByteOrder)
{
    struct Row {
        const char* name;
        std::function<void(OptimOpsTest&)> make;
        std::string reply;
        std::string warning;
    };
    const Row rows[] = {
        {"files, a capital extension and a folder",
         [](OptimOpsTest& t) {
             fs::create_directories(t.folder() / "d.txt");
             for (const char* name : {"b.txt", "a.txt", "c.TXT"})
                 t.file(name);
         },
         optimReply({"a", "b"}), ""},
        {"byte order, inner dots, a name that is only the extension, a link to a file and one to a folder",
         [](OptimOpsTest& t) {
             fs::create_directories(t.folder() / "sub");
             for (const char* name : {"b.txt", "B.txt", "_x.txt", "a.b.txt", ".txt", "notes.txt.bak", "txt"})
                 t.file(name);
             fs::create_symlink("b.txt", t.folder() / "linked.txt");
             fs::create_symlink("sub", t.folder() / "folder.txt");
             fs::create_symlink("gone", t.folder() / "dangling.txt");
         },
         optimReply({"B", "_x", "a.b", "b", "linked"}), ""},
        {"names that XML must escape", [](OptimOpsTest& t) {
             fs::create_directories(t.folder());
             t.file("a&b.txt");
             t.file("q'uote.txt");
         },
         document("<storagemgmt opcode=\"optimlist\" value=\"OK\"><entry value=\"a&amp;b\"/>"
                  "<entry value=\"q'uote\"/></storagemgmt>"),
         ""},
        // A name that Windows text cannot hold as it is travels as the host's names read everywhere (each such
        // character or byte as U+F000 plus its value), so the set it names is found again; only a character that
        // XML cannot carry at all keeps a set from the list.
        {"names Windows text or XML cannot carry as they are",
         [](OptimOpsTest& t) {
             fs::create_directories(t.folder());
             for (const char* name : {"bad\xff.txt", "ctl\x01.txt", "tab\t.txt", "ok.txt", "\xC3\xA9t\xC3\xA9.txt",
                                      "x<y>.txt", "no\xEF\xBF\xBE.txt"})
                 t.file(name);
         },
         optimReply({"bad\xEF\x83\xBF", "ctl\xEF\x80\x81", "ok", "tab\xEF\x80\x89", "x\xEF\x80\xBCy\xEF\x80\xBE",
                     "\xC3\xA9t\xC3\xA9"}),
         "its name cannot be sent as it is"},
        {"only a readme",
         [](OptimOpsTest& t) {
             fs::create_directories(t.folder());
             t.file("readme.md");
         },
         optimFailure(kEmpty), kEmpty},
        {"an empty folder", [](OptimOpsTest& t) { fs::create_directories(t.folder()); }, optimFailure(kEmpty), kEmpty},
        {"no folder", [](OptimOpsTest&) {}, optimFailure(kMissing), kMissing},
        {"a file in the folder's place",
         [](OptimOpsTest& t) {
             fs::create_directories(t.folder().parent_path());
             std::ofstream(t.folder()) << "a.txt\n";
         },
         optimFailure(kMissing), kMissing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        makeJob({});
        row.make(*this);
        // Every reply passes xmllint (sent() checks each message).
        EXPECT_EQ(Lines{row.reply}, runMade(kOptimRequest));
        // The list is the state's whole work: the job goes on to its end either way.
        EXPECT_EQ(std::vector<int>{0}, controller_->quits);
        EXPECT_EQ(walk(1, 22), controller_->phases);
        // The log shows the reply without its declaration.
        EXPECT_NE(std::string::npos, log_.text().find("sendOptimScripts: Sending XML response to Mev engine: " +
                                                      row.reply.substr(std::string(kDeclaration).size()) + "\n"))
            << log_.text();
        if (!row.warning.empty()) {
            std::istringstream lines(log_.text());
            bool warned = false;
            for (std::string line; std::getline(lines, line);)
                warned = warned || (line.find("WARN") != std::string::npos &&
                                    line.size() >= row.warning.size() &&
                                    line.compare(line.size() - row.warning.size(), std::string::npos, row.warning) == 0);
            EXPECT_TRUE(warned) << log_.text();
        }
        // Nothing is logged as entering the list.
        EXPECT_EQ(std::string::npos, log_.text().find("StorageMgmtController: Entering")) << log_.text();
    }
}

TEST_F(OptimOpsTest, AFolderThatCannotBeListedListsNoSets)
{
    makeJob({});
    fs::create_directories(folder());
    file("a.txt");
    platform::setFault("ListFolder", 5);
    const Lines messages = runMade(kOptimRequest);
    platform::clearFaults();
    EXPECT_EQ(Lines{optimFailure(kEmpty)}, messages);
    EXPECT_NE(std::string::npos,
              log_.text().find(std::string("sendOptimScripts: Failed to list the folder ") + kOptimFolder))
        << log_.text();
}

} // namespace
