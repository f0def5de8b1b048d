#include "hostagents/velmor/src/rename_work_item.h"

#include "hostagents/velmor/src/testing/work_item_file_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class RenameWorkItemTest : public velmor_testing::WorkItemFileTest {
protected:
    std::string read(const std::string& name)
    {
        std::ifstream in(hostFile(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(RenameWorkItemTest, RenamesAndNeverReplacesAnExistingName)
{
    makeFile("old", "moved");
    makeFile("taken", "stays");
    RenameWorkItem(dataPath("old"), dataPath("new")).execute();
    EXPECT_EQ(read("new"), "moved");
    EXPECT_FALSE(fs::exists(hostFile("old")));
    EXPECT_EQ(options->statistics.renamedEntries.load(), 1u);

    struct Case {
        const char* from;
        const char* to;
        int32_t code;
    };
    const Case cases[] = {{"new", "taken", 183}, {"gone", "other", 2}};
    for (const Case& c : cases) {
        try {
            RenameWorkItem(dataPath(c.from), dataPath(c.to)).execute();
            ADD_FAILURE() << c.from << " was renamed";
        } catch (const VL_Exc& e) {
            EXPECT_EQ(e.getApiName(), "Rename");
            EXPECT_EQ(e.getErrorCode(), c.code) << c.from;
            EXPECT_NE(e.getMessage().find("C:\\data\\" + std::string(c.from) + " to C:\\data\\" + c.to),
                      std::string::npos)
                << e.getMessage();
        }
    }
    EXPECT_EQ(read("new"), "moved");
    EXPECT_EQ(read("taken"), "stays");
    EXPECT_EQ(options->statistics.renamedEntries.load(), 1u);
}

} // namespace
