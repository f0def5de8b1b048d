/*
 * Checks the defaults of a staging disk record, the mapping of LUN id texts to numbers, and who
 * owns the NAS request. Copied records share one request through a shared_ptr, and setting a new
 * one on either copy leaves the other's untouched.
 */
#include "hostagents/zurozira/jobs/backup/records/staging_disk_details.h"

#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"

#include <gtest/gtest.h>

TEST(StagingDiskDetails, DefaultsAndLunIdType)
{
    StagingDiskDetails disk;
    EXPECT_EQ(disk.getCompUuid(), "");
    EXPECT_EQ(disk.getSize(), 0u);
    EXPECT_EQ(disk.isPreformatted(), 0u);
    EXPECT_EQ(disk.getNasMountReq(), nullptr);
    // Only the exact lower-case "hctl" gives 3; any other text here gives 0.
    for (auto [text, type] : {std::pair<const char*, int32_t>{"hctl", 3}, {"HCTL", 0}, {"", 0}, {"pci", 0}})
        EXPECT_EQ(StagingDiskDetails::lunIdTypeFromText(text), type) << text;
}

TEST(StagingDiskDetails, CopiesShareTheNasRequestUntilOneIsReplaced)
{
    NasMountReq request;
    request.setServerName("srv");
    StagingDiskDetails first;
    first.setNasMountReq(request);
    // The record keeps its own copy of the given request.
    request.setServerName("changed");
    StagingDiskDetails second(first);
    ASSERT_NE(second.getNasMountReq(), nullptr);
    EXPECT_EQ(second.getNasMountReq(), first.getNasMountReq());
    EXPECT_EQ(first.getNasMountReq()->getServerName(), "srv");

    // A weak_ptr watches the request without keeping it alive; a shared_ptr here would stop it
    // from ever expiring below.
    std::weak_ptr<NasMountReq> shared = first.getNasMountReq();
    NasMountReq other;
    other.setServerName("other");
    std::shared_ptr<NasMountReq> stored = second.setNasMountReq(other);
    EXPECT_EQ(stored, second.getNasMountReq());
    EXPECT_EQ(second.getNasMountReq()->getServerName(), "other");
    EXPECT_EQ(first.getNasMountReq()->getServerName(), "srv");
    // The old request lives while one record still refers to it.
    EXPECT_FALSE(shared.expired());
    // This drops the last reference to the old request, so it must be freed now.
    first.setNasMountReq(other);
    EXPECT_TRUE(shared.expired());
}
