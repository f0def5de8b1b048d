/*
 * Exercises the in-memory listing of one folder: add() collects entries, sort() orders them, and
 * find() then looks names up without regard to ASCII case. That order of calls is a rule, because
 * a search on an unsorted loader throws unless the loader is empty. Entries live in arena blocks
 * and keep their address, so the pointers from find() can be used to mark entries as seen, and
 * firstUnseen() reports the first one left unmarked.
 */
#include "hostagents/velmor/src/directory_loader.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

platform::FindData entryData(const std::wstring& name)
{
    platform::FindData data;
    data.name = name;
    return data;
}

// Leaves the loader unsorted, so a caller has to sort it before searching.
void fill(DirectoryLoader& loader, const std::vector<std::wstring>& names)
{
    for (const std::wstring& name : names)
        loader.add(name, entryData(name));
}

std::vector<std::wstring> namesOf(const DirectoryLoader& loader)
{
    std::vector<std::wstring> names;
    for (const DirectoryLoader::Entry* entry : loader.entries())
        names.push_back(entry->name());
    return names;
}

TEST(DirectoryLoaderTest, SortsFoldingOnlyTheAsciiCapitals)
{
    struct Case {
        std::vector<std::wstring> added;
        std::vector<std::wstring> sorted;
    };
    // Folding goes to lower case, and the rows with "[" and "_" depend on it. "A" is 0x41 and "["
    // is 0x5B, so "A" would come first if it were compared as it stands; as "a", 0x61, it comes
    // second.
    const Case cases[] = {
        {{L"readme.txt", L"README"}, {L"README", L"readme.txt"}}, // a prefix sorts first
        {{L"b", L"A", L"c", L"B1"}, {L"A", L"b", L"B1", L"c"}},
        {{L"A", L"["}, {L"[", L"A"}},                     // "A" compares as "a", after "["
        {{L"_x", L"Y"}, {L"_x", L"Y"}},                   // and "Y" as "y", after "_"
        {{L"\u00e9", L"\u00c9"}, {L"\u00c9", L"\u00e9"}}, // letters beyond ASCII keep their code
        {{}, {}},
    };
    for (const Case& c : cases) {
        DirectoryLoader loader;
        fill(loader, c.added);
        loader.sort();
        EXPECT_TRUE(loader.isSorted());
        EXPECT_EQ(namesOf(loader), c.sorted);
    }
}

TEST(DirectoryLoaderTest, FindMatchesWithoutCaseAndPrefersTheExactSpelling)
{
    DirectoryLoader loader;
    // README and Readme are equal when case is ignored, so both spellings have to be found exactly
    // although they are neighbours in the sorted list.
    fill(loader, {L"readme.txt", L"README", L"zeta", L"Readme", L"\u00c9t\u00e9", L"Makefile"});
    loader.sort();
    struct Case {
        const wchar_t* wanted;
        const wchar_t* found; // null: no entry
    };
    // "readm" and "readme.txt2" show that the whole name has to match, not just a common
    // beginning.
    const Case cases[] = {
        {L"README", L"README"},
        {L"Readme", L"Readme"}, // never the other file that differs only in case
        {L"readme.txt", L"readme.txt"},
        {L"README.TXT", L"readme.txt"},
        {L"MAKEFILE", L"Makefile"},
        {L"ZETA", L"zeta"},
        {L"readm", nullptr},
        {L"readme.txt2", nullptr},
        {L"\u00e9t\u00e9", nullptr}, // no folding beyond ASCII
        {L"\u00c9T\u00e9", L"\u00c9t\u00e9"},
        {L"", nullptr},
        {L"zz", nullptr},
    };
    for (const Case& c : cases) {
        // Narrowing can garble letters beyond ASCII, but this text is just a label for failures.
        SCOPED_TRACE(std::string(c.wanted, c.wanted + std::wcslen(c.wanted)));
        DirectoryLoader::Entry* entry = loader.find(c.wanted);
        if (!c.found) {
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name(), c.found);
    }
    // Without an exact spelling, one of the names that differ only in case.
    DirectoryLoader::Entry* folded = loader.find(L"rEADME");
    ASSERT_NE(folded, nullptr);
    EXPECT_TRUE(namesEqualIgnoringCase(folded->name(), L"readme"));

    // With just the capitalised name in the folder, a source "Readme" finds README.
    DirectoryLoader single;
    fill(single, {L"readme.txt", L"README"});
    single.sort();
    ASSERT_NE(single.find(L"Readme"), nullptr);
    EXPECT_STREQ(single.find(L"Readme")->name(), L"README");
}

TEST(DirectoryLoaderTest, FindOnAnUnsortedLoaderThrowsUnlessItIsEmpty)
{
    // An empty loader answers every search at once, from every entry task of its folder, and only ever reads.
    DirectoryLoader empty;
    std::vector<std::thread> searches;
    for (int i = 0; i < 4; ++i)
        searches.emplace_back([&empty] { EXPECT_EQ(empty.find(L"anything"), nullptr); });
    // The threads hold a reference to the loader, so they have to finish before it is checked and
    // goes out of scope.
    for (std::thread& search : searches)
        search.join();
    EXPECT_FALSE(empty.isSorted()) << "a search marks nothing";

    DirectoryLoader loader;
    fill(loader, {L"b", L"a"});
    platform::setLastError(0);
    try {
        loader.find(L"a");
        FAIL() << "an unsorted loader was searched";
    } catch (const VL_ExcT<1>& e) {
        // The message goes on after the colon, so just its beginning is compared.
        EXPECT_EQ(e.getMessage().rfind("Cannot find() on an unsorted DirectoryLoader failed: ", 0), 0u)
            << e.getMessage();
        // The reported file and line are fixed expectations: a change to either in the exception
        // fails here.
        EXPECT_STREQ(e.getFile(), "src\\DirectoryLoader");
        EXPECT_EQ(e.getLine(), 90);
    }
    // The failed search must not sort the loader as a side effect.
    EXPECT_FALSE(loader.isSorted());
}

TEST(DirectoryLoaderTest, KeepsTheListingFieldsAndTracksUnseenEntries)
{
    DirectoryLoader loader;
    platform::FindData data = entryData(L"big.vhdx");
    data.attributes = 0x420;
    // Wider than 32 bits, so that both halves are used: 0x12 goes to the high part and 0x3456789a
    // to the low part, and size() joins them again.
    data.size = 0x123456789aull;
    data.creationTime = 0x01d0000000000001ull;
    data.lastAccessTime = 0x01d0000000000002ull;
    data.lastWriteTime = 0x01d0000000000003ull;
    data.reparseTag = 0xA000000C;
    data.alternateName = L"BIG~1.VHD";
    loader.add(data.name, data);
    loader.add(L"plain", entryData(L"plain"));
    // The result is an index into the current order, and it works before sorting too.
    EXPECT_EQ(loader.firstUnseen(), 0);
    loader.sort();

    const DirectoryLoader::Entry* big = loader.find(L"BIG.VHDX");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->sizeHigh, 0x12u);
    EXPECT_EQ(big->sizeLow, 0x3456789au);
    EXPECT_EQ(big->size(), data.size);
    EXPECT_EQ(fileTimeValue(big->creationTime), data.creationTime);
    EXPECT_EQ(fileTimeValue(big->lastAccessTime), data.lastAccessTime);
    EXPECT_EQ(fileTimeValue(big->lastWriteTime), data.lastWriteTime);
    EXPECT_EQ(big->attributes, 0x420u);
    EXPECT_EQ(big->reparseTag, 0xA000000Cu);
    EXPECT_STREQ(big->shortName, L"BIG~1.VHD");
    EXPECT_STREQ(big->scanEntry().shortName, L"BIG~1.VHD");

    DirectoryLoader::Entry* plain = loader.find(L"plain");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(plain->shortName, nullptr);
    // The entry itself can be read without a null check, whereas scanEntry() turns the empty short
    // name into a null pointer.
    EXPECT_STREQ(plain->shortName, L""); // empty, not missing
    EXPECT_EQ(plain->scanEntry().shortName, nullptr);

    plain->seen = true;
    EXPECT_EQ(loader.firstUnseen(), 0); // big.vhdx sorts first and is still unseen
    loader.find(L"big.vhdx")->seen = true;
    // -1 means that nothing is left unseen, which also holds for a loader without entries.
    EXPECT_EQ(loader.firstUnseen(), -1);
    EXPECT_EQ(DirectoryLoader().firstUnseen(), -1);
}

TEST(DirectoryLoaderTest, AHundredThousandEntriesTakeArenaBlocksNotAnAllocationEach)
{
    constexpr int kEntries = 100000;
    DirectoryLoader loader;
    platform::FindData data;
    data.alternateName = L"SHORT~1";
    size_t bytes = 0;
    std::vector<const DirectoryLoader::Entry*> added;
    for (int i = 0; i < kEntries; ++i) {
        std::wstring name = L"file-" + std::to_wstring(i) + L".dat";
        data.size = static_cast<uint64_t>(i);
        loader.add(name, data);
        // Before sorting, the last element is the one just added.
        added.push_back(loader.entries().back());
        // An upper estimate for one entry: the structure, the name with its terminator, 8
        // characters for "SHORT~1" with its terminator, and the most that alignment can cost.
        bytes +=
            sizeof(DirectoryLoader::Entry) + (name.size() + 1 + 8) * sizeof(wchar_t) + alignof(DirectoryLoader::Entry);
    }
    // Every block but the last is nearly full.
    EXPECT_LE(loader.arenaBlockCount(), bytes / DirectoryLoader::kArenaBlockSize + 1);
    loader.sort();
    for (int i : {0, 1, 4242, 99999}) {
        const DirectoryLoader::Entry* entry = loader.find(L"FILE-" + std::to_wstring(i) + L".DAT");
        ASSERT_NE(entry, nullptr) << i;
        // Neither later additions nor sorting may move an entry, because callers hold pointers to
        // them. Sorting by name also changes positions, so the number in the name does not give
        // the index.
        EXPECT_EQ(entry, added[i]) << "entries moved";
        EXPECT_EQ(entry->size(), static_cast<uint64_t>(i));
    }
}

} // namespace
