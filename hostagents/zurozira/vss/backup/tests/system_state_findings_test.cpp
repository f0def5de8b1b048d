/*
 * Checks how the findings of a conversion result document become text, one string for each kind in
 * a group. A case builds an XML document, reads it into a table keyed by group name and compares
 * the blocker, warning and info strings. A second test feeds documents that must be refused.
 */
#include "hostagents/zurozira/vss/backup/system_state_findings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string results(const std::string& groups)
{
    return "<source><conversion_validation_results><cloud_conversion_results>" + groups +
           "</cloud_conversion_results></conversion_validation_results></source>";
}

// The empty ErrorDetails between d1 and d2 must leave no gap: the text is "C1-Bad(d1, d2). ", not
// "C1-Bad(d1, , d2). ".
const char* const kBlocker = "<blocker><element_code>C1</element_code><element_message>Bad</element_message>"
                             "<element_details><ErrorDetails>d1</ErrorDetails><ErrorDetails></ErrorDetails>"
                             "<ErrorDetails>d2</ErrorDetails></element_details></blocker>";

TEST(SystemStateFindingsTest, FindingsReadAsTheCaptureReportsThem)
{
    struct Case {
        const char* name;
        std::string document;
        const char* key;
        const char* blockers;
        const char* warnings;
        const char* infos;
    };
    // A finding reads code-message(details), then a full stop and a space, so W2, which has
    // neither message nor details, gives "W2-(). ".
    const Case cases[] = {
        {"one blocker, empty details left out", results(std::string("<all><blockers>") + kBlocker +
                                                        "</blockers></all>"),
         "all", "C1-Bad(d1, d2). ", "", ""},
        {"kinds apart, document order kept",
         results("<all><warnings><warning><element_code>W1</element_code><element_message>m</element_message>"
                 "</warning><warning><element_code>W2</element_code></warning></warnings>"
                 "<infos><info><element_code>I1</element_code><element_message>i</element_message></info></infos>"
                 "</all>"),
         "all", "", "W1-m(). W2-(). ", "I1-i(). "},
        {"a finding without a code is ignored",
         results("<all><blockers><blocker><element_message>no code</element_message></blocker></blockers></all>"),
         "all", "", "", ""},
        {"groups other than all keep their own findings",
         results(std::string("<disk><blockers>") + kBlocker + "</blockers></disk><all/>"), "disk",
         "C1-Bad(d1, d2). ", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SystemStateFindingsByKey findings;
        ASSERT_TRUE(readSystemStateFindings(c.document, findings));
        // operator[] below would insert an empty entry for a missing group, and the cases that
        // expect empty texts would then pass without it.
        ASSERT_EQ(1u, findings.count(c.key));
        EXPECT_EQ(c.blockers, findings[c.key].blockers);
        EXPECT_EQ(c.warnings, findings[c.key].warnings);
        EXPECT_EQ(c.infos, findings[c.key].infos);
    }
}

TEST(SystemStateFindingsTest, UnreadableResultsAreRefused)
{
    // No content, XML that is not well formed, and well-formed XML under another root element.
    const char* const documents[] = {"", "<source><unclosed>", "<results><all/></results>"};
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        // The entry put in beforehand shows that a refused document also empties the table.
        SystemStateFindingsByKey findings{{"stale", {}}};
        EXPECT_FALSE(readSystemStateFindings(document, findings));
        EXPECT_TRUE(findings.empty());
    }
}

} // namespace
