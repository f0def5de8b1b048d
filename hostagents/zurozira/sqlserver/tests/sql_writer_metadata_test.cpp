/*
 * Checks how the SQL Server writer metadata goes from an open stream to a parsed document and on
 * to a list of file paths. Each test wraps text in a map of open files, passes it to
 * getWriterMetadata, and hands the resulting document to findApplicationFiles with a component
 * name and a logical path. The first test covers input that cannot be read, the second repeated
 * and empty reads, and the third the matching rules, traced through one shared document.
 */
#include "hostagents/zurozira/sqlserver/sql_writer_metadata.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Each odd element here provokes one rule. A FILE_GROUP lacking a path or a filespec yields no
// file, and the SALES entry is passed over because an earlier entry already matches it regardless
// of case. The lower-case backup_locations element is searched as well, so Sales on SRV\INST gives
// three files from the first element and one from the second. Adding or moving a DATABASE changes
// the counts and lists expected below.
const char* const kDocument = "<WRITER_METADATA xmlns=\"x-schema:#VssWriterMetadataInfo\">"
                              "<IDENTIFICATION writerId=\"a65faa63\" friendlyName=\"SqlServerWriter\"/>"
                              "<BACKUP_LOCATIONS>"
                              "<DATABASE componentName=\"Sales\" logicalPath=\"SRV\\INST\">"
                              "<FILE_GROUP path=\"C:\\Data\" filespec=\"Sales.mdf\"/>"
                              "<FILE_GROUP path=\"C:\\Logs\" filespec=\"Sales_log.ldf\"/>"
                              "<FILE_GROUP path=\"C:\\Data\\fs\" filespec=\"*\"/>"
                              "<FILE_GROUP path=\"C:\\Skipped\" filespec=\"\"/>"
                              "<FILE_GROUP path=\"\" filespec=\"NoFolder.ndf\"/>"
                              "</DATABASE>"
                              "<DATABASE componentName=\"SALES\" logicalPath=\"SRV\\INST\">"
                              "<FILE_GROUP path=\"C:\\Second\" filespec=\"NotThis.mdf\"/>"
                              "</DATABASE>"
                              "<DATABASE componentName=\"Sales\" logicalPath=\"OTHER\">"
                              "<FILE_GROUP path=\"D:\\Other\" filespec=\"Sales.mdf\"/>"
                              "</DATABASE>"
                              "<DATABASE componentName=\"NoPath\">"
                              "<FILE_GROUP path=\"E:\\x\" filespec=\"NoPath.mdf\"/>"
                              "</DATABASE>"
                              "<DATABASE ComponentName=\"Orders\">"
                              "<FILE_GROUP path=\"E:\\x\" filespec=\"Orders.mdf\"/>"
                              "</DATABASE>"
                              "</BACKUP_LOCATIONS>"
                              "<backup_locations>"
                              "<DATABASE componentName=\"sales\" logicalPath=\"srv\\inst\">"
                              "<FILE_GROUP path=\"F:\\More\" filespec=\"Sales2.ndf\"/>"
                              "</DATABASE>"
                              "</backup_locations>"
                              "<RESTORE_METHOD method=\"RESTORE_IF_CAN_BE_REPLACED\"/>"
                              "</WRITER_METADATA>";

// Empty content still gives a valid stream, which is a different case from the null stream the
// first test builds by hand.
AppService::OpenFiles filesWith(const std::string& key, const std::string& content)
{
    auto stream = std::make_shared<std::stringstream>(content);
    return {{key, stream}};
}

TEST(SqlWriterMetadataTest, OnlyTheEntryNamedSQLServerIsRead)
{
    core_testing::LogCapture log;
    std::shared_ptr<XmlCommand> document;
    // The near misses differ from SQLServer only in case, in name or by a trailing blank, so the
    // lookup has to compare the key exactly.
    for (const char* key : {"sqlserver", "vss_config_file", "SQLServer "}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(getWriterMetadata(filesWith(key, kDocument), document), -1);
    }
    EXPECT_NE(log.text().find("getWriterMetadata - SQL Server Writer Metadata file not found"), std::string::npos);

    // Here the key is right but the stream is null: the result is again -1, with other log lines,
    // and document stays null.
    AppService::OpenFiles missing = {{"SQLServer", nullptr}};
    EXPECT_EQ(getWriterMetadata(missing, document), -1);
    EXPECT_NE(log.text().find("Invalid file handle"), std::string::npos);
    EXPECT_NE(log.text().find("getWriterMetadata - Failed to read SQLServer metadata file -1"), std::string::npos);
    EXPECT_EQ(document, nullptr);
}

TEST(SqlWriterMetadataTest, EveryStepReadsTheWholeDocumentAgain)
{
    AppService::OpenFiles files = filesWith("SQLServer", kDocument);
    // Both passes share one stream object. The second succeeds only if reading starts from the
    // beginning again and not where the first pass stopped.
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        std::shared_ptr<XmlCommand> document;
        ASSERT_EQ(getWriterMetadata(files, document), 0);
        ASSERT_NE(document, nullptr);
        EXPECT_EQ(document->name, "WRITER_METADATA");
        std::vector<std::string> found;
        EXPECT_TRUE(findApplicationFiles("Sales", "SRV\\INST", document, found));
        EXPECT_EQ(found.size(), 4u);
    }
    // An empty file is no error: there is no document, and no file is found in it.
    std::shared_ptr<XmlCommand> document = std::make_shared<XmlCommand>("old");
    // The document starts out non-null so that the check below proves an empty file resets it,
    // rather than leaving the old one in place.
    ASSERT_EQ(getWriterMetadata(filesWith("SQLServer", ""), document), 0);
    EXPECT_EQ(document, nullptr);
    core_testing::LogCapture log;
    std::vector<std::string> found;
    // A null document is the case that returns false. A name that merely matches nothing returns
    // true, as the next test shows.
    EXPECT_FALSE(findApplicationFiles("Sales", "", document, found));
    EXPECT_NE(log.text().find("Invalid writer metadata. Metadata: "), std::string::npos);
}

TEST(SqlWriterMetadataTest, FilesOfTheFirstMatchingComponentOfEachLocationsElement)
{
    std::shared_ptr<XmlCommand> document;
    ASSERT_EQ(getWriterMetadata(filesWith("SQLServer", kDocument), document), 0);
    struct Case {
        const char* name;
        const char* logicalPath;
        std::vector<std::string> files;
    } cases[] = {
        {"Sales",
         "SRV\\INST",
         {"C:\\Data\\Sales.mdf", "C:\\Logs\\Sales_log.ldf", "C:\\Data\\fs\\*", "F:\\More\\Sales2.ndf"}},
        {"sales",
         "srv\\inst",
         {"C:\\Data\\Sales.mdf", "C:\\Logs\\Sales_log.ldf", "C:\\Data\\fs\\*", "F:\\More\\Sales2.ndf"}},
        // Without a logical path the first component of the name counts, whatever its path.
        {"Sales", "", {"C:\\Data\\Sales.mdf", "C:\\Logs\\Sales_log.ldf", "C:\\Data\\fs\\*", "F:\\More\\Sales2.ndf"}},
        {"Sales", "OTHER", {"D:\\Other\\Sales.mdf"}},
        {"NoPath", "", {"E:\\x\\NoPath.mdf"}},
        {"NoPath", "SRV\\INST", {}},
        {"Orders", "", {}}, // attribute names match exactly
        {"Missing", "", {}},
    };
    // For example, Sales with OTHER skips both SRV\INST entries and yields just
    // D:\Other\Sales.mdf, while NoPath with SRV\INST yields nothing, since a component without a
    // logicalPath does not match a requested one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.logicalPath);
        // The entry put in beforehand shows that found files are appended in document order and
        // that the caller's list is not cleared.
        std::vector<std::string> found = {"kept"};
        EXPECT_TRUE(findApplicationFiles(c.name, c.logicalPath, document, found));
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.files.begin(), c.files.end());
        EXPECT_EQ(found, expected);
    }
}

} // namespace
