/*
 * Checks the lookup from error code to text. findErrorText gives a null pointer for an unlisted
 * code, where getErrorMessage builds a fallback text holding the number. Sample codes, entry
 * counts for each block and a pass over the agent's data file together pin down the contents, so
 * an added or removed code means changing the counts here too. The generator script is run as
 * well, to show that the tables still agree with their data files.
 */
#include "hostagents/zurozira/common/appliance_error_codes.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/platform/testing/test_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The fallback text up to the number; the tests append the code in decimal.
const std::string kUnlisted = "No descriptive error message found for errorcode = ";

std::string repoRoot()
{
    // The test data folder is <root>/hostagents/zurozira/common/tests/data.
    std::string dir = testDataDir();
    // Each pass cuts one folder from the end: data, tests, common, zurozira and hostagents, which
    // leaves the root.
    for (int i = 0; i < 5; ++i)
        dir = dir.substr(0, dir.find_last_of('/'));
    return dir;
}

TEST(ErrorCatalogue, TextsAreStoredExactly)
{
    struct Case {
        int32_t code;
        const char* text;
    };
    const Case cases[] = {
        {0, "Success"},
        {1, "Unclassified error"},
        {20, "Could not write to Object Manager socket"},
        {60, "Talvoro Connector is not configured on backup host"},
        {193, "Failed to create the hostagentdata object "},
        {1200, "Unan;e to parse the file recovery command response from the Talvoro connector."},
        {1501, "SAP HANA scaleout cluster node list is empty"},
        {1503, "SAP HANA scaleout cluster node not configured"},
        {20011, "Object Manager error unknown hardware copy handle"},
        {21001, "Object manager: Create collection failed"},
        {51001, "Failed to get NAS Server Info"},
        {61001, "Ostrelle daemon failed to create connection"},
        // Appliance codes whose texts the agent's own replies carry (disk manager, hypervisor mount, scripts,
        // Oracle restore).
        {181, "The job timed out"},
        {562, "Failed to clone VM"},
        {697, "Host platform is not supported"},
        {728, "Microsoft iSCSI Initiator not installed or a 3rd party iSCSI Initiator installed on the host"},
        {861, "User authentication failed during script execution"},
        {1134, "Oracle application group restore failed to get archivelog mountpoint"},
        {5000, "Talvoro Connector: Unclassified error"},
        {5001, "Talvoro Connector: Encountered non-parsable XML command"},
        {5002, "Talvoro Connector: Encountered unsupported command"},
        {5019, "Talvoro Connector: Failed to start Velmor process "},
        {5028, "Talvoro Connector: Encountered malformed mount command "},
        {5090, "Failed to unmap and remove LUNs from the host"},
        {5091, "Failed to remove the mapped LUNs from the host"},
        {5094, "iSCSI initiator not installed/configured on the host"},
        {5095, "Failed to cleanup stale devices at the host"},
        {5098, "Talvoro Connector: Velmor terminated due to SIGKILL"},
        {5274, "Talvoro Connector: Velmor failed to start due to a host resource issue"},
        {5538, "Talvoro Connector  TNSADMIN directory provided is invalid"},
    };
    // Both lookups must agree. The texts are compared exactly, so trailing and doubled blanks in
    // the table above count. The null check comes first because EXPECT_STREQ alone would not stop
    // the row.
    for (const Case& c : cases) {
        EXPECT_EQ(getErrorMessage(c.code), c.text) << c.code;
        ASSERT_NE(findErrorText(c.code), nullptr) << c.code;
        EXPECT_STREQ(findErrorText(c.code), c.text) << c.code;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(getErrorMessage(5803).rfind("Connector: ", 0), 0u) << getErrorMessage(5803);
}

TEST(ErrorCatalogue, UnlistedCodesGetTheFallbackText)
{
    // Many of these sit right beside a listed block, such as 1239 after 1238, or 1500 and 1504
    // around 1501 to 1503. Others, such as 88 and 5280, are gaps inside a block, and the two
    // extremes show that the whole int32_t range is accepted.
    const int32_t unlisted[] = {-1,   88,   135,  1239,  1500,  1504,  4999,  5280,  5804,  5899,      6300,
                                6302, 8499, 9251, 20000, 20028, 21126, 51031, 51041, 61022, INT32_MIN, INT32_MAX};
    for (int32_t code : unlisted) {
        EXPECT_EQ(findErrorText(code), nullptr) << code;
        EXPECT_EQ(getErrorMessage(code), kUnlisted + std::to_string(code));
    }
    EXPECT_EQ(getErrorMessage(-1), kUnlisted + "-1");
    EXPECT_EQ(getErrorMessage(5280), kUnlisted + "5280");
}

TEST(ErrorCatalogue, ApplianceCodesListedWithoutTextStillHaveAnEntry)
{
    // These must not look like unlisted codes: the pointer is set, the text is not empty, and it
    // is not the fallback wording.
    for (int32_t code : {21, 87, 99, 1051, 1238, 20007, 20035, 21125, 51053, 61021}) {
        const char* text = findErrorText(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_NE(std::string(text), "");
        EXPECT_EQ(std::string(text).find("No descriptive"), std::string::npos);
    }
}

TEST(ErrorCatalogue, BlocksHaveTheirEntryCounts)
{
    // Both ends belong to the block. The entry count is usually smaller than the range because the
    // blocks have gaps: 0 to 1238 holds 967 entries for 1239 possible codes.
    struct Block {
        int32_t first, last;
        size_t entries;
    };
    const Block blocks[] = {{0, 1238, 967},      {1501, 1503, 3},    {5000, 5803, 668},
                            {5900, 5999, 24},    {6301, 6301, 1},    {8500, 9250, 13},
                            {20007, 21125, 150}, {51001, 51053, 42}, {61001, 61021, 21}};
    size_t total = 0;
    for (const Block& b : blocks) {
        size_t n = 0;
        // The comparison adds 1 for a listed code and 0 for a gap.
        for (int32_t code = b.first; code <= b.last; ++code)
            n += findErrorText(code) != nullptr;
        EXPECT_EQ(n, b.entries) << b.first << "-" << b.last;
        total += n;
    }
    EXPECT_EQ(total, 1889u);
    // The table sizes must give the same total as the codes found in the blocks. An entry outside
    // the blocks, or a code listed twice, would make the two numbers differ.
    EXPECT_EQ(agentErrorEntries().size() + applianceErrorEntries().size(), 1889u);
}

TEST(ErrorCatalogue, EveryAgentCodeHasItsTextFromTheDataFile)
{
    std::ifstream in(repoRoot() + "/hostagents/zurozira/common/data/agent_error_codes.tsv");
    ASSERT_TRUE(in) << repoRoot();
    std::string line;
    size_t checked = 0;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with # carry no entry and are not counted.
        if (line.empty() || line[0] == '#')
            continue;
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        int32_t code = std::stoi(line.substr(0, tab));
        // The text is the rest of the line after the first tab, with any blanks at its end.
        EXPECT_EQ(getErrorMessage(code), line.substr(tab + 1)) << code;
        ++checked;
    }
    // Without this count a data file that lost lines, or had none, would pass unnoticed.
    EXPECT_EQ(checked, 706u);
}

TEST(ErrorCatalogue, GeneratedTablesMatchTheDataFiles)
{
    // The quotes keep a root path with blanks in one piece. An exit status of 0 means that the
    // check passed.
    std::string command = "python3 '" + repoRoot() + "/scripts/gen_error_tables.py' --check";
    EXPECT_EQ(std::system(command.c_str()), 0) << "run scripts/gen_error_tables.py after editing common/data";
}

TEST(ErrorCatalogue, ConcurrentLookupsOfUnlistedCodesKeepTheirOwnText)
{
    std::vector<std::thread> threads;
    // One slot for each thread, sized before the threads start, so they can count without a lock.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 2000; ++i) {
                // Neighbouring threads overlap on purpose or not, but in effect: thread 0 asks for
                // -1000 down to -2999 and thread 1 for -2000 down to -3999.
                int32_t code = -1000 * (t + 1) - i;
                std::string text = getErrorMessage(code);
                std::string other = getErrorMessage(code - 1); // another lookup must not change the first text
                if (text != kUnlisted + std::to_string(code) || other != kUnlisted + std::to_string(code - 1))
                    ++mismatches[t];
            }
        });
    }
    // The counts may be read only after the threads have ended.
    for (auto& th : threads)
        th.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

} // namespace
