#pragma once
// Real files under a fresh platform root for the tests of the create-file item, the copy strategy and the
// copy-blocks item: fresh options (buffered I/O, 1 GiB chunks), every channel at TRACE with the log caught, and the
// file record of a source and a target built as the analyzer builds it.
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <memory>
#include <string>
#include <vector>

class CopyTestFixture : public VelmorPlatformRoot {
protected:
    void SetUp() override;
    void TearDown() override;

    // The record of C:\data\<source> and C:\data\<target>; the target's File is open (it existed) when the file is
    // there. Both Files are opened without flags, as a test's analyzer would.
    std::shared_ptr<WorkItemData> dataFor(const std::string& source, const std::string& target);
    std::string hostContent(const std::string& name) const;
    bool logHas(const std::string& text) { return log.text().find(text) != std::string::npos; }
    size_t logCount(const std::string& text);

    VelmorOptions* options = nullptr;
    VelmorStatistics* statistics = nullptr;
    core_testing::LogCapture log;

private:
    int thresholds_[LogChannel::COUNT] = {};
};

// A change bitmap as the tracker hands it over: grain bytes a bit, bitBytes bytes of bits with the given blocks set.
struct BitmapFixture {
    uint32_t grain = 4096;
    size_t bitBytes = 1;
    std::vector<uint64_t> setBlocks;
    bool reliable = true;
    bool sizeChanged = false;
    uint64_t trackedSize = 0;
    uint64_t bitmapId = 0x1234;
};
std::shared_ptr<ChangeBitmap> makeChangeBitmap(const BitmapFixture& fixture);

// Bytes that differ from piece to piece (so that a misplaced piece shows).
std::string patternBytes(size_t size, unsigned seed);
