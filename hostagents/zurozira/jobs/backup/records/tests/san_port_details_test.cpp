/*
 * Checks the conversion of SAN port records from and to XML. fromXml accepts an HBAPort or an
 * IscsiAdapter element and stores which one it was as port type 2 or 3; toXml uses that type to
 * choose the element and attribute names. The same two name fields therefore hold wwpn and wwnn
 * for one kind, initiatorName and portalIP for the other. A refused element gives 1 and leaves the
 * record as it was.
 */
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"

#include "hostagents/zurozira/common/testing/xml_lint.h"
#include "hostagents/zurozira/common/xml_command.h"

#include <gtest/gtest.h>

namespace {

struct ReadCase {
    const char* xml;
    int result;
    int32_t portType, status;
    bool loggedIn;
    const char *portName, *nodeName;
};

} // namespace

TEST(SanPortDetails, ReadsHbaPortsAndIscsiAdapters)
{
    // Status is 1 for "online" in any letter case, 0 for other text such as "up", and -1 when
    // missing or empty. An HBA port needs just one of its two names, but an adapter must have its
    // initiatorName. Element names are case-sensitive, so "hbaport" is refused. Refused rows
    // expect the values of a fresh record: type 0, status -1 and empty names.
    const ReadCase cases[] = {
        {"<HBAPort wwpn=\"p\" wwnn=\"n\" status=\"ONLINE\" loginStatus=\"LoggedIn\"/>", 0, 2, 1, true, "p", "n"},
        {"<HBAPort wwnn=\"n\"/>", 0, 2, -1, false, "", "n"},
        {"<HBAPort wwpn=\"p\" status=\"up\" loginStatus=\"yes\"/>", 0, 2, 0, false, "p", ""},
        {"<HBAPort wwpn=\"p\" status=\"\"/>", 0, 2, -1, false, "p", ""},
        // Neither name: rejected as a port, then as an adapter by its element name.
        {"<HBAPort status=\"online\"/>", 1, 0, -1, false, "", ""},
        {"<IscsiAdapter initiatorName=\"iqn.1\" portalIP=\"10.0.0.1\" status=\"Offline\"/>", 0, 3, 0, false, "iqn.1",
         "10.0.0.1"},
        {"<IscsiAdapter initiatorName=\"iqn.1\"/>", 0, 3, -1, false, "iqn.1", ""},
        {"<IscsiAdapter portalIP=\"10.0.0.1\"/>", 1, 0, -1, false, "", ""},
        {"<hbaport wwpn=\"p\"/>", 1, 0, -1, false, "", ""},
        {"<not xml", 1, 0, -1, false, "", ""},
    };
    for (const ReadCase& c : cases) {
        XmlCommand element;
        element.parse(c.xml);
        SanPortDetails port;
        EXPECT_EQ(port.fromXml(&element), c.result) << c.xml;
        EXPECT_EQ(port.getPortType(), c.portType) << c.xml;
        EXPECT_EQ(port.getStatus(), c.status) << c.xml;
        EXPECT_EQ(port.getLoginStatus(), c.loggedIn) << c.xml;
        EXPECT_EQ(port.getPortName(), c.portName) << c.xml;
        EXPECT_EQ(port.getNodeName(), c.nodeName) << c.xml;
    }
    SanPortDetails port;
    EXPECT_EQ(port.fromXml(nullptr), 1);
}

TEST(SanPortDetails, FailedReadLeavesTheRecord)
{
    SanPortDetails port;
    port.setPortType(2);
    port.setPortName("keep");
    port.setStatus(1);
    XmlCommand element;
    // With neither wwpn nor wwnn the element is refused. Its "offline" would have made the status
    // 0, so the 1 checked below shows that nothing was stored before the refusal.
    element.parse("<HBAPort status=\"offline\"/>");
    EXPECT_EQ(port.readHbaPort(&element), 1);
    EXPECT_EQ(port.getPortName(), "keep");
    EXPECT_EQ(port.getStatus(), 1);
}

TEST(SanPortDetails, WritesTheElementOfItsType)
{
    SanPortDetails port;
    // A fresh record has type 0, which stands for no element, so the text is empty.
    EXPECT_EQ(port.toXml(), "");

    // Only status 1 and 0 have a word; -1 and 7 leave the attribute out. An empty element marks a
    // type that writes nothing, here 5.
    struct Case {
        int32_t portType, status;
        bool loggedIn;
        const char* element;
    } cases[] = {
        {2, 1, true, "<HBAPort loginStatus=\"loggedin\" status=\"online\" wwnn=\"n\" wwpn=\"p\"/>"},
        {2, -1, false, "<HBAPort loginStatus=\"loggedoff\" wwnn=\"n\" wwpn=\"p\"/>"},
        {3, 0, false,
         "<IscsiAdapter initiatorName=\"p\" loginStatus=\"loggedoff\" portalIP=\"n\" status=\"offline\"/>"},
        {3, 7, true, "<IscsiAdapter initiatorName=\"p\" loginStatus=\"loggedin\" portalIP=\"n\"/>"},
        {5, 1, true, ""},
    };
    // One record serves all rows, so each row sets all five fields and nothing carries over.
    for (const Case& c : cases) {
        port.setPortType(c.portType);
        port.setStatus(c.status);
        port.setLoginStatus(c.loggedIn);
        port.setPortName("p");
        port.setNodeName("n");
        std::string text = port.toXml();
        if (!*c.element) {
            EXPECT_EQ(text, "");
            continue;
        }
        // The element is searched for, not compared, because the text starts with an XML
        // declaration.
        EXPECT_NE(text.find(c.element), std::string::npos) << text;
        EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
        if (common_testing::xmllintAvailable()) {
            EXPECT_TRUE(common_testing::passesXmllint(text)) << text;
        }
    }
}

TEST(SanPortDetails, ReadWithoutLoginStatusWritesLoggedOff)
{
    XmlCommand element;
    element.parse("<HBAPort wwpn=\"p\"/>");
    SanPortDetails port;
    ASSERT_EQ(port.fromXml(&element), 0);
    // Status and wwnn were absent and stay absent, but the login state is a plain bool with no
    // "unknown", so it is written as "loggedoff".
    std::string text = port.toXml();
    EXPECT_NE(text.find("<HBAPort loginStatus=\"loggedoff\" wwpn=\"p\"/>"), std::string::npos) << text;
}
