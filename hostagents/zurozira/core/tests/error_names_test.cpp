/*
 * Checks the tables that give error codes their names, and the functions that turn a code into
 * text. The expected codes are kept here as short range lists, which codesOf expands into sets to
 * hold against the tables. The Win32 table is compared with its list in both directions, and each
 * COM table must stay within the codes of its family. Sample codes then go through the functions,
 * including codes without a name: windowsErrorName answers those with the decimal number, the COM
 * functions with a whole message line.
 */
#include "hostagents/zurozira/core/error_names.h"

#include "hostagents/platform/faults.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// Lets the rows use plain hexadecimal codes: 0x80042301 is too large for a positive int32_t, and
// the cast keeps its 32 bits as the negative number that the name functions take.
int32_t hr(uint32_t value) { return static_cast<int32_t>(value); }

// "a-b, c, ..." with an optional high word: every code the list covers.
std::set<uint32_t> codesOf(const std::string& list, uint32_t high = 0)
{
    std::set<uint32_t> codes;
    std::stringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) {
        size_t dash = part.find('-');
        // The high word also picks the base: without one the parts are decimal, with one they are
        // hexadecimal low words. "2309-230B" with 0x0004 gives 0x00042309, 0x0004230A and
        // 0x0004230B.
        int base = high ? 16 : 10;
        // stoul skips the blank after a comma, so the lists may be written with spaces. A part
        // without a dash is a range of one code.
        uint32_t first = std::stoul(part.substr(0, dash), nullptr, base);
        uint32_t last = dash == std::string::npos ? first : std::stoul(part.substr(dash + 1), nullptr, base);
        // With a high word, both ends must fit in 16 bits, or the OR would alter the high word. An
        // end of 0xFFFFFFFF would keep the loop from ending.
        for (uint32_t c = first; c <= last; ++c)
            codes.insert((high << 16) | c);
    }
    return codes;
}

// Kept apart from the table on purpose: a name added to or taken from the table needs the same
// change here and in the count 2472. The pieces are joined into one string, so each must keep its
// closing comma; without it, 205-210 and 212 would run together as 205-210212.
const char kWin32Ranges[] =
    "0-34, 36, 38-39, 50-72, 80, 82-89, 100-114, 117-162, 164, 167, 170-171, 173-174, 180, 182-183, 186-203, 205-210, "
    "212, 214-218, 220-226, 229-234, 240, 254-255, 259, 266-267, 275-278, 282, 288, 298-324, 326-347, 350-353, "
    "400-403, 483, 487, 500, 534-561, 563-644, 646-657, 665, 668-813, 994-999, 1001-1022, 1051-1084, 1100-1132, "
    "1140-1142, 1150-1173, 1175-1181, 1190-1191, 1200-1265, 1271, 1273-1338, 1340-1471, 1500-1505, 1550-1552, "
    "1601-1656, 1784-1790, 1792-1805, 1807-1816, 1901-1909, 1919-1921, 1930-1938, 2000-2005, 2010-2023, 2108-2109, "
    "2202, 2250, 2401-2402, 2404, 3000-3022, 3050, 3950, 4000-4006, 4100, 4200-4214, 4250-4253, 4300-4341, "
    "4350-4352, 4390-4394, 4400-4404, 4420-4426, 4440-4443, 4500, 4550-4553, 4560-4561, 5001-5054, 5056-5090, "
    "5890-5988, 6000-6022, 6118, 6600-6648, 6700-6731, 6800-6803, 6805-6812, 6814-6855, 7001-7017, 7022-7025, 7035, "
    "7037-7038, 7040-7042, 7044-7045, 7049-7070, 8200-8222, 8224-8263, 8301-8318, 8320-8650, 10004, 10009, "
    "10013-10014, 10022, 10024, 10035-10071, 10101-10106, 10112, 13000-13023, 13800-13918, 13925-13932, "
    "14000-14110, 15000-15005, 15007-15038, 15080-15085, 15100-15108, 15110-15122, 15126-15127, 15135-15147, "
    "15200-15207, 15250, 15299-15301, 15321-15327, 15400-15405, 15501, 15600-15633, 15800-15818, 15841";
// The part of the list above whose names must begin with WSAE; the other codes must have an ERROR_
// name.
const char kWsaeRanges[] = "10004, 10009, 10013-10014, 10022, 10024, 10035-10071, 10101-10106, 10112";

// Strictly rising neighbours prove order and uniqueness at once, since an equal pair fails too. A
// table with no entry or a single one passes.
void expectSortedAndUnique(std::span<const ErrorNameEntry> table, const char* what)
{
    for (size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1].code, table[i].code) << what << " at " << i;
}

TEST(WindowsErrorName, TableNamesExactlyTheListedCodes)
{
    std::set<uint32_t> listed = codesOf(kWin32Ranges);
    std::set<uint32_t> wsae = codesOf(kWsaeRanges);
    auto table = windowsErrorNameEntries();
    expectSortedAndUnique(table, "win32");
    // Equal counts, no repeated code in the table and each of its codes found in the list together
    // mean that both hold the same codes.
    EXPECT_EQ(table.size(), 2472u);
    EXPECT_EQ(listed.size(), 2472u);
    std::set<std::string> names;
    for (const ErrorNameEntry& e : table) {
        EXPECT_TRUE(listed.count(e.code)) << e.code;
        std::string name = e.name;
        // rfind with position 0 can match only at the start of the name, so it works as a test for
        // the prefix.
        if (wsae.count(e.code))
            EXPECT_EQ(name.rfind("WSAE", 0), 0u) << e.code;
        else
            EXPECT_EQ(name.rfind("ERROR_", 0), 0u) << e.code;
        EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;
    }
    // Goes past 65535 to catch a lookup that cuts codes to 16 bits: 65538 would then be found as
    // 2. The ASSERT stops at the first mismatch, where an EXPECT could print thousands.
    for (uint32_t code = 0; code < 70000; ++code) {
        bool named = findErrorName(table, code) != nullptr;
        ASSERT_EQ(named, listed.count(code) == 1) << code;
    }
}

TEST(WindowsErrorName, NamesOrDecimalText)
{
    struct Case {
        // Unsigned like the codes themselves: the last row must come out as 4294967295 and not as
        // -1.
        uint32_t code;
        const char* expected;
    };
    const Case cases[] = {
        {0, "ERROR_SUCCESS"},
        {2, "ERROR_FILE_NOT_FOUND"},
        {5, "ERROR_ACCESS_DENIED"},
        {87, "ERROR_INVALID_PARAMETER"},
        {183, "ERROR_ALREADY_EXISTS"},
        {317, "ERROR_MR_MID_NOT_FOUND"},
        {1168, "ERROR_NOT_FOUND"},
        {1223, "ERROR_CANCELLED"},
        {5023, "ERROR_INVALID_STATE"},
        {8650, "ERROR_DS_VALUE_KEY_NOT_UNIQUE"},
        {10035, "WSAEWOULDBLOCK"},
        {10054, "WSAECONNRESET"},
        {10061, "WSAECONNREFUSED"},
        {15841, "ERROR_API_UNAVAILABLE"},
        // Not in the table: WAIT_TIMEOUT, an RPC code, a WSA name without the E, gaps and the ends.
        {258, "258"},
        {1700, "1700"},
        {10091, "10091"},
        {35, "35"},
        {15842, "15842"},
        {4294967295u, "4294967295"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(windowsErrorName(c.code), c.expected) << c.code;
}

TEST(ComErrorNames, TablesAreSortedAndCoverOnlyTheirFamilies)
{
    expectSortedAndUnique(vssErrorNameEntries(), "vss");
    expectSortedAndUnique(vdsErrorNameEntries(), "vds");
    expectSortedAndUnique(iscsiErrorNameEntries(), "iscsi");
    expectSortedAndUnique(wbemErrorNameEntries(), "wbem");
    EXPECT_EQ(vssErrorNameEntries().size(), 91u);
    EXPECT_EQ(iscsiErrorNameEntries().size(), 115u);
    EXPECT_EQ(wbemErrorNameEntries().size(), 191u);

    // General COM codes that the VSS, VDS and iSCSI families share. The WBEM family leaves them
    // out, which is why 0x80004005 is E_FAIL for VSS but a message line for WBEM in the next test.
    std::set<uint32_t> common = {0x80004001, 0x80004002, 0x80004003, 0x80004004, 0x80004005,
                                 0x8000FFFF, 0x80070005, 0x80070006, 0x8007000E, 0x80070057};
    struct Family {
        const char* what;
        std::span<const ErrorNameEntry> table;
        std::set<uint32_t> codes;
    };
    // Builds the union, so a code given twice counts once. The same low word under two high words
    // stays two codes: 2321 is in VSS both as 0x00042321 and as 0x80042321.
    auto join = [](std::initializer_list<std::set<uint32_t>> sets) {
        std::set<uint32_t> all;
        for (const auto& s : sets)
            all.insert(s.begin(), s.end());
        return all;
    };
    const Family families[] = {
        {"vss", vssErrorNameEntries(),
         join({common, codesOf("2309-230B, 2321", 0x0004),
               codesOf("2301-2304, 2306-2308, 230C-231B, 231D-232F, 2336, 23F0-240A, 2411-2417", 0x8004)})},
        {"vds", vdsErrorNameEntries(),
         join({common,
               {0},
               codesOf("241A, 2421, 2434, 2436, 2443, 244D, 245A-245B, 2465, 2467, 2508, 250A, 250E, 2517-2518, "
                       "2577-2578, 257A, 2581-2583, 258B, 258E, 2700, 2702, 2714-2715, 2800-2802, 2808-2809, 4244",
                       0x0004),
               codesOf("2400-2419, 241B-2420, 2422-2433, 2436-2442, 2444-2448, 244A-244C, 244E-245A, 245C-2464, "
                       "2466, 2468-2469, 2500-2505, 2507, 2509, 250B-250D, 250F-2516, 2519-252A, 252C-254B, "
                       "254D-2551, 2553-2576, 2579, 257B-2580, 2584-258D, 258F-2593, 2595-259A, 2701, 2703, "
                       "2705-2713, 2803-2807, 280A-2823, 2900-2938, 2A00-2A09",
                       0x8004)})},
        {"iscsi", iscsiErrorNameEntries(),
         join({common,
               {0},
               codesOf("002E, 003B, 0048", 0xAFFF),
               codesOf("0001-002D, 002F-003A, 003C-0047, 0049-0068", 0xEFFF)})},
        {"wbem", wbemErrorNameEntries(),
         join({{0, 1},
               codesOf("0001-0009, 0010, 0017", 0x0004),
               codesOf("1001-1049, 1050-105D, 105F-107A, 1080-108A, 2001-2003, 4001-4031", 0x8004)})},
    };
    // Together with the sizes this proves more than membership: 91 different VSS codes, all inside
    // a family of 91, must be the whole family. The same holds for iSCSI with 115 and WBEM with
    // 191.
    for (const Family& f : families) {
        for (const ErrorNameEntry& e : f.table)
            EXPECT_TRUE(f.codes.count(e.code)) << f.what << " names 0x" << std::hex << e.code;
    }
    // Counts of the complete tables match their families exactly.
    EXPECT_EQ(families[0].codes.size(), 91u);
    // These counts guard the lists themselves, as a mistyped range would otherwise just widen or
    // narrow what the loop above accepts.
    EXPECT_EQ(families[1].codes.size(), 393u);
    EXPECT_EQ(families[2].codes.size(), 115u);
    EXPECT_EQ(families[3].codes.size(), 191u);
}

TEST(ComErrorNames, NamesOrWholeMessageLine)
{
    using Fn = std::string (*)(int32_t);
    // The function is part of the row because the same code can have different answers: 0 is S_OK
    // for VDS and iSCSI, WBEM_NO_ERROR for WBEM and a message line for VSS. Edges count as well:
    // 0xEFFF0068 is the last iSCSI name, so 0xEFFF0069 is unknown, and 0x8004231C falls in a gap
    // of the VSS ranges.
    struct Case {
        Fn fn;
        uint32_t code;
        const char* expected;
    };
    const Case cases[] = {
        // Code 0: only VSS lacks a name for it, so it gives the success message line.
        {vssErrorName, 0, "The operation completed successfully [ERROR_SUCCESS]"},
        {vdsErrorName, 0, "S_OK"},
        {iscsiErrorName, 0, "S_OK"},
        {wbemErrorName, 0, "WBEM_NO_ERROR"},
        {wbemErrorName, 1, "WBEM_S_FALSE"},
        {vssErrorName, 0x80042301, "VSS_E_BAD_STATE"},
        {vssErrorName, 0x80042308, "VSS_E_OBJECT_NOT_FOUND"},
        {vssErrorName, 0x0004230A, "VSS_S_ASYNC_FINISHED"},
        {vssErrorName, 0x00042321, "VSS_S_SOME_SNAPSHOTS_NOT_IMPORTED"},
        {vssErrorName, 0x80042321, "VSS_E_SOME_SNAPSHOTS_NOT_IMPORTED"},
        {vssErrorName, 0x80042417, "VSS_E_FSS_TIMEOUT"},
        {vssErrorName, 0x80004005, "E_FAIL"},
        {vssErrorName, 0x80070057, "E_INVALIDARG"},
        {vdsErrorName, 0x80042405, "VDS_E_OBJECT_NOT_FOUND"},
        {vdsErrorName, 0x0004244D, "VDS_S_IN_PROGRESS"},
        // The header names this failure-bit value as a success code.
        {vdsErrorName, 0x80042469, "VDS_S_GPT_BOOT_MIRRORED_TO_MBR"},
        {vdsErrorName, 0x8007000E, "E_OUTOFMEMORY"},
        {iscsiErrorName, 0xEFFF0009, "ISDSC_AUTHENTICATION_FAILURE"},
        {iscsiErrorName, 0xEFFF0068, "ISDSC_INVALID_HOST"},
        {iscsiErrorName, 0xAFFF003B, "ISDSC_OPERATION_REQUIRES_REBOOT"},
        {wbemErrorName, 0x80041002, "WBEM_E_NOT_FOUND"},
        {wbemErrorName, 0x8004108A, "WBEM_E_PROVIDER_DISABLED"},
        {wbemErrorName, 0x80042003, "WBEMESS_E_AUTHZ_NOT_PRIVILEGED"},
        {wbemErrorName, 0x80044031, "WBEMMOF_E_INVALID_DELETECLASS_SYNTAX"},
        {wbemErrorName, 0x00040005, "WBEM_S_NO_MORE_DATA"},
        // Unnamed codes: the message of a SystemError, normalised first.
        {wbemErrorName, 0x80004005, "Unspecified error [0x80004005]"},
        {wbemErrorName, 0x80070005, "Access is denied [ERROR_ACCESS_DENIED]"},
        {iscsiErrorName, 0xEFFF0069, "Unknown error code [0xefff0069]"},
        {vssErrorName, 0x8004231C, "Unknown error code [0x8004231c]"},
    };
    // Starts without any fault set, so the message lines do not depend on which tests ran before
    // in this process.
    platform::clearFaults();
    for (const Case& c : cases)
        EXPECT_EQ(c.fn(hr(c.code)), c.expected) << std::hex << c.code;
}

} // namespace
