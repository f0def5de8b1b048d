/*
 * Checks how OracleRestoreService reads a restore request: the backup host's time zone, the mount
 * type, the SID and the Oracle home, and also how it stores log sequences. Small builders assemble
 * the request XML from attribute strings, table functions pair requests with expected answers, and
 * the fixture hands a request to the service before a getter runs. One service lives through a
 * whole table, so an answer left over from an earlier request would show in a later row. The same
 * tables go through xmllint, which confirms which requests are well-formed.
 */
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A restore-init request whose backed-up host has the given attributes and children.
std::string restoreRequest(const std::string& rootAttributes, const std::string& hostAttributes,
                           const std::string& hostChildren, const std::string& root = "restore-init")
{
    // Attributes and children are pasted in as raw text, so callers bring their own quotes and
    // escapes. Empty attributes leave only a blank inside the tag, which is still well-formed.
    return "<?xml version=\"1.0\"?><" + root + " " + rootAttributes + "><hostObjectMetadata><backupHost " +
           hostAttributes + ">" + hostChildren + "</backupHost></hostObjectMetadata></" + root + ">";
}

std::string applications(const std::vector<std::string>& attributeLists)
{
    std::string text = "<applications>";
    for (const std::string& attributes : attributeLists)
        text += "<application " + attributes + "/>";
    return text + "</applications>";
}

std::string imageApplications(const std::vector<std::string>& attributeLists)
{
    // Puts the list one level deeper than applications() alone, so that tests can tell a reader of
    // the host's direct lists from a reader of the image's list.
    return "<applicationsAndVolumesets>" + applications(attributeLists) + "<volumeSets/></applicationsAndVolumesets>";
}

class OracleRestoreRequestTest : public ::testing::Test {
protected:
    OracleRestoreService& serviceFor(const std::string& request)
    {
        // The service is reused, so a new request has to replace the former one entirely;
        // otherwise a row such as "not XML" would still see the previous row's values.
        service_.setBackupMetadata(request);
        return service_;
    }

    SessionContext session_;
    // Takes the address of session_ and is therefore declared after it: built later and destroyed
    // first.
    OracleRestoreService service_{nullptr, &session_};
};

// One row for getBackupHostTimeZone: result is the return code, while timeZone and daylightSaving
// are what the two output arguments hold after the call.
struct TimeZoneCase {
    const char* what;
    std::string request;
    int result;
    std::string timeZone;
    bool daylightSaving;
    // Read only by the xmllint test; false marks a request that is meant not to parse.
    bool wellFormed = true;
};

std::vector<TimeZoneCase> timeZoneCases()
{
    // A missing backupHost or unreadable XML gives 1 and leaves the outputs alone, hence "kept"
    // and true. A backupHost without attributes gives 0 and overwrites them with an empty zone and
    // false. In "cut short", 21 characters of declaration, 15 of root tag and 20 of
    // hostObjectMetadata make 56, so 60 stops four characters into the backupHost tag.
    return {
        {"True", restoreRequest("", "timeZone=\"Europe/Berlin\" isdst=\"True\"", ""), 0, "Europe/Berlin", true},
        {"true", restoreRequest("", "timeZone=\"Europe/Berlin\" isdst=\"true\"", ""), 0, "Europe/Berlin", true},
        {"TRUE", restoreRequest("", "timeZone=\"Europe/Berlin\" isdst=\"TRUE\"", ""), 0, "Europe/Berlin", true},
        {"False", restoreRequest("", "timeZone=\"Europe/Berlin\" isdst=\"False\"", ""), 0, "Europe/Berlin", false},
        {"neither attribute", restoreRequest("", "", ""), 0, "", false},
        {"any root", restoreRequest("", "timeZone=\"UTC\" isdst=\"True\"", "", "other"), 0, "UTC", true},
        {"no backupHost", "<restore-init><hostObjectMetadata/></restore-init>", 1, "kept", true},
        {"not XML", "restore-init timeZone=UTC", 1, "kept", true, false},
        {"cut short", restoreRequest("", "timeZone=\"UTC\" isdst=\"True\"", "").substr(0, 60), 1, "kept", true, false},
        {"empty", "", 1, "kept", true, false},
    };
}

TEST_F(OracleRestoreRequestTest, BackupHostTimeZoneReadsTheDaylightFlagInAnyCase)
{
    for (const TimeZoneCase& c : timeZoneCases()) {
        // Both outputs start each round with values that a failing call must leave untouched.
        // Starting from true also shows that a missing isdst is really turned into false.
        std::string timeZone = "kept";
        bool daylightSaving = true;
        EXPECT_EQ(serviceFor(c.request).getBackupHostTimeZone(timeZone, daylightSaving), c.result) << c.what;
        EXPECT_EQ(timeZone, c.timeZone) << c.what;
        EXPECT_EQ(daylightSaving, c.daylightSaving) << c.what;
    }
}

struct ReaderCase {
    const char* what;
    std::string request;
    std::string expected;
    bool wellFormed = true;
};

std::vector<ReaderCase> mountTypeCases()
{
    // Options are key#value pairs parted by |, so this one must yield db alone, without the pair
    // that follows.
    const std::string db = "name=\"PROD\" options=\"quorlintype#db|password#secret\"";
    const std::string log = "name=\"PROD\" options=\"quorlintype#log\"";
    // The policyoptions of a restore-init root come first, then the applications lists, where a
    // later list that has the key replaces an earlier one. A list without the key does not wipe
    // the answer: log followed by numberofchannels#1 stays log. Inside a list the first
    // application with options decides, so A without options, then db, then log gives db.
    return {
        {"policy log over application db",
         restoreRequest("policyoptions=\"numberofchannels#2|quorlintype#log\"", "", applications({db})), "log"},
        {"policy without the key", restoreRequest("policyoptions=\"numberofchannels#2\"", "", applications({db})),
         "db"},
        {"two lists: db then log", restoreRequest("", "", applications({db}) + applications({log})), "log"},
        {"two lists: log then one without the key",
         restoreRequest("", "", applications({log}) + applications({"name=\"X\" options=\"numberofchannels#1\""})),
         "log"},
        {"the first optioned application speaks for its list",
         restoreRequest("", "", applications({"name=\"A\"", db, log})), "db"},
        {"policy options of another root are not read",
         restoreRequest("policyoptions=\"quorlintype#log\"", "", applications({db}), "other"), "db"},
        {"no options anywhere", restoreRequest("", "", applications({"name=\"PROD\""})), ""},
        {"not XML", "quorlintype#log", "", false},
        {"empty", "", "", false},
    };
}

TEST_F(OracleRestoreRequestTest, MountTypeComesFromPolicyOptionsElseTheLastApplicationsList)
{
    for (const ReaderCase& c : mountTypeCases())
        EXPECT_EQ(serviceFor(c.request).getMountType(), c.expected) << c.what;
}

std::vector<ReaderCase> sidCases()
{
    // The image description only has to be present: OTHER inside it is not returned, and an empty
    // list in it still lets TEST through. Within a direct list the first application with a name
    // gives the SID, so the nameless Oracle element is skipped and PROD comes before TEST.
    return {
        {"with the image description",
         restoreRequest("", "",
                        applications({"type=\"Oracle\"", "name=\"PROD\"", "name=\"TEST\""}) +
                            imageApplications({"name=\"OTHER\""})),
         "PROD"},
        {"without it", restoreRequest("", "", applications({"name=\"PROD\""})), ""},
        {"only the image's own list", restoreRequest("", "", imageApplications({"name=\"OTHER\""})), ""},
        {"the last list wins",
         restoreRequest("", "",
                        applications({"name=\"PROD\""}) + applications({"name=\"TEST\""}) + imageApplications({})),
         "TEST"},
        {"not XML", "<restore-init><hostObjectMetadata>", "", false},
    };
}

TEST_F(OracleRestoreRequestTest, SidNeedsTheImageDescriptionBesideTheApplications)
{
    for (const ReaderCase& c : sidCases())
        EXPECT_EQ(serviceFor(c.request).getSID(), c.expected) << c.what;
}

std::vector<ReaderCase> oracleHomeCases()
{
    const std::string home = "ORACLE_HOME=\"/u01/app/oracle/19\"";
    // These rows are looked up as "orcl". A name or type that is absent does not rule an
    // application out; one that is present must agree, whatever its case. The search goes on past
    // a match that has no ORACLE_HOME, which is how /second is found behind an ORCL without one.
    return {
        {"ORCL of type oracle", restoreRequest("", "", imageApplications({"type=\"oracle\" name=\"ORCL\" " + home})),
         "/u01/app/oracle/19"},
        {"another type is passed over",
         restoreRequest("", "",
                        imageApplications({"type=\"SqlServer\" name=\"orcl\" ORACLE_HOME=\"/sql\"",
                                           "type=\"Oracle\" name=\"orcl\" " + home})),
         "/u01/app/oracle/19"},
        {"another name is passed over", restoreRequest("", "", imageApplications({"name=\"PROD\" " + home})), ""},
        {"no name matches any database", restoreRequest("", "", imageApplications({"type=\"Oracle\" " + home})),
         "/u01/app/oracle/19"},
        {"a match without a home is passed over",
         restoreRequest("", "", imageApplications({"name=\"ORCL\"", "name=\"orcl\" ORACLE_HOME=\"/second\""})),
         "/second"},
        {"the first match of a list wins",
         restoreRequest("", "", imageApplications({"name=\"ORCL\" ORACLE_HOME=\"/first\"", "name=\"orcl\" " + home})),
         "/first"},
        {"the direct applications list is not the image's",
         restoreRequest("", "", applications({"name=\"ORCL\" " + home})), ""},
        {"not XML", "ORACLE_HOME=/u01", "", false},
    };
}

TEST_F(OracleRestoreRequestTest, OracleHomeFromImageMatchesNamesAndTypesWithoutCase)
{
    for (const ReaderCase& c : oracleHomeCases())
        EXPECT_EQ(serviceFor(c.request).getOracleHomeFromImage("orcl"), c.expected) << c.what;
}

// The readers' requests stand for what the appliance sends: well-formed XML, as xmllint reads it; the others are
// meant not to be.
TEST_F(OracleRestoreRequestTest, FixturesAreWellFormedExceptTheBrokenOnes)
{
    core_testing::TempPlatformRoot root("oracle-request");
    const std::string file = (root.path() / "request.xml").string();
    // The temporary stream closes at the end of its statement, so the text is on disk before
    // xmllint opens the file. Any non-zero exit counts as not well-formed, so xmllint has to be
    // installed: without it the well-formed rows fail.
    auto check = [&](const std::string& request, bool wellFormed, const char* what) {
        std::ofstream(file, std::ios::trunc) << request;
        std::string command = "xmllint --noout '" + file + "' 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()) == 0, wellFormed) << what << ": " << request;
    };
    for (const TimeZoneCase& c : timeZoneCases())
        check(c.request, c.wellFormed, c.what);
    // The braces form an initializer list that lives until the loop ends, so the vectors returned
    // by the three functions stay valid while cases refers to them.
    for (const auto& cases : {mountTypeCases(), sidCases(), oracleHomeCases()}) {
        for (const ReaderCase& c : cases)
            check(c.request, c.wellFormed, c.what);
    }
}

TEST_F(OracleRestoreRequestTest, LogSequencesOfANameNeverAddedAreEmptyAndListsKeepTheirOrder)
{
    auto first = std::make_shared<LogSeq>(LogSeq{"1", "10", "20", 100, 200});
    auto second = std::make_shared<LogSeq>(LogSeq{"2", "30", "40", 300, 400});
    service_.addLogSequence("PROD", first);
    service_.addLogSequence("PROD", second);
    EXPECT_TRUE(service_.getLogSequences("TEST").empty());
    // Names are matched with case here, unlike in the lookup of the Oracle home.
    EXPECT_TRUE(service_.getLogSequences("prod").empty());
    OracleRestoreService::LogSeqList list = service_.getLogSequences("PROD");
    ASSERT_EQ(list.size(), 2u);
    // Compares pointers: the list holds the very objects that were added, in the order of the
    // calls.
    EXPECT_EQ(list[0], first);
    EXPECT_EQ(list[1], second);
    // The list handed out is a copy.
    list.clear();
    EXPECT_EQ(service_.getLogSequences("PROD").size(), 2u);
}

} // namespace
