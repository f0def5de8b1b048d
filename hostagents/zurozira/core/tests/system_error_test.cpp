/*
 * Checks how SystemError turns an error number into a code and a readable message. The tests set
 * the last error, a fault or a replacement system text through the platform helpers, build a
 * record and read it back. Negative numbers are first turned into their Win32 code where one
 * exists; the message is the system's text, stripped at its end, plus a name or number in
 * brackets. Faults, replacement texts and the cached converter outlive a record, so the fixture
 * resets them before and after a test.
 */
#include "hostagents/zurozira/core/system_error.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tables hold codes as unsigned because a literal such as 0xC0000022 does not fit a signed
// 32-bit integer. The cast keeps the bits and gives -1073741790.
int32_t hr(uint32_t value) { return static_cast<int32_t>(value); }

class SystemErrorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::clearFaults();
        platform::clearSystemMessageOverrides();
        // A converter kept from an earlier test would hide the lookup faults that the
        // missing-converter test sets, since no new lookup would run.
        SystemError::resetConverterCacheForTesting();
    }
    void TearDown() override
    {
        platform::clearFaults();
        platform::clearSystemMessageOverrides();
        SystemError::resetConverterCacheForTesting();
    }
};

// Each row goes through conversion, text lookup, stripping and suffix. For 0xC0000034 the code
// becomes 2, the text for 2 loses its final full stop, and the name of 2 goes into the brackets.
TEST_F(SystemErrorTest, MessageIsSystemTextThenNameOrHexInBrackets)
{
    struct Case {
        uint32_t code;
        const char* expected;
    };
    const Case cases[] = {
        {0, "The operation completed successfully [ERROR_SUCCESS]"},
        {2, "The system cannot find the file specified [ERROR_FILE_NOT_FOUND]"},
        {87, "The parameter is incorrect [ERROR_INVALID_PARAMETER]"},
        // Inserts are never expanded.
        {193, "%1 is not a valid Win32 application [ERROR_BAD_EXE_FORMAT]"},
        // Codes outside the name table show their decimal number.
        {258, "The wait operation timed out [258]"},
        {1700, "The string binding is invalid [1700]"},
        {15841, "This API is not available in the current context [ERROR_API_UNAVAILABLE]"},
        {15842, "Unknown error code [15842]"},
        {10054, "An existing connection was forcibly closed by the remote host [WSAECONNRESET]"},
        // Only the end of the text is stripped; an inner full stop and line break stay.
        {1005, "The volume does not contain a recognized file system.\r\nPlease make sure that all required file "
               "system drivers are loaded and that the volume is not corrupted [ERROR_UNRECOGNIZED_VOLUME]"},
        // A COM result without a Win32 equivalent keeps its value, in lower-case hexadecimal.
        {0x80004005, "Unspecified error [0x80004005]"},
        {0x8000FFFF, "Catastrophic failure [0x8000ffff]"},
        {0xC0DE0001, "Unknown error code [0xc0de0001]"},
        // NT statuses and Win32-carrying results become their Win32 code first.
        {0xC0000022, "Access is denied [ERROR_ACCESS_DENIED]"},
        {0xC0000034, "The system cannot find the file specified [ERROR_FILE_NOT_FOUND]"},
        {0x80070057, "The parameter is incorrect [ERROR_INVALID_PARAMETER]"},
        {4294967295u, "Unknown error code [0xffffffff]"},
    };
    for (const Case& c : cases) {
        SystemError error(hr(c.code));
        EXPECT_EQ(error.message(), c.expected) << c.code;
        EXPECT_STREQ(error.text(), c.expected) << c.code;
    }
}

TEST_F(SystemErrorTest, NormalisesNtStatusesAndWin32Results)
{
    struct Case {
        uint32_t in;
        uint32_t out;
    };
    // Zero and positive values pass unchanged. A result of the form 0x8007xxxx gives its low half,
    // so 0x800704C7 becomes 0x04C7, which is 1223.
    const Case cases[] = {
        {0, 0},
        {5, 5},
        {0x7FFFFFFF, 0x7FFFFFFF},
        {0xC0000022, 5},   // STATUS_ACCESS_DENIED
        {0xC0000034, 2},   // STATUS_OBJECT_NAME_NOT_FOUND
        {0xC000000D, 87},  // STATUS_INVALID_PARAMETER
        {0xC0000043, 32},  // STATUS_SHARING_VIOLATION
        {0x80000005, 234}, // STATUS_BUFFER_OVERFLOW
        {0x80070005, 5},   // a COM result carrying a Win32 code
        {0x800704C7, 1223},
        {0x80004005, 0x80004005}, // no Win32 equivalent: unchanged
        {0xC0DE0001, 0xC0DE0001},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SystemError::normalizeErrorCode(hr(c.in)), hr(c.out)) << std::hex << c.in;
        EXPECT_EQ(SystemError(hr(c.in)).code(), hr(c.out)) << std::hex << c.in;
    }
}

TEST_F(SystemErrorTest, CaptureWritesTheNormalisedCodeBackAsLastError)
{
    // A record built without an argument reads the last error, converts it to 2 and stores 2 back,
    // so later readers see the same number as code() gives.
    platform::setLastError(0xC0000034);
    SystemError error;
    EXPECT_EQ(error.code(), 2);
    EXPECT_EQ(platform::getLastError(), 2u);

    platform::setLastError(0x80004005);
    SystemError unmapped;
    EXPECT_EQ(unmapped.code(), hr(0x80004005));
    EXPECT_EQ(platform::getLastError(), 0x80004005u);
}

TEST_F(SystemErrorTest, ExplicitCodeLeavesLastErrorAlone)
{
    platform::setLastError(1234);
    SystemError error(hr(0xC0000022));
    EXPECT_EQ(error.code(), 5);
    // Asking for the message makes the text lookup run, so the check below covers that call too.
    EXPECT_FALSE(error.message().empty());
    EXPECT_EQ(platform::getLastError(), 1234u);
}

TEST_F(SystemErrorTest, MissingConverterKeepsNegativeCodesAndIsRetriedLater)
{
    platform::setFault("GetModuleHandleW", 126);
    // 77 is a marker that neither the failed converter lookup nor building the message may
    // replace.
    platform::setLastError(77);
    EXPECT_EQ(SystemError::normalizeErrorCode(hr(0xC0000022)), hr(0xC0000022));
    EXPECT_EQ(SystemError(hr(0xC0000022)).message(), "Unknown error code [0xc0000022]");
    EXPECT_EQ(platform::getLastError(), 77u);

    platform::clearFaults();
    // Finding the converter takes two steps, and a failure of the second must end like one of the
    // first.
    platform::setFault("GetProcAddress", 127);
    EXPECT_EQ(SystemError::normalizeErrorCode(hr(0xC0000022)), hr(0xC0000022));

    platform::clearFaults();
    // The cache is not reset in between, so this holds only if a failed lookup is not remembered.
    EXPECT_EQ(SystemError::normalizeErrorCode(hr(0xC0000022)), 5);
}

TEST_F(SystemErrorTest, FailedMessageLookupGivesUnknownTextAndKeepsLastError)
{
    platform::setFault("FormatMessageA", 1815);
    platform::setLastError(42);
    // Only the system's text is lost; the name in brackets does not depend on the failed call.
    EXPECT_EQ(SystemError(5).message(), "Unknown error code [ERROR_ACCESS_DENIED]");
    EXPECT_EQ(SystemError(hr(0x80004005)).message(), "Unknown error code [0x80004005]");
    EXPECT_EQ(platform::getLastError(), 42u);
}

TEST_F(SystemErrorTest, TextMadeOnlyOfStopsAndBlanksBecomesUnknown)
{
    // Stripping from the end leaves nothing of this text, and an empty text is treated like a
    // failed lookup.
    platform::overrideSystemMessage(5, " . .\t.");
    EXPECT_EQ(SystemError(5).message(), "Unknown error code [ERROR_ACCESS_DENIED]");
}

TEST_F(SystemErrorTest, MessageIsBuiltOnceAndKept)
{
    SystemError error(5);
    const std::string& first = error.message();
    // A second build would now give the unknown text, so the right text below shows that the
    // stored string is used.
    platform::setFault("FormatMessageA", 317);
    const std::string& second = error.message();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second, "Access is denied [ERROR_ACCESS_DENIED]");
}

TEST_F(SystemErrorTest, WholeTextNeverExceeds1023Characters)
{
    struct Case {
        uint32_t code;
        size_t textLength;
        std::string expectedTail;
    };
    // The lengths add up to 1015 + 8, 1019 + 4 and 1001 + 22, each exactly 1023.
    const Case cases[] = {
        // The suffix is cut short when the system's text leaves too little room.
        {5, 1015, " [ERROR_"},
        {0x80004005, 1019, " [0x"},
        // Text that fits exactly keeps its whole suffix.
        {5, 1001, " [ERROR_ACCESS_DENIED]"},
    };
    for (const Case& c : cases) {
        // The added full stop is stripped before the suffix is joined, so it takes no room in the
        // limit.
        platform::overrideSystemMessage(c.code, std::string(c.textLength, 'x') + ".");
        std::string text = SystemError(hr(c.code)).message();
        EXPECT_LE(text.size(), 1023u) << c.code;
        EXPECT_EQ(text.substr(0, c.textLength), std::string(c.textLength, 'x'));
        EXPECT_EQ(text.substr(c.textLength), c.expectedTail) << c.code;
    }
}

TEST_F(SystemErrorTest, IsNotFoundForFileAndPathOnly)
{
    struct Case {
        uint32_t code;
        bool notFound;
    };
    // The test is made on the converted code: 0xC0000034 and 0x80070002 both become 2 and count as
    // not found.
    const Case cases[] = {{2, true},  {3, true},  {0xC0000034, true}, {0xC000003A, true},
                          {0, false}, {5, false}, {1168, false},      {0x80070002, true}};
    for (const Case& c : cases)
        EXPECT_EQ(SystemError(hr(c.code)).isNotFound(), c.notFound) << std::hex << c.code;
}

TEST_F(SystemErrorTest, FormatsAsItsMessage)
{
    SystemError error(2);
    EXPECT_EQ(formatString("open failed: %s", error),
              "open failed: The system cannot find the file specified [ERROR_FILE_NOT_FOUND]");
    // Whatever the conversion asks for, the record prints as text.
    EXPECT_EQ(formatString("%d", SystemError(hr(0x80004005))), "Unspecified error [0x80004005]");
}

} // namespace
