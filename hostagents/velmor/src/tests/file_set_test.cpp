/*
 * Checks how a file set decides which paths belong to a copy. A path is first turned into a key
 * relative to the source, snapshot or target root; the rules, from start and prune paths to
 * built-in excludes and specified files, then give a verdict on that key. The first tests need no
 * files and compare verdicts from tables. The fixture's tests put a small tree on disk, since
 * resolving specified files corrects their case and expands wildcards from what is there.
 */
#include "hostagents/velmor/src/file_set.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/volume_map.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <filesystem>

namespace {

// A path and the whole verdict expected for it. The three flags are independent: a folder above a
// start path is not included itself but is still descended into.
struct Expected {
    const wchar_t* path;
    bool include;
    bool descend;
    bool prune;
    const char* reason;
};

void expectVerdicts(const FileSet& set, std::initializer_list<Expected> cases)
{
    for (const Expected& c : cases) {
        FileSetVerdict v = set.getExclusionReason(c.path);
        EXPECT_EQ(v.include, c.include) << c.path;
        EXPECT_EQ(v.descend, c.descend) << c.path;
        EXPECT_EQ(v.prune, c.prune) << c.path;
        // Compared as text. An empty reason must be an empty string, since this check does not
        // take a null pointer for one.
        EXPECT_STREQ(v.reason, c.reason) << c.path;
    }
}

FileSet backupOfC()
{
    FileSet set;
    set.sourceRoot = canonicalPathKey(L"C:\\");
    set.targetRoot = canonicalPathKey(L"E:\\stage");
    return set;
}

TEST(FileSet, KeysAreTheSameOnSourceSnapshotAndTarget)
{
    FileSet set = backupOfC();
    set.snapshotRoot = canonicalPathKey(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5\\");
    // The source, the snapshot, the target and the long-path form give the same key, so a rule
    // written for a source path also decides for the same file on the other sides.
    EXPECT_EQ(set.normalizePath(L"C:\\Users\\a.txt"), L"\\Users\\a.txt");
    EXPECT_EQ(set.normalizePath(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5\\Users\\a.txt"),
              L"\\Users\\a.txt");
    EXPECT_EQ(set.normalizePath(L"E:\\stage\\Users\\a.txt"), L"\\Users\\a.txt");
    EXPECT_EQ(set.normalizePath(L"\\\\?\\C:\\Users\\a.txt"), L"\\Users\\a.txt");
    // The root itself has the empty key.
    EXPECT_EQ(set.normalizePath(L"C:\\"), L"");
    // A path on none of the roots keeps its drive and loses the trailing separator.
    EXPECT_EQ(set.normalizePath(L"D:\\x\\"), L"D:\\x");

    FileSet share;
    share.sourceRoot = canonicalPathKey(L"\\\\filer\\vol\\");
    share.targetRoot = canonicalPathKey(L"E:\\");
    // The long form of a share path, \\?\UNC\filer\vol, is matched against the root given as
    // \\filer\vol.
    EXPECT_EQ(share.normalizePath(L"\\\\?\\UNC\\filer\\vol\\d\\f"), L"\\d\\f");
}

TEST(FileSet, KeysThroughTheVolumeMap)
{
    auto map = std::make_shared<VolumeMap>(L"C:\\none", L"");
    FileSet set = backupOfC();
    set.volumeMap = map;
    // No entries: the roots decide.
    EXPECT_EQ(set.normalizePath(L"C:\\a"), L"\\a");
}

TEST(FileSet, WithoutRulesEverythingIsIncluded)
{
    FileSet set = backupOfC();
    // System Volume Information is included here, which shows that the built-in excludes do not
    // apply until they are added.
    expectVerdicts(set, {{L"C:\\", true, true, false, ""}, {L"C:\\System Volume Information", true, true, false, ""}});
    // With no file specified, every path counts as specified. The two checks below go the other
    // way: without entries nothing is open or listed.
    EXPECT_TRUE(set.isSpecifiedFile(L"C:\\anything"));
    EXPECT_FALSE(set.isOpenFile(L"C:\\anything"));
    EXPECT_FALSE(set.matchesPathList(L"C:\\anything"));
}

TEST(FileSet, StartAndPrunePaths)
{
    FileSet set = backupOfC();
    set.addStartPath(L"C:\\data");
    set.addPrunePath(L"C:\\data\\tmp");
    expectVerdicts(set, {
                            {L"C:\\", false, true, true, FileSet::kNotIncludedByStartPaths},
                            {L"C:\\data", true, true, false, ""},
                            {L"c:\\DATA\\x", true, true, false, ""},
                            {L"C:\\other", false, false, true, FileSet::kNotIncludedByStartPaths},
                            {L"C:\\data\\tmp", false, false, true, FileSet::kMatchesPrunePath},
                            {L"C:\\data\\tmp\\x", false, false, true, FileSet::kMatchesPrunePath},
                            {L"E:\\stage\\data\\x", true, true, false, ""},
                        });
    // The list matches the path itself, with or without a trailing separator, and not what lies
    // below it, although the prune rule covers that too.
    EXPECT_TRUE(set.matchesPathList(L"C:\\data\\tmp\\"));
    EXPECT_FALSE(set.matchesPathList(L"C:\\data\\tmp\\x"));
}

TEST(FileSet, BuiltInRules)
{
    FileSet set = backupOfC();
    set.addBuiltInExcludes();
    set.addDedupStoreIncludes();
    // The excluded folders on the way to ChunkStore are still descended into, as the included
    // store could not be reached otherwise. Their sibling "other" is neither included nor
    // descended into. None of these rows sets prune, unlike those shut out by start or prune
    // paths.
    expectVerdicts(set, {
                            {L"C:\\", true, true, false, ""},
                            {L"C:\\System Volume Information", false, true, false, FileSet::kBuiltInExclude},
                            {L"C:\\System Volume Information\\Dedup", false, true, false, FileSet::kBuiltInExclude},
                            {L"C:\\System Volume Information\\Dedup\\ChunkStore", true, true, false, ""},
                            {L"C:\\System Volume Information\\Dedup\\ChunkStore\\x", true, true, false, ""},
                            {L"C:\\System Volume Information\\other", false, false, false, ""},
                            {L"C:\\Users", true, true, false, ""},
                        });

    // Without the dedup includes there is nothing to reach, so the excluded folder is not
    // descended into. A start path inside it does not reopen it.
    FileSet skipDedup = backupOfC();
    skipDedup.addStartPath(L"C:\\System Volume Information\\x");
    skipDedup.addBuiltInExcludes();
    expectVerdicts(skipDedup, {
                                  {L"C:\\System Volume Information", false, false, false, FileSet::kBuiltInExclude},
                                  {L"C:\\System Volume Information\\x", false, false, false, ""},
                              });
}

TEST(FileSet, RulesDecideEveryFolderOfADeepPath)
{
    // The rules are taken folder by folder down to the path: a prune path half way down a tree thousands of
    // folders deep decides for everything below it, and a built-in include deep inside an exclude reopens it.
    std::wstring below;
    // Appends \d0 to \d6 over and over, 2000 folders in all.
    for (int level = 0; level < 2000; ++level)
        below += L"\\d" + std::to_wstring(level % 7);
    FileSet set = backupOfC();
    set.addStartPath(L"C:\\data");
    set.addStartPath(L"D:\\x");
    // The prune path ends in d4 where the deep path below has e, so the two part at the last
    // component of the rule.
    set.addPrunePath(L"C:\\data\\d0\\d1\\d2\\d3\\d4");
    set.addBuiltInExcludes();
    set.addDedupStoreIncludes();
    const std::wstring deep = L"C:\\data\\d0\\d1\\d2\\d3\\e" + below;
    const std::wstring pruned = L"C:\\data\\d0\\d1\\d2\\d3\\d4" + below;
    const std::wstring reopened = L"C:\\System Volume Information\\Dedup\\ChunkStore" + below;
    const std::wstring excluded = L"C:\\System Volume Information\\other" + below;
    const std::wstring outside = L"C:\\other" + below;
    // The string joined in the second row is a temporary: it lives until the end of this call, so
    // its pointer stays valid while the verdicts are checked.
    expectVerdicts(set, {
                            {deep.c_str(), true, true, false, ""},
                            {(L"E:\\stage\\data\\d0\\d1\\d2\\d3\\e" + below).c_str(), true, true, false, ""},
                            {pruned.c_str(), false, false, true, FileSet::kMatchesPrunePath},
                            {reopened.c_str(), true, true, false, ""},
                            {excluded.c_str(), false, false, false, ""},
                            {outside.c_str(), false, false, true, FileSet::kNotIncludedByStartPaths},
                            // A path on no root keeps its drive: the drive alone lies above the start path, and
                            // its root separator is a component of its own.
                            {L"D:\\", false, true, true, FileSet::kNotIncludedByStartPaths},
                            {L"D:\\x\\y", true, true, false, ""},
                            {L"d:/X//y/", true, true, false, ""},
                            {L"D:\\xy", false, false, true, FileSet::kNotIncludedByStartPaths},
                        });
}

TEST(FileSet, SpecifiedFilesDecideAlone)
{
    FileSet set = backupOfC();
    // This start path would shut out C:\d, but once files are specified it has no say.
    set.addStartPath(L"C:\\elsewhere");
    set.addSpecifiedFile(L"C:\\d\\f.txt");
    // The same file in another case: the set keeps one entry for it.
    set.addSpecifiedFile(L"C:\\D\\F.TXT");
    EXPECT_EQ(set.specifiedFiles().size(), 1u);
    // The folder that holds a specified file is included, and the folders above it are just passed
    // through. Folders that lead to no specified file, such as C:\d\sub, are shut out with an
    // empty reason.
    expectVerdicts(set, {
                            {L"C:\\d", true, true, false, ""},
                            {L"C:\\", false, true, true, FileSet::kNotInFileSet},
                            {L"C:\\d\\sub", false, false, true, ""},
                            {L"C:\\e", false, false, true, ""},
                        });
    EXPECT_TRUE(set.isSpecifiedFile(L"C:\\D\\f.TXT"));
    EXPECT_FALSE(set.isSpecifiedFile(L"C:\\d\\g.txt"));
    set.markSpecifiedFileSeen(L"c:\\d\\F.txt");
    // The value stored with each key tells whether the file was seen; marking finds the entry
    // whatever the case of the path.
    EXPECT_TRUE(set.specifiedFiles().begin()->second);
}

TEST(FileSet, OnSourceComparesThePathItself)
{
    FileSet set = backupOfC();
    EXPECT_TRUE(set.isOnSource(L"C:\\"));
    EXPECT_TRUE(set.isOnSource(L"c:\\x\\y"));
    EXPECT_FALSE(set.isOnSource(L"D:\\x"));
    FileSet data;
    data.sourceRoot = canonicalPathKey(L"C:\\data");
    // C:\database begins with the text of the root C:\data but is another folder: the match has to
    // end at a separator.
    EXPECT_FALSE(data.isOnSource(L"C:\\database"));
    EXPECT_FALSE(data.isOnSource(L"C:\\"));
    // Without a source root there is nothing to compare with, and a path on any drive is accepted.
    EXPECT_TRUE(FileSet().isOnSource(L"Z:\\"));
    // A path that climbs may end anywhere: beside the source, and so beside the target too.
    for (const wchar_t* climbing : {L"C:\\data\\..\\x", L"C:\\data\\sub\\..\\..\\x", L"\\\\?\\C:\\data\\..\\x",
                                    L"C:\\data\\sub\\..\\y", L"C:\\data\\.."}) {
        // The dots are not resolved. C:\data\sub\..\y would end inside the root and is refused all
        // the same, even by a set without a source root.
        EXPECT_FALSE(data.isOnSource(climbing)) << platform::toUtf8(climbing);
        EXPECT_FALSE(FileSet().isOnSource(climbing)) << platform::toUtf8(climbing);
    }
    EXPECT_TRUE(data.isOnSource(L"C:\\data\\..x\\y..")) << "dots inside a name are a name";
}

// A small tree under C:\data with mixed case in its names, so that a key taken from the request
// can be told from one taken from the disk.
class FileSetTree : public VelmorPlatformRoot {
protected:
    void SetUp() override
    {
        VelmorPlatformRoot::SetUp();
        for (const char* folder : {"Dir", "Logs\\Nested", "Mail"})
            std::filesystem::create_directories(hostFile(folder));
        for (const char* file : {"Dir\\File.TXT", "Logs\\a.log", "Logs\\b.LOG", "Logs\\c.txt", "Logs\\Nested\\n.bin",
                                 "Mail\\E0000001.log", "Mail\\E0000000001.log", "Mail\\e0000002.LOG", "Mail\\E00.log"})
            makeFile(file, "x");
        set_.sourceRoot = canonicalPathKey(L"C:\\data");
        set_.targetRoot = canonicalPathKey(L"E:\\stage");
    }

    FileSet set_;
};

TEST_F(FileSetTree, ResolveCorrectsCaseExpandsWildcardsAndMarksOpenFiles)
{
    // Asked for in lower case and expected back as \Dir\File.TXT, the way the disk has it.
    set_.addSpecifiedFile(L"C:\\data\\dir\\file.txt");
    // Matches a.log and b.LOG whatever their case, but not c.txt.
    set_.addSpecifiedFile(L"C:\\data\\logs\\*.log");
    // Matches the folder Nested, which stands for the file in it: the result holds
    // \Logs\Nested\n.bin and not the folder.
    set_.addSpecifiedFile(L"C:\\data\\logs\\n*");
    // A wildcard in a folder that does not exist adds nothing and does not make the resolving
    // fail, unlike a plain name that is missing.
    set_.addSpecifiedFile(L"C:\\data\\absent\\*.log");
    for (const char* name : {"E0000001.log", "E0000000001.log", "e0000002.LOG", "E00.log"})
        set_.addSpecifiedFile(L"C:\\data\\mail\\" + std::wstring(name, name + std::strlen(name)));
    ASSERT_TRUE(set_.resolveSpecifiedFiles());

    std::vector<std::wstring> keys;
    for (const auto& item : set_.specifiedFiles())
        keys.push_back(item.first);
    std::vector<std::wstring> expected = {L"\\Dir\\File.TXT",       L"\\Logs\\a.log",           L"\\Logs\\b.LOG",
                                          L"\\Logs\\Nested\\n.bin", L"\\Mail\\E0000000001.log", L"\\Mail\\E0000001.log",
                                          L"\\Mail\\e0000002.LOG",  L"\\Mail\\E00.log"};
    // Both lists are sorted, so the check does not depend on the order in which the set keeps its
    // keys.
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);

    // The logs named E + 7 or 10 characters are never forced; every other specified file is.
    std::set<std::wstring> open = set_.getOpenFiles();
    EXPECT_EQ(open.count(L"\\Dir\\File.TXT"), 1u);
    // E00.log has two characters after the E, so the exception for log names does not cover it.
    // E0000001 has 7 and E0000000001 has 10, and the lower-case e0000002 is covered too.
    EXPECT_EQ(open.count(L"\\Mail\\E00.log"), 1u);
    EXPECT_EQ(open.count(L"\\Mail\\E0000001.log"), 0u);
    EXPECT_EQ(open.count(L"\\Mail\\E0000000001.log"), 0u);
    EXPECT_EQ(open.count(L"\\Mail\\e0000002.LOG"), 0u);
    EXPECT_TRUE(set_.isOpenFile(L"C:\\data\\Dir\\File.TXT"));
    // Takes a key relative to the root and not a full path.
    EXPECT_TRUE(set_.existsInSource(L"\\Dir\\File.TXT"));
    EXPECT_FALSE(set_.existsInSource(L"\\Dir\\none"));
}

TEST_F(FileSetTree, MissingSpecifiedFile)
{
    set_.addSpecifiedFile(L"C:\\data\\dir\\file.txt");
    set_.addSpecifiedFile(L"C:\\data\\dir\\gone.txt");
    // One missing file fails the whole call, and the set stays as it was: the file that does exist
    // keeps its key in the requested case, and no open files are noted.
    EXPECT_FALSE(set_.resolveSpecifiedFiles());
    EXPECT_EQ(set_.specifiedFiles().count(L"\\dir\\file.txt"), 1u);
    EXPECT_TRUE(set_.getOpenFiles().empty());

    // The same set is resolved again, which works because the failed call left both entries in
    // place. Now the missing one is dropped and the other gets its case from the disk.
    set_.allowMissingFiles = true;
    ASSERT_TRUE(set_.resolveSpecifiedFiles());
    ASSERT_EQ(set_.specifiedFiles().size(), 1u);
    EXPECT_EQ(set_.specifiedFiles().begin()->first, L"\\Dir\\File.TXT");
}

TEST_F(FileSetTree, WildcardBeforeTheLastComponentIsRefused)
{
    // The wildcard stands in a folder name. It would match Logs, which holds a.log, but it is
    // refused and not expanded.
    set_.addSpecifiedFile(L"C:\\data\\l*\\a.log");
    EXPECT_ANY_THROW(set_.resolveSpecifiedFiles());
    std::vector<std::wstring> keys;
    // False means that the folder is missing. A folder that exists without a match gives true, and
    // neither call adds a key.
    EXPECT_FALSE(set_.expandWildcard(L"\\absent\\*", keys));
    EXPECT_TRUE(set_.expandWildcard(L"\\Dir\\*.none", keys));
    EXPECT_TRUE(keys.empty());
}

} // namespace
