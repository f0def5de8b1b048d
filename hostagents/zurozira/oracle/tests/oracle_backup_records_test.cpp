/*
 * Checks that an Oracle backup record survives being written as XML and loaded again, and that the
 * RMAN options expose catalog details only when a catalog database is named. A record goes through
 * toXml, the text is judged by the external xmllint tool and by the product's own parser, and load
 * fills a fresh record from it. The two records are then compared as flat strings from
 * loadedFields, so one comparison covers the fields that load restores. Other tests pin single
 * attributes, the order of log sequences, and what load does with absent, odd or unparsable input.
 */
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/rman_backup_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <sys/wait.h>

namespace {

// Whether xmllint takes the text as a well-formed document.
bool xmllintAccepts(const std::string& text)
{
    // The dash makes xmllint read its standard input, so the document needs neither a temporary
    // file nor shell quoting. Its messages are discarded because only the exit code counts.
    FILE* pipe = ::popen("xmllint --noout - >/dev/null 2>&1", "w");
    if (!pipe)
        return false;
    std::fwrite(text.data(), 1, text.size(), pipe);
    // Closing the pipe gives xmllint its end of input and waits for it. The result is a wait
    // status, not an exit code, hence the macros below.
    const int status = ::pclose(pipe);
    // A tool killed by a signal counts as a rejection, and so does a missing xmllint, since the
    // shell then exits with a non-zero code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The created tree comes back as a raw pointer; wrapping it here frees it on every path out of a
// test.
std::unique_ptr<XmlCommand> parsedRoot(const std::string& text)
{
    return std::unique_ptr<XmlCommand>(XmlCommand::create(text));
}

// Every field that load reads back, times to the millisecond, as one comparable text.
std::string loadedFields(const OracleBackupMetadata& m)
{
    // archiveCompletionTime and logSequences are left out because a record loaded from the text
    // does not get them back. A field that load starts to restore has to be added here, or the
    // comparisons will not notice it.
    std::ostringstream out;
    out << m.sid << '|' << m.primarySid << '|' << m.instanceName << '|' << m.hostName << '|' << m.backupType << '|'
        << m.startLogSequence << '|' << m.endLogSequence << '|' << m.rmanTag << '|' << m.rmanLogLocation << '|'
        << m.startTime.seconds << '.' << m.startTime.microseconds / 1000 << '|' << m.completionTime.seconds << '.'
        << m.completionTime.microseconds / 1000 << '|' << m.userName << '|' << m.password << '|' << m.stagingDiskSize
        << '|' << m.incarnation << '|' << m.spfilePath << '|' << m.dbid << '|' << m.isRac << m.useAsm << m.childBackup
        << m.bct << m.isAsmInstance << m.useOmf << '|' << m.existingLogStagingSize << '|' << m.freeLogStagingSize << '|'
        << m.availableLogStagingSize << '|' << m.recoveryFileDest << '|';
    // Without a catalog the text ends at the last bar, so a missing catalog differs from one with
    // three empty texts, which would give "catalog //".
    if (m.catalog)
        out << "catalog " << m.catalog->getDatabase() << '/' << m.catalog->getUser() << '/' << m.catalog->getPassword();
    return out.str();
}

OracleBackupMetadata fullRecord()
{
    OracleBackupMetadata m;
    m.sid = "ORCL";
    m.primarySid = "PRIM";
    m.instanceName = "orcl1";
    m.hostName = "db-host.example.com";
    m.backupType = "full";
    m.startLogSequence = "1:17";
    m.endLogSequence = "1:25";
    m.rmanTag = "ORCL_";
    m.rmanLogLocation = "C:\\tal_tmp\\log\\ORCL_rman.log";
    // The 999 microseconds below the millisecond are lost in the XML. loadedFields divides by
    // 1000, so 500999 compares as 500, and the 999 of the completion time as 0.
    m.startTime = {1700000000, 500999};
    m.completionTime = {1700003600, 999};
    // The bar, space and at sign test that passwords are carried unchanged through encryption and
    // back.
    m.catalog = std::make_shared<CatalogDBInfo>("RCAT", "rco", "c|at w@rd");
    m.userName = "backup";
    m.password = "pa|ss@1 \"x\"";
    // The largest unsigned 64-bit value shows that the size does not pass through a signed or
    // narrower type.
    m.stagingDiskSize = 18446744073709551615ull;
    m.incarnation = -2;
    m.spfilePath = "+DATA/orcl/spfileorcl.ora";
    m.dbid = "1234567890";
    m.isRac = true;
    m.useAsm = true;
    // This is set although it does not load back: the round trip expects 0 for it in the loaded
    // record, which a zero here could not show.
    m.archiveCompletionTime = 1700000000123;
    m.childBackup = true;
    m.existingLogStagingSize = 1;
    m.freeLogStagingSize = 2;
    m.availableLogStagingSize = 3;
    m.bct = true;
    m.recoveryFileDest = "E:\\fra";
    m.isAsmInstance = true;
    m.useOmf = true;
    return m;
}

TEST(OracleBackupMetadataTest, EveryTextIsWellFormedAndLoadsBackToTheSameFields)
{
    OracleBackupMetadata hostile = fullRecord();
    hostile.sid = "a<b>&c\"d'e";
    // Contains non-ASCII bytes, the CDATA end mark and a comment, each of which has to come back
    // as plain text.
    hostile.hostName = "Zürich ]]> <!-- x -->";
    // The ampersand must itself be escaped. If it were written as it stands, loading would turn
    // the entity into a bare "&" and the fields would differ.
    hostile.userName = "&amp; literally";
    hostile.password = "<pw>&\"'";
    hostile.catalog = std::make_shared<CatalogDBInfo>("R&D", "<rco>", "p\"w'&<");
    OracleBackupMetadata withoutCatalog = fullRecord();
    // The record is its own copy, so dropping the catalog and clearing flags here leaves the
    // "full" case unchanged.
    withoutCatalog.catalog.reset();
    withoutCatalog.isRac = false;
    withoutCatalog.useAsm = false;
    withoutCatalog.childBackup = false;
    struct Case {
        const char* name;
        OracleBackupMetadata record;
    };
    for (const Case& c : {Case{"empty", OracleBackupMetadata()}, Case{"full", fullRecord()},
                          Case{"hostile texts", hostile}, Case{"no catalog, flags off", withoutCatalog}}) {
        SCOPED_TRACE(c.name);
        // The old content must be replaced. If toXml appended, the text would not start with the
        // XML declaration checked below.
        std::string text = "left over";
        EXPECT_EQ(c.record.toXml(text), 0);
        EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
        // The search starts at the end of the declaration, so a line break is excluded from there
        // on, that is, from the whole body.
        EXPECT_EQ(text.find('\n', text.find("?>")), std::string::npos) << text;
        EXPECT_TRUE(xmllintAccepts(text)) << text;
        OracleBackupMetadata loaded;
        EXPECT_EQ(loaded.load(text), 0);
        EXPECT_EQ(loadedFields(loaded), loadedFields(c.record)) << text;
        EXPECT_EQ(loaded.archiveCompletionTime, 0u);
        EXPECT_TRUE(loaded.logSequences.empty());
    }
}

TEST(OracleBackupMetadataTest, WritesTheAttributesAsTheRestoreSideReadsThem)
{
    OracleBackupMetadata m;
    // Times are written as milliseconds since the epoch: 1700000000 * 1000 + 500000 / 1000 gives
    // the 1700000000500 expected below.
    m.startTime = {1700000000, 500000};
    m.password = "s3cret";
    m.archiveCompletionTime = 42;
    for (const char* thread : {"A", "B", "C"})
        m.addLogSequence(std::make_shared<LogSeq>(LogSeq{thread, "10", "20", 1, 2}));
    std::string text;
    m.toXml(text);
    const std::unique_ptr<XmlCommand> parsed = parsedRoot(text);
    ASSERT_NE(parsed, nullptr);
    XmlCommand& root = *parsed;
    EXPECT_EQ(root.name, "oraclebackupmetadata");
    // Empty texts and some false flags are omitted altogether, while isASMInstance and israc are
    // written as "false". Code that reads the record must therefore accept both forms.
    EXPECT_FALSE(root.isAttributeWritten("primarysid")) << text;
    EXPECT_FALSE(root.isAttributeWritten("useasm")) << text;
    EXPECT_FALSE(root.isAttributeWritten("ischild")) << text;
    EXPECT_FALSE(root.isAttributeWritten("rmanloglocation")) << text;
    EXPECT_FALSE(root.isAttributeWritten("catalogdb")) << text;
    EXPECT_EQ(root.getAttribute("isASMInstance"), "false");
    EXPECT_EQ(root.getAttribute("israc"), "false");
    EXPECT_EQ(root.getAttribute("starttime"), "1700000000500");
    EXPECT_EQ(root.getAttribute("archivecompletiontime"), "42");
    EXPECT_EQ(root.getAttribute("incarnation"), "0");
    EXPECT_EQ(decryptString(root.getAttribute("password")), "s3cret");
    // The password must not appear in clear anywhere in the text, not only in its own attribute.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;

    XmlCommand* sequences = root.findChild("LogSequences");
    ASSERT_NE(sequences, nullptr) << text;
    std::string order;
    // findChild starts the walk and findNextChild continues it on the same parent, so another
    // search on sequences inside the loop could disturb the position.
    for (XmlCommand* s = sequences->findChild("LogSequence"); s; s = sequences->findNextChild())
        order += s->getAttribute("Thread");
    // Added as A, B, C, the sequences are written last first.
    EXPECT_EQ(order, "CBA") << text;

    OracleBackupMetadata loaded;
    loaded.load(text);
    EXPECT_EQ(loaded.startTime.seconds, 1700000000u);
    EXPECT_EQ(loaded.startTime.microseconds, 500000u);
    EXPECT_TRUE(loaded.primarySid.empty());

    std::string empty;
    OracleBackupMetadata().toXml(empty);
    // The LogSequences element is written even when the record holds no sequence.
    EXPECT_NE(parsedRoot(empty)->findChild("LogSequences"), nullptr) << empty;
}

TEST(OracleBackupMetadataTest, LoadReadsWhatIsPresentAndKeepsTheRest)
{
    // The catalog password must be encrypted text, because a value that does not decrypt is loaded
    // as empty.
    const std::string good = encryptString("cat pw");
    struct Case {
        const char* name;
        std::string attributes;
        std::string expected; // loadedFields of a record that held sid "KEEP", israc false, catalog none
    };
    OracleBackupMetadata base;
    // Non-default starting values make a kept field distinguishable from one that load has reset.
    base.sid = "KEEP";
    base.startTime = {7, 0};
    base.stagingDiskSize = 5;
    // Builds the expected text by applying one change to a copy of base, so each case states only
    // what load should alter.
    auto fieldsWith = [&](auto change) {
        OracleBackupMetadata m = base;
        change(m);
        return loadedFields(m);
    };
    // Attribute names are case-sensitive, while the flag value "TRUE" is accepted. A catalog is
    // taken only with database, user and password all present. An undecryptable catalog password
    // becomes empty, but an undecryptable record password is used as it stands.
    const Case cases[] = {
        {"israc TRUE is read", "israc=\"TRUE\"", fieldsWith([](OracleBackupMetadata& m) { m.isRac = true; })},
        {"ISRAC is another name", "ISRAC=\"true\"", fieldsWith([](OracleBackupMetadata&) {})},
        {"a flag of another value keeps it", "israc=\"yes\"", fieldsWith([](OracleBackupMetadata&) {})},
        {"catalog without password is dropped", "catalogdb=\"RCAT\" cataloguser=\"rco\"",
         fieldsWith([](OracleBackupMetadata&) {})},
        {"catalog without user is dropped", "catalogdb=\"RCAT\" catalogpassword=\"" + good + "\"",
         fieldsWith([](OracleBackupMetadata&) {})},
        {"whole catalog", "catalogdb=\"RCAT\" cataloguser=\"rco\" catalogpassword=\"" + good + "\"",
         fieldsWith(
             [](OracleBackupMetadata& m) { m.catalog = std::make_shared<CatalogDBInfo>("RCAT", "rco", "cat pw"); })},
        {"catalog password that does not decrypt is empty",
         "catalogdb=\"RCAT\" cataloguser=\"rco\" catalogpassword=\"plain\"",
         fieldsWith([](OracleBackupMetadata& m) { m.catalog = std::make_shared<CatalogDBInfo>("RCAT", "rco", ""); })},
        {"password that does not decrypt is taken as written", "password=\"plain pw\"",
         fieldsWith([](OracleBackupMetadata& m) { m.password = "plain pw"; })},
        {"an empty time is 0", "starttime=\"\"", fieldsWith([](OracleBackupMetadata& m) { m.startTime = {}; })},
        {"an empty sid is empty", "sid=\"\"", fieldsWith([](OracleBackupMetadata& m) { m.sid.clear(); })},
        {"an unreadable number is 0", "stagingdisksize=\"many\" incarnation=\"-7\"",
         fieldsWith([](OracleBackupMetadata& m) {
             // An unreadable number overwrites the 5 held before, whereas an absent attribute
             // would have kept it.
             m.stagingDiskSize = 0;
             m.incarnation = -7;
         })},
        {"any root element name", "", fieldsWith([](OracleBackupMetadata&) {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OracleBackupMetadata m = base;
        EXPECT_EQ(m.load("<?xml version=\"1.0\"?><other " + c.attributes + "/>"), 0);
        EXPECT_EQ(loadedFields(m), c.expected);
    }
    // Text that does not parse is no error for load: it answers 0 and leaves the record as it was,
    // so the return code does not tell whether anything was read.
    for (const char* text : {"", "not xml", "<open"}) {
        OracleBackupMetadata m = base;
        EXPECT_EQ(m.load(text), 0);
        EXPECT_EQ(loadedFields(m), loadedFields(base)) << text;
    }
}

TEST(RmanBackupOptionsTest, CatalogTextsOnlyWithACatalogDatabase)
{
    RmanBackupOptions restore(3, "E:\\stage", "ORCL_", "C:\\log");
    EXPECT_FALSE(restore.hasCatalog());
    EXPECT_EQ(restore.restoreValidate, "false");
    EXPECT_TRUE(restore.archiveLogBackupsPresent);
    EXPECT_EQ(restore.logBackupRetentionDays, 7u);

    // A catalog object is not enough. With an empty database name the user and password are hidden
    // as well, although "rco" and "pw" were supplied.
    RmanBackupOptions noDatabase(2, "E:\\stage", "ORCL_", "", std::make_shared<CatalogDBInfo>("", "rco", "pw"));
    EXPECT_FALSE(noDatabase.hasCatalog());
    EXPECT_EQ(noDatabase.getCatalogUser(), "");
    EXPECT_EQ(noDatabase.getCatalogPassword(), "");

    RmanBackupOptions backup(2, "E:\\stage", "ORCL_", "", std::make_shared<CatalogDBInfo>("RCAT", "rco", "pw"));
    EXPECT_TRUE(backup.hasCatalog());
    EXPECT_EQ(backup.getCatalogDb() + "/" + backup.getCatalogUser() + "/" + backup.getCatalogPassword(), "RCAT/rco/pw");

    // Only the word true switches the option on, in different letter cases; "yes" does not. The
    // text is judged at each call, so the one object can be reused.
    for (const auto& [text, expected] : {std::pair{"TRUE", true}, {"True", true}, {"false", false}, {"yes", false}}) {
        backup.skipInaccessibleLogs = text;
        EXPECT_EQ(backup.isSkipInaccessibleLogs(), expected) << text;
    }
}

} // namespace
