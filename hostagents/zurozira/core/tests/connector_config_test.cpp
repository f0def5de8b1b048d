/*
 * Runs ConnectorConfig against a real connector.conf below a temporary platform root. Most tests
 * put exact bytes in the file, call the store, and compare the returned value or the bytes left
 * behind. The store must follow the file as it is at each call, since the tables rewrite it
 * between cases without any reload. Later tests cover refused input, a store without a directory,
 * several writing threads and a file that cannot be read; there the rule is that reads still give
 * defaults while writes return false and leave the file alone.
 */
#include "hostagents/zurozira/core/connector_config.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/testing/test_data.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/config_key_table.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// SetUp makes the folder but no connector.conf, so a test that skips writeFile starts from a
// missing file. The store knows the folder by its Windows path, the helpers by its place below
// root_.
class ConnectorConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platformRoot_.emplace("conf");
        root_ = platformRoot_->path();
        fs::create_directories(root_ / "drives/C/Agent/config");
        config_.setConfigDirectory("C:\\Agent\\config");
    }
    void TearDown() override { platformRoot_.reset(); }

    fs::path file() const { return root_ / "drives/C/Agent/config/connector.conf"; }
    // A failed read is not reported here; it can only show in the caller's comparison.
    std::string contents() const
    {
        std::string text;
        platform::readWholeFile(file().string(), text);
        return text;
    }
    // Stores the bytes as given, without header or change of line ends, so that a test can tell
    // what a later write by the store alters. A failure marks the test as failed but does not end
    // it, as the ASSERT leaves only this helper.
    void writeFile(const std::string& text) { ASSERT_EQ(platform::writeFileAtomically(file().string(), text), 0); }
    // Built from the program's own lines, so it serves where the header's place matters and not
    // its wording; the wording is compared with a separate record in
    // HeaderMatchesTheRecordedBytes.
    static std::string header()
    {
        std::string text;
        for (const char* line : ConnectorConfig::kHeaderLines)
            text += std::string(line) + "\r\n";
        return text;
    }

    std::optional<core_testing::TempPlatformRoot> platformRoot_;
    fs::path root_;
    ConnectorConfig config_;
};

// The header's bytes, line by line: the file is documentation that people read, and other tools compare it.
TEST_F(ConnectorConfigTest, MissingFileIsCreatedWithTheExactHeaderByTheFirstRead)
{
    // This read has to create the file as well as answer with the default.
    EXPECT_EQ(config_.getValue(kConfigPort), "5106");
    std::string text = contents();
    EXPECT_EQ(text, header());
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> all;
    // getline cuts at the line feed and leaves the carriage return as the last character, so a
    // header line ended by a bare line feed fails the check on back().
    while (std::getline(lines, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        all.push_back(line);
    }
    // Asserted, not just expected, because the checks below index up to all[71].
    ASSERT_EQ(all.size(), 72u);
    EXPECT_EQ(all[0], "# Connector configuration file");
    EXPECT_EQ(all[3], "#key=value");
    EXPECT_EQ(all[14], "#       Format FileSizeHighInGB:BlockSizeKB|FileSizeHighInGB:BlockSizeKB|:BlockSizeKB");
    EXPECT_EQ(all[15], "#       The default is \"64:8|128:16|256:32|512:64|1024:128|:256\"");
    EXPECT_EQ(all[21], "#\tThis applies to the newly protected applications/reconfigured applications.");
    EXPECT_EQ(all[41], "# - RetainVGName: boolean to retain Volume Group name when importing (default: false) ");
    EXPECT_EQ(all[47], "# - CurrentVersion: used for internal purposes while upgrading ");
    EXPECT_EQ(all[64], "# - CifsShares: CIFS shares to return during discovery, use pipes to separate shares, such as "
                       "\\\\SERVER1\\SHARE2|\\\\SERVER2\\SHARE3\\DIR1");
    EXPECT_EQ(all[70], "# - DisableTalVssProv: true, false - To use Microsoft VSS provider for InBand application "
                       "backup (default: false)");
    EXPECT_EQ(all[71], "# - OracleSqlTimeout: seconds a SQL*Plus query or an Oracle command may run before it is "
                       "ended (default: 3600)");
    // Every header line is a comment, so the header gives no setting.
    EXPECT_FALSE(config_.isSet(kConfigPort));
}

// The header as a separate record of its bytes, so a slip in the program's copy cannot hide behind itself.
TEST_F(ConnectorConfigTest, HeaderMatchesTheRecordedBytes)
{
    // Binary mode keeps the carriage returns, which a text read may drop on platforms that
    // translate line ends.
    std::ifstream in(testDataDir() + "/connector_conf_header.txt", std::ios::binary);
    ASSERT_TRUE(in.good());
    std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Called for its side effect alone: the first read creates the file that is compared next.
    config_.getValue(kConfigPort);
    EXPECT_EQ(contents(), recorded);
}

TEST_F(ConnectorConfigTest, HeaderIsWrittenOnlyForANewFile)
{
    writeFile("port=6000\n");
    EXPECT_TRUE(config_.setValue(kConfigHostId, "abc"));
    // A write ends each line with CR LF, also the old one that had a bare line feed, but keeps
    // that line's spacing: port=6000 gains no blanks, while the new line is written with them.
    EXPECT_EQ(contents(), "port=6000\r\nHostId = abc\r\n");
}

TEST_F(ConnectorConfigTest, FirstWriteToAMissingFileKeepsTheHeader)
{
    // No read comes first, so setValue itself has to put the header in before it adds its line.
    EXPECT_TRUE(config_.setValue(kConfigPort, "6000"));
    EXPECT_EQ(contents(), header() + "port = 6000\r\n");
}

TEST_F(ConnectorConfigTest, LineParsingTable)
{
    // Where set is false, value is the key's default, which lookup must store even though it
    // returns false: "#port=6000" gives false and "5106". The first = splits a line, so
    // SSLCipherList=A=B has the value A=B. Of two lines for one key the first counts, so port = 1
    // before Port = 2 gives 1.
    struct Case {
        const char* file;
        int id;
        bool set;
        const char* value;
    } cases[] = {
        {"   PORT   =   6000   \n", kConfigPort, true, "6000"},
        {"#port=6000\n", kConfigPort, false, "5106"},
        {"   # port = 6000\n", kConfigPort, false, "5106"},
        {"port\n", kConfigPort, false, "5106"},
        {"SSLCipherList=A=B\n", kConfigSSLCipherList, true, "A=B"},
        {"HostId=\n", kConfigHostId, true, ""},
        {"port = 1\r\nPort = 2\r\n", kConfigPort, true, "1"},
        {"\tport\t=\t7\t\r\n", kConfigPort, true, "7"},
        {"port = 8", kConfigPort, true, "8"}, // last line without a line feed
        {"ports = 9\n", kConfigPort, false, "5106"},
        {"SqlServerNamespaces = x\n", kConfigPort, false, "5106"},
        {"", kConfigUpgradeCode, false, "-1"},
    };
    for (const auto& c : cases) {
        writeFile(c.file);
        std::string value;
        // lookup, isSet and getValue are asked about the same bytes and must agree. For "HostId="
        // that means set, with an empty value, and not the same as missing.
        EXPECT_EQ(config_.lookup(c.id, value), c.set) << c.file;
        EXPECT_EQ(value, c.value) << c.file;
        EXPECT_EQ(config_.isSet(c.id), c.set) << c.file;
        EXPECT_EQ(config_.getValue(c.id), c.value) << c.file;
    }
}

TEST_F(ConnectorConfigTest, BooleanWords)
{
    for (const char* word : {"TRUE", "Yes", "ON", "1", "true", "on"}) {
        writeFile(std::string("ForceVDS = ") + word + "\n");
        EXPECT_TRUE(config_.getBool(kConfigForceVDS)) << word;
    }
    // The whole word has to match: true1 and "yes please" begin with an accepted word and still
    // read as false, and 2 does not pass for being non-zero.
    for (const char* word : {"enabled", "y", "2", "", "false", "true1", "yes please"}) {
        writeFile(std::string("ForceVDS = ") + word + "\n");
        EXPECT_FALSE(config_.getBool(kConfigForceVDS)) << word;
    }
    writeFile("");
    EXPECT_TRUE(config_.getBool(kConfigChallengeClient)); // default "true"
}

TEST_F(ConnectorConfigTest, NumericReads)
{
    // 18446744073709551615 is the largest unsigned 64-bit number, so UpgradeDate proves that
    // getLongValue reads unsigned; a signed read ends at 9223372036854775807. SSLBlockSize is left
    // out of the file, so its number comes from the default.
    writeFile("port = 6000\nLogCount = -5\nUpgradeCode = -1\nUpgradeDate = 18446744073709551615\n");
    EXPECT_EQ(config_.getPort(), 6000);
    EXPECT_EQ(config_.getInt(kConfigLogCount), -5);
    EXPECT_EQ(config_.getLong(kConfigLogCount), -5);
    EXPECT_EQ(config_.getUInt(kConfigUpgradeCode), 0xFFFFFFFFu); // an unsigned read wraps "-1"
    EXPECT_EQ(config_.getLongValue(kConfigUpgradeDate), 18446744073709551615ull);
    EXPECT_EQ(config_.getInt(kConfigSSLBlockSize), 65536);
}

// A bad number must not stop the agent: the key's default is used, and 0 when the default is no number.
TEST_F(ConnectorConfigTest, NumericReadsOfBadTextFallBackToTheDefault)
{
    // Numbers that do not fit are refused like words, not cut to size: 70000 is above the highest
    // port, 65535, and cut to 16 bits would turn into 4464. 99999999999 does not fit in 32 bits
    // and gives the default 20 in the same way.
    struct Case {
        const char* line;
        int id;
        int64_t expected;
    } cases[] = {
        {"port = \n", kConfigPort, 5106},
        {"port = abc\n", kConfigPort, 5106},
        {"port = 70000\n", kConfigPort, 5106},
        {"port = 60 00\n", kConfigPort, 5106},
        {"LogCount = 99999999999\n", kConfigLogCount, 20},
        {"LogCount = 12x\n", kConfigLogCount, 20},
        {"LogCount = -\n", kConfigLogCount, 20},
        {"VelmorThreadCount = many\n", kConfigVelmorThreadCount, 0},
    };
    for (const auto& c : cases) {
        writeFile(c.line);
        // The port has a reader of its own with a narrower range, so its rows cannot go through
        // getInt, where 70000 would fit.
        if (c.id == kConfigPort)
            EXPECT_EQ(config_.getPort(), c.expected) << c.line;
        else
            EXPECT_EQ(config_.getInt(c.id), c.expected) << c.line;
    }
}

TEST_F(ConnectorConfigTest, WritesKeepCommentsUnknownKeysAndOtherLines)
{
    writeFile("# mine\r\n\r\nport\r\nebr.poll = 5\r\nport = 1\r\nPort = 2\r\n  # tail\r\n");
    ConfigListing before;
    config_.parse(before);
    // Two entries are expected from seven lines: the bare word port has no = and is no setting,
    // and the second Port does not replace the first.
    ASSERT_EQ(before.count("port"), 1u);
    EXPECT_EQ(before["port"].value, "1");
    EXPECT_EQ(before["ebr.poll"].value, "5");
    EXPECT_EQ(before.size(), 2u);

    // The new line takes the place of both old port lines, so no duplicate with another value
    // stays behind. The bare word port is not taken for the key and survives. A key the file
    // lacks, such as LinkMode next, goes to the end.
    EXPECT_TRUE(config_.setValue(kConfigPort, "3"));
    EXPECT_EQ(contents(), "# mine\r\n\r\nport\r\nebr.poll = 5\r\nport = 3\r\n  # tail\r\n");
    EXPECT_TRUE(config_.setValue(kConfigLinkMode, "plain-text"));
    EXPECT_EQ(contents(), "# mine\r\n\r\nport\r\nebr.poll = 5\r\nport = 3\r\n  # tail\r\nLinkMode = plain-text\r\n");
}

TEST_F(ConnectorConfigTest, WriteUsesTheTableNameAndValueAsGiven)
{
    writeFile("PORT=1\n");
    int id = -1;
    ASSERT_TRUE(ConnectorConfig::keyIdFromName("Port", id));
    // The value is written with its own blanks after "port = ", which makes three spaces before
    // 6000 in the file; getValue trims them again. The name written is the table's, so PORT turns
    // into port.
    ASSERT_TRUE(config_.writeValue(findConfigKey(id)->name, "  6000  ", false));
    EXPECT_EQ(contents(), "port =   6000  \r\n");
    EXPECT_EQ(config_.getValue(kConfigPort), "6000");
}

TEST_F(ConnectorConfigTest, RemovalTable)
{
    writeFile("a=1\nHostId = x\nb=2\nhostid=y\n");
    // Lines of either spelling go. If hostid=y stayed, it would become the value as soon as HostId
    // = x was gone.
    EXPECT_TRUE(config_.removeValue(kConfigHostId));
    EXPECT_EQ(contents(), "a=1\r\nb=2\r\n");

    // A key that is not set leaves the bytes (bare line feeds included) as they were.
    writeFile("a=1\nb=2");
    // Removing a key that is not there counts as success.
    EXPECT_TRUE(config_.removeValue(kConfigHostId));
    EXPECT_EQ(contents(), "a=1\nb=2");
}

// One write must never be able to add further keys.
TEST_F(ConnectorConfigTest, ValuesWithLineBreaksOrNulAreRefused)
{
    writeFile("port = 1\n");
    // The length 8 is needed for the last value: without it the string would end at the NUL and
    // hold just x, which is a valid value.
    for (std::string value : {std::string("x\nport=9"), std::string("x\r"), std::string("x\0port=9", 8)}) {
        EXPECT_FALSE(config_.setValue(kConfigHostId, value));
        EXPECT_EQ(contents(), "port = 1\n");
    }
    // Names are held to the same rule. With a=b as the name, the line would read back as key a,
    // because the first = splits it.
    EXPECT_FALSE(config_.writeValue("port\n", "1", false));
    EXPECT_FALSE(config_.writeValue("a=b", "1", false));
    EXPECT_FALSE(config_.writeValue("", "1", false));
    EXPECT_EQ(contents(), "port = 1\n");
}

TEST_F(ConnectorConfigTest, ListingOfAllKeys)
{
    writeFile("");
    ASSERT_TRUE(config_.setValue(kConfigPort, "6000"));
    // Appended behind the store's back, as an edit by another program would be; the next parse has
    // to pick it up.
    std::ofstream(file(), std::ios::app) << "ExtraKey = z\r\n";
    ConfigListing listing;
    config_.parse(listing);
    // parse enters what the file sets, then addDefaults fills in the table keys still missing,
    // marks them as defaults and leaves the found ones alone. ExtraKey is outside the table, hence
    // one entry more than kConfigKeyCount.
    config_.addDefaults(listing);
    EXPECT_EQ(listing.size(), kConfigKeyCount + 1);
    EXPECT_EQ(listing["port"].value, "6000");
    EXPECT_FALSE(listing["port"].isDefault);
    EXPECT_EQ(listing["ExtraKey"].value, "z");
    EXPECT_FALSE(listing["ExtraKey"].isDefault);
    EXPECT_EQ(listing["ChkDsk"].value, "auto");
    EXPECT_TRUE(listing["ChkDsk"].isDefault);
    EXPECT_EQ(listing.begin()->first, "BlockSizesForCBT"); // byte order: upper case before lower case
    EXPECT_EQ(listing.rbegin()->first, "rmanLogSize");
}

TEST_F(ConnectorConfigTest, ListingKeepsTheFileSpellingOfATableKey)
{
    writeFile("PORT = 5107\n");
    ConfigListing listing;
    config_.parse(listing);
    config_.addDefaults(listing);
    // PORT has to count as the table's port. If addDefaults compared the spelling, the listing
    // would hold both PORT with 5107 and port with 5106, one entry too many.
    EXPECT_EQ(listing.size(), kConfigKeyCount);
    EXPECT_EQ(listing["PORT"].value, "5107");
    EXPECT_EQ(listing.count("port"), 0u);
}

TEST_F(ConnectorConfigTest, KeyIdFromName)
{
    int id = -1;
    EXPECT_TRUE(ConnectorConfig::keyIdFromName("PORT", id));
    EXPECT_EQ(id, kConfigPort);
    EXPECT_TRUE(ConnectorConfig::keyIdFromName("resetdisksignature", id));
    EXPECT_EQ(id, kConfigResetDiskSignature);
    // Set back to -1 so that the last check can show that failed searches leave the caller's id as
    // it was.
    id = -1;
    EXPECT_FALSE(ConnectorConfig::keyIdFromName("SqlServerNamespaces", id));
    EXPECT_FALSE(ConnectorConfig::keyIdFromName(" port", id));
    // The length 6 keeps the NUL and the x in the name; a comparison that stops at the NUL would
    // take it for port.
    EXPECT_FALSE(ConnectorConfig::keyIdFromName(std::string("port\0x", 6), id));
    EXPECT_EQ(id, -1);
}

// Never given a directory, or given an empty one to forget the last (as tests do when they end): reads give the
// defaults and nothing is written, also no connector.conf in the folder the process runs in.
TEST_F(ConnectorConfigTest, WithoutADirectoryReadsGiveDefaultsAndWritesChangeNothing)
{
    writeFile("port = 1\n");
    const fs::path runFolder = root_ / "run-folder";
    fs::create_directories(runFolder);
    const fs::path savedFolder = fs::current_path();
    // A store that joined an empty directory with the file name would write to the current folder,
    // so that is made an empty one to be checked at the end. The current folder belongs to the
    // whole process; only EXPECT checks stand before it is set back, so a failed one does not skip
    // that step.
    fs::current_path(runFolder);
    ConnectorConfig fresh;
    ConnectorConfig forgotten;
    forgotten.setConfigDirectory("C:\\Agent\\config");
    forgotten.setConfigDirectory("");
    for (ConnectorConfig* store : {&fresh, &forgotten}) {
        SCOPED_TRACE(store == &fresh ? "never given" : "forgotten");
        EXPECT_EQ(store->filePath(), "");
        EXPECT_EQ(store->getValue(kConfigPort), "5106");
        EXPECT_FALSE(store->isSet(kConfigPort));
        EXPECT_FALSE(store->setValue(kConfigPort, "2"));
        EXPECT_FALSE(store->setCurrentVersion("9.9"));
    }
    fs::current_path(savedFolder);
    // The forgotten store once pointed at this file, so its refused writes must not have reached
    // it either.
    EXPECT_EQ(contents(), "port = 1\n");
    EXPECT_TRUE(fs::is_empty(runFolder));
}

TEST_F(ConnectorConfigTest, DirectoryWithTrailingSeparatorAndTheOtherWritersOfVersions)
{
    config_.setConfigDirectory("C:\\Agent\\config\\");
    // The separator already at the end of the directory must not be doubled.
    EXPECT_EQ(config_.filePath(), "C:\\Agent\\config\\connector.conf");
    writeFile("");
    EXPECT_TRUE(config_.setUpgradeDate(1700000000));
    EXPECT_TRUE(config_.setInt(kConfigUpgradeCode, -1));
    EXPECT_TRUE(config_.setCurrentVersion());
    EXPECT_EQ(config_.getValue(kConfigUpgradeDate), "1700000000");
    EXPECT_EQ(config_.getValue(kConfigUpgradeCode), "-1");
    // The version that setCurrentVersion() fills in by itself is not fixed here, so the test asks
    // only that something was stored.
    EXPECT_FALSE(config_.getValue(kConfigCurrentVersion).empty());
}

// Writes from several threads are applied one after another: none is lost, and no reader sees a half file.
TEST_F(ConnectorConfigTest, ConcurrentWritesLoseNothing)
{
    writeFile("");
    // Each thread has one key to itself and writes 0 to 19 in order, so each key must end at 19. A
    // write based on an older copy of the file would drop another thread's key or set it back.
    const int ids[] = {kConfigHostId, kConfigIp, kConfigPreferredIp, kConfigCifsShares};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; ids and the fixture may be
        // captured by reference and pointer because all threads are joined before the test ends.
        threads.emplace_back([this, &ids, t] {
            for (int i = 0; i < 20; ++i)
                EXPECT_TRUE(config_.setValue(ids[t], std::to_string(i)));
        });
    }
    for (auto& t : threads)
        t.join();
    for (int id : ids)
        EXPECT_EQ(config_.getValue(id), "19");
    int files = 0;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1); // no temporary file left behind
}

TEST_F(ConnectorConfigTest, UnreadableExistingFileIsNeitherReplacedNorRewritten)
{
    // Something that exists but cannot be read as a file: no header written over it, no write.
    fs::create_directories(file() / "inner");
    EXPECT_EQ(config_.getValue(kConfigPort), "5106");
    EXPECT_FALSE(config_.setValue(kConfigHostId, "x"));
    // The inner folder is the witness: it would be gone if the store had cleared the path to make
    // room for a file.
    EXPECT_TRUE(fs::is_directory(file() / "inner"));
    fs::remove_all(file());

    // A file that exists but cannot be read (root reads every file, so the read is failed at its fault point).
    writeFile("port = 1\n");
    platform::setFault("ReadWholeFile", platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(config_.getValue(kConfigPort), "5106");
    EXPECT_FALSE(config_.setValue(kConfigHostId, "x"));
    // Cleared before contents(), which reads through platform::readWholeFile itself. The checks
    // above do not return early, so the fault cannot stay set for later tests.
    platform::clearFaults();
    EXPECT_EQ(contents(), "port = 1\n");
}

// Compares pointers only and sets no directory, so the shared object is left as it was for other
// tests.
TEST(ConnectorConfigInstanceTest, IsOneProcessWideObject)
{
    EXPECT_NE(ConnectorConfig::instance(), nullptr);
    EXPECT_EQ(ConnectorConfig::instance(), ConnectorConfig::instance());
}

} // namespace
