#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"

#include <gtest/gtest.h>

namespace {

TEST(BackupVolumeSetFactoryTest, NoSetWithoutAMakerAndAFreshSetFromAnInstalledOne)
{
    setBackupVolumeSetMaker(nullptr);
    EXPECT_EQ(makeBackupVolumeSet(), nullptr);

    auto log = std::make_shared<CallLog>();
    int made = 0;
    setBackupVolumeSetMaker([&] {
        ++made;
        return std::make_shared<FakeBackupVolumeSet>(log, "set" + std::to_string(made));
    });
    std::shared_ptr<BackupVolumeSet> first = makeBackupVolumeSet();
    std::shared_ptr<BackupVolumeSet> second = makeBackupVolumeSet();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(second->getUuid(), "set2");
    setBackupVolumeSetMaker(nullptr);
}

} // namespace
