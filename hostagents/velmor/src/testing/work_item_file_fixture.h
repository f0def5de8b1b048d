#pragma once
// A fresh platform root (drive C: with a "data" folder) for the tests of the work items that act on real files,
// with fresh options, every channel at TRACE and the log caught, and a WorkItemData built as the file analyzer
// would build it for two files below C:\data.
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/testing/work_item_testing.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmor_testing {

class WorkItemFileTest : public VelmorPlatformRoot {
protected:
    void SetUp() override
    {
        VelmorPlatformRoot::SetUp();
        initWindowsPlatform();
        VelmorOptions::release();
        options = VelmorOptions::instance();
        levels_ = std::make_unique<TraceLogLevels>();
    }
    void TearDown() override
    {
        levels_.reset();
        VelmorOptions::release();
        VelmorPlatformRoot::TearDown();
    }

    static std::wstring dataPath(const std::string& name)
    {
        return L"C:\\data\\" + std::wstring(name.begin(), name.end());
    }

    // The source's metadata loaded and its File open; the target's File open when the target exists (the data's
    // existed flag).
    std::shared_ptr<WorkItemData> makeData(const std::string& sourceName, const std::string& targetName)
    {
        std::wstring sourcePath = dataPath(sourceName);
        std::wstring targetPath = dataPath(targetName);
        FileMetadata sourceMetadata;
        OpTimer timer;
        EXPECT_TRUE(sourceMetadata.loadBasic(sourcePath, LoadMode::MustExist, timer));
        auto source = std::make_shared<File>(sourcePath);
        EXPECT_TRUE(source->open(File::kRead, File::kOpenExisting, sourceMetadata.getOpenFlags()));
        FileMetadata targetMetadata;
        auto target = std::make_shared<File>(targetPath);
        if (targetMetadata.loadBasic(targetPath, LoadMode::MayBeMissing, timer))
            target->open(File::kWrite, File::kOpenExisting, targetMetadata.getOpenFlags());
        return std::make_shared<WorkItemData>(sourcePath, targetPath, source, target, sourceMetadata, targetMetadata);
    }

    bool logHas(const std::string& text) { return log.text().find(text) != std::string::npos; }

    VelmorOptions* options = nullptr;
    core_testing::LogCapture log;

private:
    std::unique_ptr<TraceLogLevels> levels_;
};

} // namespace velmor_testing
