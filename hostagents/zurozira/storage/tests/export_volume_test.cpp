/*
 * Pins down how the export records turn XML into fields and fields back into XML. The describe
 * functions flatten a record and everything nested in it into one string, so a reading case needs
 * a single comparison. readVolume parses a text, reads it into a prefilled volume and returns that
 * description together with the return code, while serialized turns a written element into text
 * and frees it. The last test runs both directions on one request and shows how attributes and
 * children are reordered on the way.
 */
#include "hostagents/zurozira/storage/export_volume.h"

#include "hostagents/zurozira/common/xml_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// One text for a whole record, so that a table row states everything that was read.
template <typename Record, typename Describe>
std::string listOf(const std::vector<Record>& records, Describe describe)
{
    // The brackets are written even for an empty list, and ";" goes between entries. One entry
    // with empty text therefore reads "[]" just like no entry, while accesses "rw" and "" give
    // "[rw;]".
    std::string out = "[";
    for (size_t i = 0; i < records.size(); ++i)
        out += (i ? ";" : "") + describe(records[i]);
    return out + "]";
}

std::string describeAccess(const ExportAccess& access) { return access.mode; }

// Five plain fields, then the export properties, then the mount properties, each list in its own
// brackets: client c1 of the reading cases becomes client(c1,true,7,/m,p)[a=1][b=3].
std::string describeClient(const ExportClient& client)
{
    return "client(" + client.name + "," + client.negate + "," + client.id + "," + client.mountPoint + "," +
           client.mountPrefix + ")" +
           listOf(client.properties, [](const ExportProp& p) { return p.name + "=" + p.value; }) +
           listOf(client.mountProperties, [](const NasMountProp& p) { return p.propName + "=" + p.propValue; });
}

std::string describeRule(const ExportRule& rule)
{
    // Clients, users and groups are listed in this order wherever they stood in the XML, so a rule
    // without children ends in three empty pairs: rule(,)[][][].
    return "rule(" + rule.protocol + "," + rule.exportedName + ")" + listOf(rule.clients, describeClient) +
           listOf(rule.users,
                  [](const ExportUser& u) {
                      return "user(" + u.name + "," + u.uuid + ")" + listOf(u.accesses, describeAccess);
                  }) +
           listOf(rule.groups,
                  [](const ExportGroup& g) { return "group(" + g.name + ")" + listOf(g.accesses, describeAccess); });
}

std::string describeVolume(const ExportVolume& volume)
{
    return "volume(" + volume.allVolumes + "," + volume.objectId + "," + volume.objectIdType + "," + volume.mountPoint +
           "," + volume.subdirPath + ")" + listOf(volume.rules, describeRule);
}

// Reads the text as an "exportvolume" into a record that already holds a rule, so a refused read shows.
std::string readVolume(const std::string& xml, int& code)
{
    // create hands over ownership and readXml merely borrows the pointer. The description is built
    // from the record, so the element may be freed on return.
    std::unique_ptr<XmlCommand> element(XmlCommand::create(xml));
    ExportVolume volume;
    // An accepted read overwrites the mount point, with empty text when the attribute is missing,
    // but appends its rules. That is why the expected texts start with the empty rule added here,
    // and why "before" survives in the refused case alone.
    volume.mountPoint = "before";
    volume.rules.emplace_back();
    code = volume.readXml(element.get());
    return describeVolume(volume);
}

std::string serialized(XmlCommand* written)
{
    // Takes ownership of what a writeXml returned. A null result becomes "(none)", so a record
    // that declines to be written fits into the same text comparison.
    std::unique_ptr<XmlCommand> element(written);
    return element ? element->toXml(true) : "(none)";
}

TEST(ExportVolumeTest, ReadingTakesEveryAttributeAndChildInDocumentOrder)
{
    // The rows also fix what is dropped. An exportprop without a name and a nas-mount-prop without
    // a propName vanish, while an access without a mode stays as an empty entry. Foreign children
    // inside a rule, client or user leave no trace, but a foreign child directly under
    // exportvolume still adds an empty rule.
    const struct {
        const char* name;
        const char* xml;
        int code;
        const char* read;
    } cases[] = {
        {"allvolumes missing reads false; the other attributes as given",
         "<exportvolume objectid=\"o1\" objectidtype=\"uuid\" mountpoint=\"/mnt/v\" subdirpath=\"d\"/>", 0,
         "volume(false,o1,uuid,/mnt/v,d)[rule(,)[][][]]"},
        {"allvolumes given is kept as its text", "<exportvolume allvolumes=\"true\"/>", 0,
         "volume(true,,,,)[rule(,)[][][]]"},
        {"another element leaves the record as it was", "<exportvolumes allvolumes=\"true\" mountpoint=\"x\"/>", 1,
         "volume(,,,before,)[rule(,)[][][]]"},
        {"every child is a rule: one that is no exportrule is empty",
         "<exportvolume mountpoint=\"m\"><exportrule protocol=\"nfs\" exportedname=\"e1\"/>"
         "<exportrule protocol=\"cifs\" exportedname=\"e2\"/><client name=\"c\"/></exportvolume>",
         0, "volume(false,,,m,)[rule(,)[][][];rule(nfs,e1)[][][];rule(cifs,e2)[][][];rule(,)[][][]]"},
        {"a client keeps named export properties and named mount properties",
         "<exportvolume><exportrule><client name=\"c1\" negate=\"true\" id=\"7\" mountpoint=\"/m\" mountprefix=\"p\">"
         "<exportprop name=\"a\" value=\"1\"/><exportprop value=\"2\"/><nas-mount-prop propName=\"b\" propValue=\"3\"/>"
         "<nas-mount-prop propValue=\"4\"/><user name=\"u\"/></client></exportrule></exportvolume>",
         0, "volume(false,,,,)[rule(,)[][][];rule(,)[client(c1,true,7,/m,p)[a=1][b=3]][][]]"},
        {"a user and a group keep every access, also one without a mode",
         "<exportvolume><exportrule><user name=\"u1\" uuid=\"s-1\"><access mode=\"rw\"/><access/><group name=\"x\"/>"
         "</user><group name=\"g1\"><access mode=\"ro\"/></group><other/></exportrule></exportvolume>",
         0, "volume(false,,,,)[rule(,)[][][];rule(,)[][user(u1,s-1)[rw;]][group(g1)[ro]]]"},
    };
    for (const auto& c : cases) {
        // readVolume fills this through its reference, so the code can be compared only after the
        // call that compares the text.
        int code = -1;
        EXPECT_EQ(readVolume(c.xml, code), c.read) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }

    // The nested readers look at their own element's name only.
    std::unique_ptr<XmlCommand> user(XmlCommand::create("<group name=\"g\"><access mode=\"rw\"/></group>"));
    // The group element carries a name and an access child, exactly what a user would pick up if
    // its reader did not check the element's name first.
    ExportUser notAUser;
    notAUser.readXml(user.get());
    EXPECT_TRUE(notAUser.name.empty() && notAUser.accesses.empty());
    // Starts with a name, because the group has no propName and a careless read would show as
    // "kept" being replaced.
    NasMountProp notAProp("kept", "v");
    notAProp.readXml(user.get());
    EXPECT_EQ(notAProp.propName, "kept");
}

TEST(ExportVolumeTest, TheExportPathJoinsTheSubFolderOnlyWhenThereIsOne)
{
    const struct {
        const char* mountPoint;
        const char* subdirPath;
        const char* path;
    } cases[] = {{"M", "D", "M/D"}, {"M", "", "M"}, {"/mnt/v/", "a/b", "/mnt/v//a/b"}, {"", "D", "/D"}};
    // The separator depends on the sub-folder alone. A mount point that already ends in a slash
    // gives "/mnt/v//a/b", and an empty one still gives "/D".
    for (const auto& c : cases) {
        ExportVolume volume;
        volume.mountPoint = c.mountPoint;
        volume.subdirPath = c.subdirPath;
        EXPECT_EQ(volume.getExportPath(), c.path) << c.mountPoint << " + " << c.subdirPath;
    }
}

TEST(ExportVolumeTest, WritingGivesAttributesThatHoldTextAndChildrenLastFirst)
{
    // Holds one property that the written client must omit. The table's lambda captures this
    // object by reference, so it has to be declared before the table and outlive it.
    ExportClient mountPointOnly;
    mountPointOnly.properties.push_back({});
    mountPointOnly.properties.back().name = "mountpoint";
    mountPointOnly.properties.back().value = "/m";

    // Fields without text produce no attribute at all. A new volume is therefore written as a bare
    // <exportvolume/>, although reading that same text sets allVolumes to "false".
    const struct {
        const char* name;
        std::function<XmlCommand*()> write;
        const char* xml;
    } cases[] = {
        {"empty volume", [] { return ExportVolume().writeXml(); }, "<exportvolume/>"},
        {"empty rule", [] { return ExportRule().writeXml(); }, "<exportrule/>"},
        {"empty client", [] { return ExportClient().writeXml(); }, "<client/>"},
        {"empty user", [] { return ExportUser().writeXml(); }, "<user/>"},
        {"empty group", [] { return ExportGroup().writeXml(); }, "<group/>"},
        {"empty access", [] { return ExportAccess().writeXml(); }, "<access/>"},
        {"empty property", [] { return ExportProp().writeXml(); }, "<exportprop/>"},
        {"empty mount property", [] { return NasMountProp().writeXml(); }, "<nas-mount-prop/>"},
        {"a property named mountpoint is never written",
         [] {
             ExportProp property;
             property.name = "mountpoint";
             property.value = "/m";
             return property.writeXml();
         },
         "(none)"},
        {"a client's mountpoint property is left out of its element", [&] { return mountPointOnly.writeXml(); },
         "<client/>"},
    };
    // Each write creates an element that serialized then owns, so write must be called once per
    // comparison.
    for (const auto& c : cases)
        EXPECT_EQ(serialized(c.write()), c.xml) << c.name;
}

TEST(ExportVolumeTest, ARequestReadAndWrittenBackListsEachLevelsChildrenLastFirst)
{
    // Clients, users, groups, rules and the accesses of u1 come in pairs or more, because a
    // reversed order cannot be seen in a list of one.
    std::unique_ptr<XmlCommand> request(XmlCommand::create(
        "<exportvolume allvolumes=\"false\" objectid=\"o1\" objectidtype=\"uuid\" mountpoint=\"/mnt/v\" "
        "subdirpath=\"d\">"
        "<exportrule protocol=\"nfs\" exportedname=\"share1\">"
        "<client name=\"c1\" negate=\"false\"><exportprop name=\"mountpoint\" value=\"/x\"/>"
        "<exportprop name=\"readonly\" value=\"true\"/><exportprop name=\"sync\" value=\"false\"/>"
        "<nas-mount-prop propName=\"vers\" propValue=\"3\"/></client>"
        "<client name=\"c2\" id=\"9\" mountpoint=\"/c2\" mountprefix=\"pre\"/>"
        "<user name=\"u1\" uuid=\"s1\"><access mode=\"rw\"/><access mode=\"root\"/></user>"
        "<user name=\"u2\"/>"
        "<group name=\"g1\"><access mode=\"ro\"/></group><group name=\"g2\"/>"
        "</exportrule><exportrule protocol=\"cifs\" exportedname=\"share2\"/></exportvolume>"));
    ExportVolume volume;
    // Both assertions end the test on failure, so the plain indexing below them is reached only
    // when the rule, the client and its three properties exist.
    ASSERT_EQ(volume.readXml(request.get()), 0);
    // The property named mountpoint was read and is kept, though it is not written.
    ASSERT_EQ(volume.rules.at(0).clients.at(0).properties.size(), 3u);
    EXPECT_EQ(volume.rules[0].clients[0].properties[0].value, "/x");

    // Attributes come out in alphabetical order whatever the request's order, and "false" is
    // written because it is text like any other. Inside a rule the kinds are turned round too:
    // groups, then users, then clients. Inside a client the mount properties precede the export
    // properties, so sync comes before readonly and the mountpoint property is missing.
    EXPECT_EQ(serialized(volume.writeXml()),
              "<exportvolume allvolumes=\"false\" mountpoint=\"/mnt/v\" objectid=\"o1\" objectidtype=\"uuid\" "
              "subdirpath=\"d\">"
              "<exportrule exportedname=\"share2\" protocol=\"cifs\"/>"
              "<exportrule exportedname=\"share1\" protocol=\"nfs\">"
              "<group name=\"g2\"/><group name=\"g1\"><access mode=\"ro\"/></group>"
              "<user name=\"u2\"/><user name=\"u1\" uuid=\"s1\"><access mode=\"root\"/><access mode=\"rw\"/></user>"
              "<client id=\"9\" mountpoint=\"/c2\" mountprefix=\"pre\" name=\"c2\"/>"
              "<client name=\"c1\" negate=\"false\"><nas-mount-prop propName=\"vers\" propValue=\"3\"/>"
              "<exportprop name=\"sync\" value=\"false\"/><exportprop name=\"readonly\" value=\"true\"/></client>"
              "</exportrule></exportvolume>");
}

} // namespace
