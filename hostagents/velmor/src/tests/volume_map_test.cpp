/*
 * Checks how a tab-separated list of mounts is read relative to a root path, and how a path is
 * then mapped to the mount that holds it. The tests write their text to a file through the
 * platform fixture, build a VolumeMap on it and call load(), which has to come before entries() or
 * findMountPoint() can show what the text held. A well-formed line has three fields: path, mount
 * point and share.
 */
#include "hostagents/velmor/src/volume_map.h"

#include "hostagents/velmor/win/testing/platform_root_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

class VolumeMapTest : public VelmorPlatformRoot {
protected:
    // Four backslashes in a test literal end up as one: C++ halves them, then the map's own
    // escaping does, so "E:\\\\mnt" is loaded as E:\mnt.
    VolumeMap loaded(const std::string& text, const std::wstring& rootPath, bool expectLoaded = true)
    {
        VolumeMap map(makeFile("volmap.txt", text), rootPath);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not
        // compile in a function that returns a map.
        EXPECT_EQ(map.load(), expectLoaded) << text;
        return map;
    }

    static std::wstring lookup(const VolumeMap& map, const std::wstring& path)
    {
        std::wstring mapped;
        return map.findMountPoint(path, mapped) ? mapped : L"<none>";
    }
};

TEST(VolumeMapText, RootedFormAndJoin)
{
    EXPECT_EQ(makeRootedPath(L"vol/a/"), L"/vol/a");
    EXPECT_EQ(makeRootedPath(L"/vol//"), L"/vol");
    EXPECT_EQ(makeRootedPath(L""), L"/");
    // With the second argument true an empty path stays empty instead of becoming "/".
    EXPECT_EQ(makeRootedPath(L"", true), L"");
    // A separator of either kind that is already there is kept, and never doubled; a backslash is
    // put in only where neither side has one.
    EXPECT_EQ(joinPath(L"E:\\mnt\\a", L"/b"), L"E:\\mnt\\a/b");
    EXPECT_EQ(joinPath(L"E:\\mnt\\", L"\\b"), L"E:\\mnt\\b");
    EXPECT_EQ(joinPath(L"E:\\mnt", L"b"), L"E:\\mnt\\b");
    EXPECT_EQ(joinPath(L"", L"b"), L"b");
    EXPECT_EQ(joinPath(L"a", L""), L"a");
}

// The nearest mount above the root path becomes the root entry, carrying the rest of the root path.
TEST_F(VolumeMapTest, CandidateAboveTheRootBecomesTheRootEntry)
{
    // Both mounts lie above /vol/a/b. The longer one, /vol/a, wins, and the remaining /b is added
    // to its mount point and its share alike. The carriage return of the line end does not become
    // part of the share.
    VolumeMap map = loaded("/vol\tE:\\\\mnt\tx\n/vol/a\tE:\\\\mnt\\\\a\t//filer/vol\r\n", L"/vol/a/b");
    ASSERT_EQ(map.entries().size(), 1u);
    const VolumeMapEntry& root = map.entries().at(L"/");
    EXPECT_EQ(root.mountPoint, L"E:\\mnt\\a/b");
    EXPECT_EQ(root.share, L"//filer/vol/b");
    EXPECT_EQ(lookup(map, L"/x/y"), L"E:\\mnt\\a/b\\x/y");
    EXPECT_EQ(lookup(map, L""), L"E:\\mnt\\a/b");
}

// Children of the root keep the rest of their path; a mount that only shares the root's spelling is not one.
TEST_F(VolumeMapTest, ChildrenOfTheRootByWholeComponents)
{
    // Entries are keyed by what follows the root, so /vol/a becomes /a, while /other and /volume
    // lie outside and are dropped.
    VolumeMap map = loaded("/vol/a\tE:\\\\a\t\n/other\tE:\\\\o\t\n/volume\tE:\\\\v\t\n/vol/ab\tE:\\\\ab\t\n", L"/vol/");
    ASSERT_EQ(map.entries().size(), 2u);
    EXPECT_EQ(map.entries().at(L"/a").mountPoint, L"E:\\a");
    EXPECT_EQ(map.entries().at(L"/ab").mountPoint, L"E:\\ab");

    // Here the root equals the first mount, which becomes "/"; /vol/ab is neither above nor below
    // /vol/a.
    VolumeMap narrow = loaded("/vol/a\tE:\\\\a\t\n/vol/ab\tE:\\\\ab\t\n", L"vol/a");
    ASSERT_EQ(narrow.entries().size(), 1u);
    EXPECT_EQ(narrow.entries().at(L"/").mountPoint, L"E:\\a");
    EXPECT_EQ(lookup(narrow, L"/x"), L"E:\\a\\x");
}

TEST_F(VolumeMapTest, LookupsWithoutRootPath)
{
    VolumeMap map = loaded("/vol/a\tE:\\\\a\\\\\t\n/vol/a/deep\tF:\\\\\t\n\tG:\\\\\t\n", L"");
    EXPECT_EQ(map.rootPath(), L"");
    EXPECT_EQ(lookup(map, L"/vol/a/x"), L"E:\\a\\x");
    EXPECT_EQ(lookup(map, L"/vol/a"), L"E:\\a");
    EXPECT_EQ(lookup(map, L"vol/a/x/y"), L"E:\\a\\x/y");
    // Both /vol/a and /vol/a/deep hold this path; the deeper one decides.
    EXPECT_EQ(lookup(map, L"/vol/a/deep/z"), L"F:\\z");
    EXPECT_EQ(lookup(map, L"/vol/ab"), L"<none>");
    // The entry of an empty path is "/", which matches nothing without a root path.
    EXPECT_EQ(map.entries().count(L"/"), 1u);
    EXPECT_EQ(lookup(map, L"/elsewhere"), L"<none>");
    std::wstring mapped, mount;
    ASSERT_TRUE(map.findMountPoint(L"/vol/a/x", mapped, &mount));
    EXPECT_EQ(mount, L"E:\\a");
}

TEST_F(VolumeMapTest, EscapesAndDuplicates)
{
    // A raw tab ends a field, so a tab inside a path is written as a backslash and a t. Of two
    // lines with the same path the first is kept.
    VolumeMap map = loaded("/t\\tab\\nline\\\\x\tE:\\\\first\ts\n/t\\tab\\nline\\\\x\tE:\\\\second\t\n", L"");
    ASSERT_EQ(map.entries().size(), 1u);
    const VolumeMapEntry& entry = map.entries().begin()->second;
    EXPECT_EQ(entry.path, L"/t\tab\nline\\x");
    EXPECT_EQ(entry.mountPoint, L"E:\\first");
    EXPECT_EQ(entry.share, L"s");

    // An unknown escape (\m) and a backslash with nothing after it in its field both throw, unlike
    // a line with the wrong fields, for which load() returns false.
    VolumeMap bad(makeFile("bad.txt", "/a\tE:\\mnt\t\n"), L"");
    EXPECT_THROW(bad.load(), std::runtime_error);
    VolumeMap trailing(makeFile("trailing.txt", "/a\tE:\\\\mnt\\\t\n"), L"");
    EXPECT_THROW(trailing.load(), std::runtime_error);
}

TEST_F(VolumeMapTest, InvalidLinesKeepNothing)
{
    // In turn: an empty line, a line with two fields, and one with four. A single bad line also
    // discards the good ones before it.
    const char* texts[] = {
        "/a\tE:\\\\a\t\n\n/b\tE:\\\\b\t\n",
        "/a\tE:\\\\a\t\n/b\tE:\\\\b\n",
        "/a\tE:\\\\a\t\t\n",
    };
    for (const char* text : texts) {
        VolumeMap map = loaded(text, L"", false);
        EXPECT_TRUE(map.entries().empty()) << text;
    }
    VolumeMap missing(L"C:\\data\\absent.txt", L"");
    EXPECT_FALSE(missing.load());
}

} // namespace
