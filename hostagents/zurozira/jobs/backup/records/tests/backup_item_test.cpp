/*
 * Checks how a backup item reads its custom-app flag and what its copies share. Volume records are
 * held by shared pointer, so a change made through a copy shows in the source, while NAS volumes
 * and child items are independent values.
 */
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"

#include <gtest/gtest.h>

TEST(BackupItem, CustomAppTextIsExact)
{
    // The match is case-sensitive: "TRUE" must read as false.
    for (auto [text, custom] :
         {std::pair<const char*, bool>{"true", true}, {"TRUE", false}, {"yes", false}, {"", false}}) {
        BackupItem item;
        item.setCustomAppText(text);
        EXPECT_EQ(item.isCustomApp(), custom) << text;
    }
    BackupItem item;
    EXPECT_EQ(item.setCustomApp(1), 1);
    EXPECT_TRUE(item.isCustomApp());
}

TEST(BackupItem, CopiesShareVolumeRecordsOnly)
{
    BackupItem item;
    item.setName("app");
    item.setSnapReserve(20);
    auto volume = std::make_shared<BackupItem::VolumeInfo>();
    volume->s0 = "lv";
    item.getVolumes().push_back(volume);
    NASVolumeMap map;
    map.setName("nas");
    item.addNasVolume(map);
    BackupItem child;
    child.setName("child");
    item.addChildItem(child);
    item.setFilterNames({"a"});

    BackupItem copy(item);
    BackupItem assigned;
    assigned = item;
    for (BackupItem* other : {&copy, &assigned}) {
        other->getVolumes()[0]->s0 = "changed";
        EXPECT_EQ(item.getVolumes()[0]->s0, "changed");
        other->getNasVolumes()[0].setName("other");
        EXPECT_EQ(item.getNasVolumes()[0].getName(), "nas");
        // Children are edited in a local vector and stored back through the setter, which must
        // leave the source's child alone.
        std::vector<BackupItem> children = other->getChildItems();
        children[0].setName("other");
        other->setChildItems(children);
        EXPECT_EQ(item.getChildItems()[0].getName(), "child");
        EXPECT_EQ(other->getSnapReserve(), 20u);
        EXPECT_EQ(other->getFilterNames(), std::vector<std::string>{"a"});
    }
    // An assignment that cleared its target before copying would lose the name and the volume
    // here.
    BackupItem& self = item;
    item = self;
    EXPECT_EQ(item.getName(), "app");
    EXPECT_EQ(item.getVolumes().size(), 1u);
}
