/*
 * Checks how environment variables are read and how %NAME% references in wide text are expanded.
 * The tests change the process's real environment, so each one sets or unsets the names it relies
 * on first and tidies up afterwards. SystemDrive and SystemRoot have defaults that apply while
 * they are unset.
 */
#include "hostagents/platform/environment.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {
namespace {

TEST(Environment, SetEmptyAndUnsetAreToldApart)
{
    setenv("ZUR_ENVIRONMENT_TEST", "value", 1);
    EXPECT_EQ(environmentVariable("ZUR_ENVIRONMENT_TEST"), std::optional<std::string>("value"));
    // An empty value is still a value: the result holds an empty string, where an unset name gives
    // nullopt.
    setenv("ZUR_ENVIRONMENT_TEST", "", 1);
    EXPECT_EQ(environmentVariable("ZUR_ENVIRONMENT_TEST"), std::optional<std::string>(""));
    unsetenv("ZUR_ENVIRONMENT_TEST");
    EXPECT_EQ(environmentVariable("ZUR_ENVIRONMENT_TEST"), std::nullopt);
}

} // namespace
} // namespace platform

namespace platform {
namespace {

TEST(Environment, ExpansionReplacesSetVariablesAndKeepsTheRest)
{
    setenv("ZUR_EXPAND_DATA", "D:\\data", 1);
    unsetenv("ZUR_EXPAND_UNSET");
    // Unset so that the last row shows the default, C:\Windows, whatever the machine running the
    // test has.
    unsetenv("SystemRoot");
    // In the third row the unset name keeps its opening percent sign and text, and its closing
    // sign is then free to open the next reference. So ZUR_EXPAND_DATA is still replaced, right
    // behind the kept text. A lone percent sign stays as it is.
    struct Case {
        const wchar_t* source;
        const wchar_t* expanded;
    } cases[] = {
        {L"%ZUR_EXPAND_DATA%\\db", L"D:\\data\\db"},
        {L"%ZUR_EXPAND_UNSET%\\db", L"%ZUR_EXPAND_UNSET%\\db"},
        {L"%ZUR_EXPAND_UNSET%ZUR_EXPAND_DATA%", L"%ZUR_EXPAND_UNSETD:\\data"},
        {L"100% sure", L"100% sure"},
        {L"%SystemRoot%\\system32", L"C:\\Windows\\system32"},
    };
    for (const Case& c : cases) {
        std::wstring expanded;
        ASSERT_TRUE(expandEnvironmentStrings(c.source, 260, expanded)) << toUtf8(c.source);
        EXPECT_EQ(expanded, c.expanded) << toUtf8(c.source);
    }
    std::wstring untouched = L"kept";
    EXPECT_TRUE(expandEnvironmentStrings(L"%ZUR_EXPAND_DATA%\\db", 11, untouched)); // ten characters and the NUL
    untouched = L"kept";
    EXPECT_FALSE(expandEnvironmentStrings(L"%ZUR_EXPAND_DATA%\\db", 10, untouched));
    EXPECT_EQ(getLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(untouched, L"kept");
    unsetenv("ZUR_EXPAND_DATA");
}

} // namespace
} // namespace platform

namespace platform {
namespace {

TEST(Environment, SystemDriveIsCUnlessSet)
{
    const char* saved = std::getenv("SystemDrive");
    // Copied because the text getenv points to may not outlast the changes below. Afterwards the
    // pointer only tells whether there was a value to restore.
    const std::string savedValue = saved ? saved : "";
    unsetenv("SystemDrive");
    EXPECT_EQ(environmentVariable("SystemDrive"), std::optional<std::string>("C:"));
    setenv("SystemDrive", "D:", 1);
    EXPECT_EQ(environmentVariable("SystemDrive"), std::optional<std::string>("D:"));
    if (saved)
        setenv("SystemDrive", savedValue.c_str(), 1);
    else
        unsetenv("SystemDrive");
}

} // namespace
} // namespace platform
