/*
 * Lists folders through DirectoryEnumerator, where next() moves to an entry and data() gives its
 * fields until the following call. A false result has two meanings, and the last error separates
 * them: zero for a finished or missing folder, a code for a listing that could not start. A
 * failure after the listing has begun is thrown instead.
 */
#include "hostagents/velmor/src/directory_enumerator.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/src/directory_loader.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

namespace {

class DirectoryEnumeratorTest : public VelmorPlatformRoot {};

TEST_F(DirectoryEnumeratorTest, ListsEveryEntryButTheDotsThenEndsWithoutError)
{
    // Two names that differ only in case are separate files here, and both have to be listed.
    makeFile("README", "capitals");
    makeFile("Readme", "mixed");
    makeFile("readme.txt", "text");
    std::filesystem::create_directories(hostFile("sub"));

    std::atomic<uint64_t> calls{0}, micros{0};
    OpTimer timer(&calls, &micros);
    DirectoryEnumerator enumerator(L"C:\\data");
    DirectoryLoader loader;
    std::set<std::wstring> names;
    while (enumerator.next(timer)) {
        names.insert(enumerator.data().name);
        loader.add(enumerator.data().name, enumerator.data());
    }
    EXPECT_EQ(platform::getLastError(), 0u);
    EXPECT_EQ(names, (std::set<std::wstring>{L"README", L"Readme", L"readme.txt", L"sub"}));
    EXPECT_GE(calls.load(), 5u); // the opening call and one per entry after it

    // The lookups below need a sorted loader. They run after the listing has moved past each
    // entry, so the loader must have kept its own copy of the fields.
    loader.sort();
    ASSERT_NE(loader.find(L"Readme"), nullptr);
    EXPECT_STREQ(loader.find(L"Readme")->name(), L"Readme");
    // 0x10 is the Win32 directory attribute.
    EXPECT_EQ(loader.find(L"sub")->attributes & 0x10u, 0x10u);
    EXPECT_EQ(loader.find(L"readme.txt")->size(), 4u);
}

TEST_F(DirectoryEnumeratorTest, MissingFoldersListAsEmptyAndTooLongOnesFail)
{
    const struct {
        std::wstring folder;
        uint32_t error;
    } cases[] = {
        {L"C:\\data\\missing", 0},
        {L"C:\\data\\missing\\deeper", 0},
        // Nothing can be said of what a path too long to reach holds: it is not taken for an empty folder.
        {L"C:\\data\\" + std::wstring(300, L'x'), 206},
    };
    for (const auto& c : cases) {
        DirectoryEnumerator enumerator(c.folder);
        OpTimer timer;
        // A leftover error shows whether next() really sets the value, since a call that left it
        // alone would still give 5.
        platform::setLastError(5);
        EXPECT_FALSE(enumerator.next(timer));
        EXPECT_EQ(platform::getLastError(), c.error);
    }
}

TEST_F(DirectoryEnumeratorTest, FailuresToStartAreLeftInTheLastErrorAndLaterOnesThrow)
{
    makeFile("one", "1");
    makeFile("two", "2");
    OpTimer timer;
    platform::setFault("FindFirstFileExW", 5);
    // The constructor does not report the refusal; it appears at the first next().
    DirectoryEnumerator refused(L"C:\\data");
    EXPECT_FALSE(refused.next(timer));
    EXPECT_EQ(platform::getLastError(), 5u);
    platform::clearFaults();

    platform::setFault("FindNextFileW", 5, 1);
    DirectoryEnumerator broken(L"C:\\data");
    // By now a caller may have used some entries, and a plain false could pass for the end of the
    // folder, so the failure has to be an exception.
    try {
        while (broken.next(timer)) {}
        FAIL() << "the listing failure was lost";
    } catch (const VL_Exc& e) {
        EXPECT_EQ(e.getApiName(), "FindNextFile");
        EXPECT_EQ(e.getErrorCode(), 5);
    }
}

} // namespace
