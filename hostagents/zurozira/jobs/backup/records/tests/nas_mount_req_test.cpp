/*
 * Exercises the NAS mount request through its XML form and its share specification. Failing reads
 * are checked for three things together: the return code, the logged text and the fields filled in
 * before the failure. The writing test compares the exact text and then reads the same element
 * back, which also pins the order of the properties. The last test covers how server and path are
 * joined for each share type.
 */
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"

#include "hostagents/zurozira/common/testing/xml_lint.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Reduces the properties to their names in stored order, so that order can be compared in one
// expectation.
std::vector<std::string> propNames(const NasMountReq& request)
{
    std::vector<std::string> names;
    for (const NasMountProp& prop : request.getMountProps())
        names.push_back(prop.propName);
    return names;
}

} // namespace

TEST(NasMountReq, ReadFailuresNameTheMissingAttributeAndKeepWhatWasRead)
{
    // The expected fields show the reading order: server name, share path, type, then the
    // properties. Each row stops at its first missing attribute, so a missing share path still
    // leaves the server name "s" in the record. An empty server name counts as missing. A property
    // without a name or value is not added, but those before it stay, hence the count of 1 in the
    // fifth row. The last row succeeds and skips the unknown child element.
    struct Case {
        const char* xml;
        const char* logged; // the job-status text, or null for success
        const char *server, *sharePath, *type;
        size_t props;
    } cases[] = {
        {"<nas-share sharepath=\"/a\" type=\"nfs\"/>", "NasMountReq: serverName attr missing", "", "", "", 0},
        {"<nas-share servername=\"\" sharepath=\"/a\" type=\"nfs\"/>", "NasMountReq: serverName attr missing", "", "",
         "", 0},
        {"<nas-share servername=\"s\" type=\"nfs\"/>", "NasMountReq: sharePath attr missing", "s", "", "", 0},
        {"<nas-share servername=\"s\" sharepath=\"/a\"/>", "NasMountReq: shareType attr missing", "s", "/a", "", 0},
        {"<nas-share servername=\"s\" sharepath=\"/a\" type=\"nfs\"><nas-mount-prop propName=\"ro\" "
         "propValue=\"true\"/><nas-mount-prop propValue=\"x\"/></nas-share>",
         "NasMountReq: prop name attr missing", "s", "/a", "nfs", 1},
        {"<nas-share servername=\"s\" sharepath=\"/a\" type=\"nfs\"><nas-mount-prop propName=\"ro\"/></nas-share>",
         "NasMountReq: prop value attr missing", "s", "/a", "nfs", 0},
        {"<nas-share servername=\"s\" sharepath=\"/a\" type=\"cifs\"><other/><nas-mount-prop propName=\"a\" "
         "propValue=\"1\"/></nas-share>",
         nullptr, "s", "/a", "cifs", 1},
    };
    for (const Case& c : cases) {
        // Created anew for each case, so that a message logged by an earlier row cannot satisfy
        // this one.
        core_testing::LogCapture log;
        XmlCommand element;
        element.parse(c.xml);
        NasMountReq request;
        EXPECT_EQ(request.readXml(&element), c.logged ? 1 : 0) << c.xml;
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.xml << "\n" << log.text();
        }
        EXPECT_EQ(request.getServerName(), c.server) << c.xml;
        EXPECT_EQ(request.getSharePath(), c.sharePath) << c.xml;
        EXPECT_EQ(request.getType(), c.type) << c.xml;
        EXPECT_EQ(request.getMountProps().size(), c.props) << c.xml;
    }
    // A null element and an element of another name both fail with the same code.
    NasMountReq request;
    EXPECT_EQ(request.readXml(nullptr), 1);
    XmlCommand other("nas-mount");
    EXPECT_EQ(request.readXml(&other), 1);
}

TEST(NasMountReq, WritesEveryAttributeAndPropertiesLastFirst)
{
    NasMountReq request;
    request.setServerName("srv");
    request.setSharePath("/vol/a");
    request.setShareType("cifs");
    request.setUserName("u");
    request.setPassword("protected==");
    request.setId("7");
    request.setClientMountPoint("C:\\mnt");
    // Builds the properties a=va, b=vb and c=vc in that order; the expected text below lists them
    // as c, b, a.
    for (const char* name : {"a", "b", "c"})
        request.addMountProp(NasMountProp(name, std::string("v") + name));
    // The unique_ptr takes ownership of the element that writeXml returns.
    std::unique_ptr<XmlCommand> element(request.writeXml());
    std::string text = element->toXml(true);
    EXPECT_EQ(text, "<nas-share clientmountpoint=\"C:\\mnt\" id=\"7\" password=\"protected==\" servername=\"srv\" "
                    "sharepath=\"/vol/a\" type=\"cifs\" username=\"u\"><nas-mount-prop propName=\"c\" "
                    "propValue=\"vc\"/><nas-mount-prop propName=\"b\" propValue=\"vb\"/><nas-mount-prop "
                    "propName=\"a\" propValue=\"va\"/></nas-share>");
    // The external check runs only where xmllint is installed; the exact comparison above does not
    // depend on it.
    if (common_testing::xmllintAvailable()) {
        EXPECT_TRUE(common_testing::passesXmllint(element->toXml(false)));
    }

    NasMountReq back;
    ASSERT_EQ(back.readXml(element.get()), 0);
    // Reading keeps document order, so one write and read turns a, b, c into c, b, a.
    EXPECT_EQ(propNames(back), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(back.getPassword(), "protected==");
    EXPECT_EQ(back.getClientMountPoint(), "C:\\mnt");
    // Copying, unlike writing, must keep the order as it is.
    NasMountReq copy(back);
    EXPECT_EQ(propNames(copy), propNames(back));
}

TEST(NasMountReq, ShareSpecOfEachType)
{
    // For "cifs" exactly one slash separates server and path, whether the server ends with one,
    // the path starts with one or neither does. An empty path still leaves the closing slash. The
    // type is matched by case, so "NFS" gives an empty specification just as a missing type does.
    struct Case {
        const char *server, *path, *type, *spec;
    } cases[] = {
        {"srv", "/vol/a", "nfs", "srv:/vol/a"},
        {"srv", "/vol/a", "cifs", "//srv/vol/a"},
        {"srv/", "x", "cifs", "//srv/x"},
        {"srv", "x", "cifs", "//srv/x"},
        {"srv", "", "cifs", "//srv/"},
        {"srv", "/vol/a", "NFS", ""},
        {"srv", "/vol/a", "", ""},
    };
    for (const Case& c : cases) {
        NasMountReq request;
        request.setServerName(c.server);
        request.setSharePath(c.path);
        request.setShareType(c.type);
        EXPECT_EQ(request.getShareSpec(), c.spec) << c.server << " " << c.path << " " << c.type;
    }
}
