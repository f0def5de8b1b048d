/*
 * Deletes real files, links and trees through DeleteWorkItem and checks what is left on the host
 * file system. The fixture's options object connects the two sides: a test can place an index in
 * it before execute() and reads the statistics from it afterwards. The recording index turns each
 * reported deletion into a short string, so the tests can compare both the set of entries and the
 * order of the folders.
 */
#include "hostagents/velmor/src/delete_work_item.h"

#include "hostagents/velmor/src/index_entry_writer.h"
#include "hostagents/velmor/src/testing/work_item_file_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Stands in for the index and keeps each entry as operation, type and last path component, such as
// "DF 2.txt" for a file or "DL link" for a link. The constructor argument decides whether it
// presents itself as a full or an incremental index.
class RecordingIndex : public IndexEntryWriter {
public:
    explicit RecordingIndex(bool full) : full_(full) {}
    bool isFullIndex() const override { return full_; }
    void addEntry(char operation, char type, const std::wstring& path, int64_t size, int64_t creationMs,
                  int64_t lastWriteMs) override
    {
        // Keeps the list intact should entries arrive from more than one thread. The tests read
        // the list without the lock, so they do it after execute() has returned.
        std::lock_guard<std::mutex> lock(mutex_);
        // A deletion carries no size or times, and -1 stands for each of them.
        EXPECT_EQ(size, -1);
        EXPECT_EQ(creationMs, -1);
        EXPECT_EQ(lastWriteMs, -1);
        // Narrows character by character, which is enough for the ASCII names used here.
        std::string name(path.begin() + static_cast<long>(path.rfind(L'\\')) + 1, path.end());
        entries.push_back(std::string(1, operation) + type + " " + name);
    }
    std::vector<std::string> entries;

private:
    bool full_;
    std::mutex mutex_;
};

class DeleteWorkItemTest : public velmor_testing::WorkItemFileTest {
protected:
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // work item sees it.
    void write(const std::string& name) { std::ofstream(hostFile(name)) << name; }
};

TEST_F(DeleteWorkItemTest, RemovesAFileOrALinkAndAMissingPathOnlyWhenAllowed)
{
    struct Case {
        const char* name;
        uint32_t flags;
        bool removed; // else "Remove" is raised
    };
    const Case cases[] = {
        {"read-only file", 0, true},
        {"directory link", 0, true},
        {"file link", 0, true},
        {"missing", 0, false},
        {"missing", DeleteWorkItem::kMissingOk, true},
    };
    fs::create_directories(hostFile("linked"));
    write("linked\\kept.txt");
    write("read-only file");
    ::chmod(hostFile("read-only file").c_str(), 0444);
    fs::create_directory_symlink(hostFile("linked"), hostFile("directory link"));
    fs::create_symlink(hostFile("linked\\kept.txt"), hostFile("file link"));

    for (const Case& c : cases) {
        DeleteWorkItem item(dataPath(c.name), c.flags);
        EXPECT_EQ(item.path(), L"\\\\?\\" + dataPath(c.name)) << c.name;
        if (c.removed) {
            EXPECT_NO_THROW(item.execute()) << c.name;
        } else {
            try {
                item.execute();
                ADD_FAILURE() << c.name << " was not refused";
            } catch (const VL_Exc& e) {
                EXPECT_EQ(e.getApiName(), "Remove") << c.name;
                // 2 is the Win32 code for a file that is not found.
                EXPECT_EQ(e.getErrorCode(), 2) << c.name;
            }
        }
        // symlink_status looks at the link itself. A plain exists() follows it, so a link whose
        // target is gone would pass as removed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(hostFile(c.name)))) << c.name;
    }
    EXPECT_TRUE(fs::is_regular_file(hostFile("linked\\kept.txt"))) << "a link goes, never what it names";
    // Three entries are really removed, so the fourth count has to come from a missing path.
    EXPECT_EQ(options->statistics.deletedFiles.load(), 4u);
}

TEST_F(DeleteWorkItemTest, RemovesATreeChildrenFirstAndWritesIncrementalIndexEntries)
{
    fs::create_directories(hostFile("a\\b\\c"));
    fs::create_directories(hostFile("elsewhere"));
    write("a\\1.txt");
    write("a\\b\\2.txt");
    write("a\\b\\c\\3.txt");
    ::chmod(hostFile("a\\b\\2.txt").c_str(), 0444);
    fs::create_directory_symlink(hostFile("elsewhere"), hostFile("a\\b\\link"));
    auto index = std::make_shared<RecordingIndex>(false);
    options->indexEntries = index;

    DeleteWorkItem(dataPath("a"), 0).execute();

    EXPECT_FALSE(fs::exists(hostFile("a")));
    EXPECT_TRUE(fs::is_directory(hostFile("elsewhere")));
    // The link is counted as a file: three text files and one link make 4, and a, b and c are the
    // three directories.
    EXPECT_TRUE(logHas("; 4 files; 3 directories")) << log.text();
    EXPECT_EQ(options->statistics.deletedDirectories.load(), 3u);
    EXPECT_EQ(options->statistics.deletedFiles.load(), 4u);
    // Listing order inside one folder is the file system's; the folders themselves go c, b, a.
    std::vector<std::string> directories;
    for (const std::string& entry : index->entries) {
        if (entry.compare(0, 2, "DD") == 0)
            directories.push_back(entry);
    }
    EXPECT_EQ(directories, (std::vector<std::string>{"DD c", "DD b", "DD a"}));
    // Sorting destroys the recorded order, so it has to come after the check on the folders.
    std::sort(index->entries.begin(), index->entries.end());
    EXPECT_EQ(index->entries,
              (std::vector<std::string>{"DD a", "DD b", "DD c", "DF 1.txt", "DF 2.txt", "DF 3.txt", "DL link"}));
}

TEST_F(DeleteWorkItemTest, AFullIndexTakesNoDeleteEntries)
{
    fs::create_directories(hostFile("d"));
    write("d\\f.txt");
    auto index = std::make_shared<RecordingIndex>(true);
    options->indexEntries = index;
    // The folder still goes; a full index changes what is recorded, not what is deleted.
    DeleteWorkItem(dataPath("d"), 0).execute();
    EXPECT_FALSE(fs::exists(hostFile("d")));
    EXPECT_TRUE(index->entries.empty());
}

} // namespace
