/*
 * Pins the configuration key table from three sides: the order and uniqueness of its rows, the
 * exact name and default text of chosen keys, and the lookups by identifier and by name. The
 * lookups report a miss as null. The tests only read the table, so they can run in any order.
 */
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/config_key_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

// Identifiers that rise strictly from 0 to 70 without 48 leave room for 70 rows at most. Past the
// gap an identifier is larger than its row index, so it cannot serve as the index.
TEST(ConfigKeyTableTest, HoldsSeventyRowsInIdentifierOrderWithoutFortyEight)
{
    const ConfigKey* keys = configKeys();
    std::set<std::string> names;
    // Starts below the smallest identifier so that the first row, 0, passes the strict comparison.
    int previous = -1;
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
        EXPECT_GT(keys[i].id, previous);
        EXPECT_NE(keys[i].id, 48);
        previous = keys[i].id;
        EXPECT_TRUE(names.insert(keys[i].name).second) << keys[i].name;
        // Compares addresses: the lookup has to return the table's own row, not an equal copy.
        EXPECT_EQ(findConfigKey(keys[i].id), &keys[i]);
    }
    EXPECT_EQ(keys[0].id, 0);
    EXPECT_EQ(keys[kConfigKeyCount - 1].id, 70);
    // The gap and both sides just outside the range must give null, not a neighbouring row.
    EXPECT_EQ(findConfigKey(48), nullptr);
    EXPECT_EQ(findConfigKey(71), nullptr);
    EXPECT_EQ(findConfigKey(-1), nullptr);
}

// Defaults are compared as text, even for numbers such as "5106". A key without a default must
// hold an empty string, since EXPECT_STREQ treats null and "" as different.
TEST(ConfigKeyTableTest, NamesAndDefaultsOfKeysThatOtherDocumentsContradict)
{
    struct Case {
        int id;
        const char* name;
        const char* value;
    } cases[] = {
        {kConfigIp, "ip", ""},
        {kConfigPort, "port", "5106"},
        {kConfigUpgradeCode, "UpgradeCode", "-1"},
        {kConfigUpgradeDate, "UpgradeDate", "0"},
        {kConfigSSLBlockSize, "SSLBlockSize", "65536"},
        {kConfigChkDsk, "ChkDsk", "auto"},
        {kConfigVelmorThreadCount, "VelmorThreadCount", ""},
        {kConfigPreferLVMOnSingleDisk, "preferLVMOnSingleDisk", "false"},
        {kConfigBlockSizesForCBT, "BlockSizesForCBT", "64:8|128:16|256:32|512:64|1024:128|:256"},
        {kConfigUnmountRetryDuration, "UnmountRetryDuration", "1"},
        {kConfigRebootAamzonCleanupDisks, "RebootAamzonCleanupDisks", "true"},
        {kConfigOratabHintFile, "OratabHintFile", "/tal/config/taloratabhint"},
        {kConfigAsmDismountTerminateProcesses, "asmDismountTerminateProcesses", ""},
        {kConfigResetDiskSignature, "ResetDiskSignature", "false"},
        {kConfigSSLCipherList, "SSLCipherList",
         "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
         "ECDHE-ECDSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256"},
    };
    for (const auto& c : cases) {
        const ConfigKey* key = findConfigKey(c.id);
        // ASSERT rather than EXPECT, because the next lines dereference key; a missing key ends
        // this test at once.
        ASSERT_NE(key, nullptr) << c.name;
        EXPECT_STREQ(key->name, c.name);
        EXPECT_STREQ(key->defaultValue, c.value) << c.name;
    }
}

TEST(ConfigKeyTableTest, FindsByNameWithoutRegardToCase)
{
    for (const char* name : {"port", "PORT", "Port"}) {
        const ConfigKey* key = findConfigKeyByName(name);
        ASSERT_NE(key, nullptr) << name;
        EXPECT_EQ(key->id, kConfigPort);
    }
    EXPECT_EQ(findConfigKeyByName("rebootaamzoncleanupdisks")->id, kConfigRebootAamzonCleanupDisks);
    // Only letter case is forgiven: a leading space is not trimmed, and the usual spelling of
    // kConfigRebootAamzonCleanupDisks finds nothing because the table's own spelling is the key.
    // Empty and null names are misses too.
    EXPECT_EQ(findConfigKeyByName("SqlServerNamespaces"), nullptr);
    EXPECT_EQ(findConfigKeyByName(" port"), nullptr);
    EXPECT_EQ(findConfigKeyByName("RebootAmazonCleanupDisks"), nullptr);
    EXPECT_EQ(findConfigKeyByName(""), nullptr);
    EXPECT_EQ(findConfigKeyByName(nullptr), nullptr);
}
