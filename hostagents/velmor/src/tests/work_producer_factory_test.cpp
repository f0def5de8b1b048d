/*
 * Runs a table of option sets through selectWorkProducer and createWorkProducer, with and without
 * a snapshot, and checks that both agree on the producer and its paths. The choice is compared
 * field by field; the created object is then cast to its concrete class and its getters are held
 * against the expected paths. Only the queue is passed to createWorkProducer, so the option values
 * reach it through the shared VelmorOptions instance. A second test covers requestStop.
 */
#include "hostagents/velmor/src/work_producer_factory.h"

#include "hostagents/velmor/src/block_device_processor.h"
#include "hostagents/velmor/src/change_list_processor.h"
#include "hostagents/velmor/src/file_list_processor.h"
#include "hostagents/velmor/src/filesystem_processor.h"
#include "hostagents/velmor/src/testing/work_item_testing.h"
#include "hostagents/zurozira/core/path_utils.h"

#include <gtest/gtest.h>

namespace {

class WorkProducerFactoryTest : public velmor_testing::WorkItemTest {};

TEST_F(WorkProducerFactoryTest, TheFirstRowThatAppliesChoosesTheProducer)
{
    using Kind = WorkProducerKind;
    // The rows encode the precedence: a change list without a forced full scan, then specified
    // files, then a block device, and the walk when nothing else applies. In the second row
    // fullScan cancels the change list and no other flag is set, so the walk is expected.
    struct Case {
        const char* name;
        bool changeList;
        bool fullScan;
        bool specifiedFiles;
        bool blockDevice;
        Kind kind;
    } cases[] = {
        {"change list", true, false, false, false, Kind::ChangeList},
        {"change list with a full scan forced", true, true, false, false, Kind::FilesystemWalk},
        {"change list beats specified files", true, false, true, true, Kind::ChangeList},
        {"specified files once a full scan is forced", true, true, true, false, Kind::FileList},
        {"specified files beat a block device", false, false, true, true, Kind::FileList},
        {"block device", false, false, false, true, Kind::BlockDevice},
        {"file-system walk", false, false, false, false, Kind::FilesystemWalk},
    };
    for (bool snapshot : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (snapshot ? ", snapshot" : ""));
            // Each case needs fresh options: the other fields are assigned every time, but
            // addSpecifiedFile only adds, so a file left from an earlier row would turn the block
            // device row into a FileList choice.
            VelmorOptions::release();
            VelmorOptions* o = VelmorOptions::instance();
            o->sourcePath = L"C:\\src";
            o->targetPath = L"E:\\stage";
            o->snapshotPath = snapshot ? L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3" : L"";
            o->snapshotJob = snapshot;
            o->changeListFile = c.changeList ? "C:\\lists\\changes.txt" : "";
            o->rootPath = "C:\\";
            o->fullScan = c.fullScan;
            if (c.specifiedFiles)
                o->fileSet.addSpecifiedFile(L"dir\\a.txt");
            o->blockDeviceCopy = c.blockDevice;

            WorkProducerChoice choice = selectWorkProducer(*o);
            EXPECT_EQ(choice.kind, c.kind);
            EXPECT_EQ(choice.root, snapshot ? o->snapshotPath : L"C:\\src") << "every producer reads from the root";
            EXPECT_EQ(choice.targetPath, L"E:\\stage");
            // The original source path is passed on for a block device alone, and it stays C:\src
            // even when the root is the snapshot.
            EXPECT_EQ(choice.sourcePath, c.kind == Kind::BlockDevice ? L"C:\\src" : L"");
            EXPECT_EQ(choice.changeListPath, c.kind == Kind::ChangeList ? L"C:\\lists\\changes.txt" : L"");
            EXPECT_EQ(choice.rootPath, c.kind == Kind::ChangeList ? "C:\\" : "");

            std::shared_ptr<WorkProducer> made = createWorkProducer(std::make_shared<WorkQueue>());
            if (c.kind == Kind::FilesystemWalk) {
                auto walk = std::dynamic_pointer_cast<FilesystemProcessor>(made);
                ASSERT_NE(walk, nullptr);
                EXPECT_EQ(walk->sourceRoot(), toLongPath(choice.root));
                EXPECT_EQ(walk->targetRoot(), L"\\\\?\\E:\\stage");
                continue;
            }
            if (c.kind == Kind::BlockDevice) {
                auto producer = std::dynamic_pointer_cast<BlockDeviceProcessor>(made);
                ASSERT_NE(producer, nullptr);
                EXPECT_EQ(producer->readPath(), toDevicePath(choice.root));
                EXPECT_EQ(producer->targetPath(), L"\\\\.\\E:\\stage");
                continue;
            }
            if (c.kind == Kind::ChangeList) {
                auto producer = std::dynamic_pointer_cast<ChangeListProcessor>(made);
                ASSERT_NE(producer, nullptr);
                // This producer keeps both roots without a prefix, and the narrow rootPath option
                // arrives as a wide string.
                EXPECT_EQ(producer->sourceRoot(), choice.root);
                EXPECT_EQ(producer->targetRoot(), L"E:\\stage");
                EXPECT_EQ(producer->changeListPath(), L"C:\\lists\\changes.txt");
                EXPECT_EQ(producer->rootPath(), L"C:\\");
                continue;
            }
            // The other three kinds have left through continue, so only FileList gets here.
            auto producer = std::dynamic_pointer_cast<FileListProcessor>(made);
            ASSERT_NE(producer, nullptr);
            EXPECT_EQ(producer->sourceRoot(), toLongPath(choice.root));
            EXPECT_EQ(producer->targetRoot(), L"\\\\?\\E:\\stage");
        }
    }
    EXPECT_STREQ(workProducerName(WorkProducerKind::ChangeList), "ChangeListProcessor");
    EXPECT_STREQ(workProducerName(WorkProducerKind::BlockDevice), "BlockDeviceProcessor");
}

TEST_F(WorkProducerFactoryTest, RequestStopAnswersZeroThenOne)
{
    FileListProcessor producer(L"C:\\src", L"E:\\stage", nullptr);
    // The first call reports 0 and the repeat 1, so a caller can tell whether a stop was already
    // requested; the flag stays at 1 and does not count calls.
    EXPECT_EQ(producer.requestStop(), 0);
    EXPECT_EQ(producer.requestStop(), 1);
    EXPECT_EQ(producer.stopRequested.load(), 1);
}

} // namespace
