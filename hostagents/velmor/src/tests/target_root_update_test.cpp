// The copy's root: the target root takes the source root's owner, group, mode, ACLs, extended attributes and
// times, on the first run and on every rerun, and keeps the engine's own folder; a source root that cannot be read
// leaves it as it is. Below the root, an attribute the source dropped goes from the target too.
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/velmor/src/testing/walk_test_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// A source root of another owner, with ACLs (access and default), an extended attribute and old times, and a
// target root with its own mode and attribute, holding the engine's folder.
const char kRoots[] = "mkdir -p src/tree/sub dst/.talvoro && printf x > src/tree/sub/f && printf top > src/top && "
                      "setfattr -n user.note -v kept src/top && printf state > dst/.talvoro/disk_stats && "
                      "chown 1234:2345 src && chmod 0750 src && setfacl -m u:4321:rwx src && "
                      "setfacl -d -m g:2345:rx src && setfattr -n user.root -v mark src && "
                      "touch -d '2003-04-05 06:07:08' src && chmod 0700 dst && setfattr -n user.stale -v old dst";

class FilesystemRootTest : public WalkTestFixture {
protected:
    void SetUp() override
    {
        WalkTestFixture::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give the roots other owners";
    }
    // The job ends well and the whole copy, root included, equals the source; the engine's folder is as it was.
    void expectRootsEqual()
    {
        ASSERT_EQ(runCopy(), 0);
        EXPECT_EQ(rootDifferences(), "");
        EXPECT_EQ(hostContent("dst/.talvoro/disk_stats"), "state");
    }
    // Run again: the job ends well, makes no item and the copy stays equal.
    void expectNothingToDo()
    {
        int32_t result = -1;
        EXPECT_EQ(itemsMadeByCopy(result), 0u);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(rootDifferences(), "");
    }
};

enum class Walk { Parallel, SingleThreaded, Restore };

class FirstCopyTest : public FilesystemRootTest, public ::testing::WithParamInterface<Walk> {};

TEST_P(FirstCopyTest, TheTargetRootTakesTheSourceRootsMetadataAndKeepsTheEnginesFolder)
{
    options->disableThreading = GetParam() == Walk::SingleThreaded;
    options->restore = GetParam() == Walk::Restore;
    ASSERT_EQ(shell(kRoots), 0);
    ASSERT_NE(rootDifferences(), "");
    expectRootsEqual();
    expectNothingToDo();
}

std::string walkName(const ::testing::TestParamInfo<Walk>& info)
{
    switch (info.param) {
    case Walk::Parallel: return "Parallel";
    case Walk::SingleThreaded: return "SingleThreaded";
    case Walk::Restore: return "Restore";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Walks, FirstCopyTest, ::testing::Values(Walk::Parallel, Walk::SingleThreaded, Walk::Restore),
                         walkName);

// Each change of either root, one after the other, is put right by the next run and only by that one. A read-only
// source root makes a read-only target root, which the runs after it still write into.
TEST_F(FilesystemRootTest, ARerunCarriesEveryChangeOfEitherRoot)
{
    const char* const changes[] = {
        "chmod 0705 src",
        "chown 4321:4321 src",
        "setfacl -m u:1234:r-x src",
        "setfacl -k src",
        "setfattr -n user.root -v changed src",
        "setfattr -n user.second -v 2 src && setfattr -x user.root src",
        "setfattr -x user.second src",
        "touch -d '2011-12-13 14:15:16' src",
        "printf new > src/new",
        "rm src/top",
        "chmod 0555 src",
        "printf after > src/after-read-only && mkdir src/dir-after-read-only",
        "chmod 0000 dst",
        "setfattr -n user.extra -v x dst",
        "setfacl -b dst",
        "touch -d '2001-02-03 04:05:06' dst",
    };
    ASSERT_EQ(shell(kRoots), 0);
    expectRootsEqual();
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        ASSERT_EQ(shell(change), 0);
        EXPECT_NE(rootDifferences(), "");
        expectRootsEqual();
        expectNothingToDo();
    }
}

// An extended attribute the source no longer has goes from the target below the root too, where others stay; also
// from a folder whose entries changed in the same run (its update does not compare the target first).
TEST_F(FilesystemRootTest, AnAttributeGoneFromTheSourceGoesFromTheTarget)
{
    ASSERT_EQ(shell("mkdir -p src/tree/dir dst/.talvoro && printf state > dst/.talvoro/disk_stats && "
                    "printf x > src/tree/file && "
                    "for e in src/tree/dir src/tree/file; do setfattr -n user.a -v 1 $e && setfattr -n user.b -v 2 $e; "
                    "done"),
              0);
    expectRootsEqual();
    ASSERT_EQ(shell("for e in src/tree/dir src/tree/file; do setfattr -x user.b $e && "
                    "setfattr -n user.a -v 3 $e; done && printf new > src/tree/dir/new"),
              0);
    EXPECT_NE(rootDifferences(), "");
    expectRootsEqual();
    expectNothingToDo();
}

// A share may not let its root's metadata be read: the copy below it goes on, the target root keeps its own owner,
// mode, ACL and attributes, and the log says so once.
TEST_F(FilesystemRootTest, ASourceRootThatCannotBeReadLeavesTheTargetRootAsItIs)
{
    ASSERT_EQ(shell("mkdir -p src/tree dst && printf x > src/tree/f && chown 4321:4321 src && chmod 0701 dst && "
                    "setfacl -m u:1234:r dst && setfattr -n user.own -v kept dst && "
                    "getfacl -p dst > dst.acl && getfattr -d dst > dst.xattr && stat -c '%a %u %g' dst > dst.stat"),
              0);
    const std::string fault = "CreateFile 5 0 " + hostFile("src") + "\n";
    ASSERT_EQ(platform::writeFileAtomically(platform::platformPath("faults.txt"), fault), 0);
    ASSERT_EQ(runCopy(), 0);
    EXPECT_EQ(treeDifferences(), "");
    EXPECT_EQ(shell("getfacl -p dst | cmp - dst.acl && getfattr -d dst | cmp - dst.xattr && "
                    "stat -c '%a %u %g' dst | cmp - dst.stat"),
              0);
    EXPECT_EQ(count("The metadata of the source root"), 1u);
}

} // namespace
