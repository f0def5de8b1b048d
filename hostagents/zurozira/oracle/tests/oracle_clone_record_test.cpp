// The record of the clones that app-aware mounts made: a SID is one mount's clone until its teardown forgets it.
#include "hostagents/zurozira/oracle/oracle_clone_record.h"

#include "oracle_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using OracleCloneRecordTest = oracle_testing::OracleHost;

TEST_F(OracleCloneRecordTest, ASidRecordedForAnotherCloneIsNotTakenOver)
{
    ASSERT_TRUE(OracleCloneRecord::remember("CLONE1", "ORCL", "Image_1"));
    // The same clone again changes nothing.
    EXPECT_TRUE(OracleCloneRecord::remember("CLONE1", "orcl", "Image_1"));
    const struct {
        const char* what;
        const char* clone;
        const char* source;
        const char* image;
    } others[] = {
        {"a mount of another image", "clone1", "ORCL", "Image_2"},
        {"a clone of another database", "CLONE1", "PROD", "Image_1"},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.what);
        EXPECT_FALSE(OracleCloneRecord::remember(other.clone, other.source, other.image));
        EXPECT_FALSE(OracleCloneRecord::isCloneOf(other.clone, other.source, other.image));
        EXPECT_TRUE(OracleCloneRecord::isCloneOf("CLONE1", "ORCL", "Image_1"));
    }
    ASSERT_TRUE(OracleCloneRecord::remember("CLONE2", "ORCL", "Image_2"));
    bool believed = false;
    EXPECT_EQ(OracleCloneRecord::clonesOf("orcl", "Image_1", believed), std::vector<std::string>{"CLONE1"});
    EXPECT_TRUE(believed);
    EXPECT_TRUE(OracleCloneRecord::clonesOf("PROD", "Image_1", believed).empty());

    // Once torn down and forgotten, the SID is free for the next mount.
    OracleCloneRecord::forget("CLONE1");
    EXPECT_TRUE(OracleCloneRecord::remember("CLONE1", "ORCL", "Image_2"));
    EXPECT_TRUE(OracleCloneRecord::isCloneOf("CLONE1", "ORCL", "Image_2"));
}

} // namespace
