/*
 * Checks the text that goes into and comes out of a hypervisor mount exchange. Request texts are
 * parsed into a HypervisorMountRequest, which is flattened to one line and compared with an
 * expected string; replies are built from a parsed request, checked by xmllint and read back as
 * XML. The reply tests parse first, then fill in virtualDisks by hand, since the reply draws on
 * both. Several tests parse more than once into the same request object, so they also depend on a
 * later parse replacing what an earlier one left. File name checks stand apart, in a small table
 * at the end.
 */
#include "hostagents/zurozira/hyperv/mount/hypervisor_mount_request.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using core_testing::LogCapture;
using core_testing::TempPlatformRoot;

// "kind name|uuid|location" and the disk maps, local map, LUNs, volumes, fileset path and files, one text.
std::string summary(const HypervisorMountRequest& r)
{
    // The kind is printed as its number, so the expected strings are tied to those values: 1 for
    // mount and also for unmount, 2 addrdm, 3 removerdm, 4 getvmdisks, 5 clean. Renumbering the
    // kinds breaks the table below.
    std::string text = std::to_string(r.kind);
    // An unmount may come without a machine, and then the text is just "1". A machine with missing
    // parts keeps its separators, so getvmdisks, which takes no path, ends in "vm1|u1|".
    if (r.machine)
        text += " vm=" + r.machine->name + "|" + r.machine->uuid + "|" + r.machine->location;
    for (const DiskMapDetails& map : r.diskMaps)
        text += " map=" + map.getBackedUpId() + ">" + map.getMappedLunId();
    // A mapping adds an entry here only when it carries a local id: b1 gives "m1>l1", while b3
    // appears among the disk maps alone.
    for (const auto& [mapped, local] : r.localLunMap)
        text += " local=" + mapped + ">" + local;
    // The staging LUN is what follows the first dot of the uuid, or the whole uuid when it has no
    // dot: "6000c29.abc" gives "abc", "a.b.c" gives "b.c", "plain" stays. An empty uuid, or one
    // with nothing after the dot, adds no entry.
    for (const StagingDiskDetails& lun : r.stagingDisks)
        text += " lun=" + lun.getStagingLun();
    for (const auto& disk : r.virtualDisks)
        text += " disk=" + disk->name + ":" + disk->fileName + (disk->boot ? ":boot" : "");
    // The path is fullpath and spec joined by exactly one backslash: "C:\\fs" with "set1" and
    // "C:\\fs\\" with "s" both come out with a single separator. An element without a spec leaves
    // the path as it was.
    if (!r.filesetPath.empty())
        text += " fileset=" + r.filesetPath;
    // A file without a length attribute is not listed, while one with length 0 is. The checksum
    // has to hold 4294967295, the largest unsigned 32-bit value, without turning negative; a
    // missing one prints as 0.
    for (const AnnouncedConfigFile& file : r.configFiles)
        text += " file=" + file.name + ":" + std::to_string(file.length) + ":" + std::to_string(file.checksum);
    return text;
}

// One row of the request table. The text is a std::string because many rows splice the shared
// machine element into a literal.
struct RequestCase {
    const char* title;
    std::string text;
    // The exact return value of the parse: 0, kMalformedHypervisorMount, or 5033 for an announced
    // file that has contents but no name.
    int code;
    std::string parsed; // when the code is 0
};

// Runs the table of requests. Operation names match in any case, and a mount needs more than a
// vmname: a uuid alone is enough, and so is a name with a path. In identifiers, ".." is refused as
// a whole path component, but "..m1" passes. A backed-up id may contain separators, as volume
// paths do, whereas a mapped LUN, staging LUN or machine uuid may not.
TEST(HypervisorMountRequest, RequestsAsTheJobReadsThem)
{
    // A complete machine, added to rows that test something else, so that a refusal there comes
    // from the part under test and not from a missing machine.
    const std::string vm = "<virtualMachine vmuuid=\"u1\" vmname=\"vm1\" vmpath=\"D:\\vms\"/>";
    const RequestCase cases[] = {
        {"empty", "", kMalformedHypervisorMount, ""},
        {"does not parse", "<hypervisor-mount operation=\"mount\">", kMalformedHypervisorMount, ""},
        {"another root", "<hypervisor-umount operation=\"mount\">" + vm + "</hypervisor-umount>",
         kMalformedHypervisorMount, ""},
        {"operation outside the table", "<hypervisor-mount operation=\"resize\">" + vm + "</hypervisor-mount>",
         kMalformedHypervisorMount, ""},
        {"no operation", "<hypervisor-mount>" + vm + "</hypervisor-mount>", kMalformedHypervisorMount, ""},
        {"getvmdisks without vmuuid", "<hypervisor-mount operation=\"getvmdisks\" vmname=\"vm1\"/>",
         kMalformedHypervisorMount, ""},
        {"getvmdisks", "<hypervisor-mount operation=\"GetVmDisks\" vmname=\"vm1\" vmuuid=\"u1\"/>", 0, "4 vm=vm1|u1|"},
        {"mount with only vmname",
         "<hypervisor-mount operation=\"mount\"><virtualMachine vmname=\"vm1\"/>"
         "</hypervisor-mount>",
         kMalformedHypervisorMount, ""},
        {"mount with name and path",
         "<hypervisor-mount operation=\"Mount\"><virtualMachine vmname=\"vm1\" "
         "vmpath=\"D:\\v\"/></hypervisor-mount>",
         0, "1 vm=vm1||D:\\v"},
        {"unmount without a machine", "<hypervisor-mount operation=\"unmount\"/>", 0, "1"},
        {"Unmount without a machine", "<hypervisor-mount operation=\"Unmount\"/>", 0, "1"},
        // Only the files are listed: their contents follow the request on the link whatever it asks.
        {"clean ignores children",
         "<hypervisor-mount operation=\"clean\" name=\"vm1\" uniqueid=\"u1\" username=\"dom\\admin\">" + vm +
             "<luns><lun uuid=\"x.y\"/></luns><sending filename=\"a.xml\" length=\"3\"/></hypervisor-mount>",
         0, "5 vm=vm1|u1| file=a.xml:3:0"},
        {"a file with contents but no name",
         "<hypervisor-mount operation=\"mount\"><sending filename=\"a.xml\" length=\"3\"/>"
         "<sending filename=\"\" length=\"3\"/>" + vm + "</hypervisor-mount>",
         5033, ""},
        {"a file with contents and no name attribute",
         "<hypervisor-mount operation=\"mount\"><sending length=\"3\"/>" + vm + "</hypervisor-mount>", 5033, ""},
        {"an empty file without a name", "<hypervisor-mount operation=\"mount\"><sending length=\"0\"/>" + vm +
             "</hypervisor-mount>",
         0, "1 vm=vm1|u1|D:\\vms file=:0:0"},
        {"mappings, LUNs, volumes, fileset and files",
         "<hypervisor-mount operation=\"addrdm\" jobname=\"job1\">"
         "<hostObject2zorObject2retoreObjectMappings>"
         "<objectMapping hostBackupObjectId=\"b1\" restoeObjectId=\"m1\" restoeObjectLocalId=\"l1\"/>"
         "<objectMapping hostBackupObjectId=\"b2\"/>"
         "<objectMapping hostBackupObjectId=\"b3\" restoeObjectId=\"m3\"/>"
         "</hostObject2zorObject2retoreObjectMappings>"
         "<luns><lun uuid=\"6000c29.abc\"/><lun uuid=\"\"/><lun uuid=\"plain\"/><lun uuid=\"a.b.c\"/>"
         "<lun uuid=\"6000c29.\"/></luns>"
         "<vmvolumes><vmvolume name=\"d1\" filename=\"D:\\d1.vhdx\" isbootvmdk=\"TRUE\"/>"
         "<vmvolume name=\"d2\" filename=\"D:\\d2.vhdx\" isbootvmdk=\"no\"/></vmvolumes>"
         "<FilesetDesc fullpath=\"C:\\fs\" spec=\"set1\"/>"
         "<sending filename=\"vm.xml\" length=\"1030\" checksum=\"4294967295\"/>"
         "<sending filename=\"nolength.xml\"/><sending filename=\"zero.xml\" length=\"0\"/>" +
             vm + "</hypervisor-mount>",
         0,
         "2 vm=vm1|u1|D:\\vms map=b1>m1 map=b3>m3 local=m1>l1 lun=abc lun=plain lun=b.c "
         "disk=d1:D:\\d1.vhdx:boot disk=d2:D:\\d2.vhdx fileset=C:\\fs\\set1 file=vm.xml:1030:4294967295 "
         "file=zero.xml:0:0"},
        // An identifier that could leave its folder or name a path is refused before anything is asked of the host.
        {"a backed-up volume that climbs out",
         "<hypervisor-mount operation=\"mount\"><hostObject2zorObject2retoreObjectMappings>"
         "<objectMapping hostBackupObjectId=\"E:\\VMs/..\\..\\\" restoeObjectId=\"m1\"/>"
         "</hostObject2zorObject2retoreObjectMappings>" +
             vm + "</hypervisor-mount>",
         kMalformedHypervisorMount, ""},
        {"a mapped LUN that is a path",
         "<hypervisor-mount operation=\"mount\"><hostObject2zorObject2retoreObjectMappings>"
         "<objectMapping hostBackupObjectId=\"E:\\\" restoeObjectId=\"m\\1\"/>"
         "</hostObject2zorObject2retoreObjectMappings>" +
             vm + "</hypervisor-mount>",
         kMalformedHypervisorMount, ""},
        {"a local LUN of \"..\"",
         "<hypervisor-mount operation=\"mount\"><hostObject2zorObject2retoreObjectMappings>"
         "<objectMapping hostBackupObjectId=\"E:\\\" restoeObjectId=\"m1\" restoeObjectLocalId=\"..\"/>"
         "</hostObject2zorObject2retoreObjectMappings>" +
             vm + "</hypervisor-mount>",
         kMalformedHypervisorMount, ""},
        {"a staging LUN that is a path",
         "<hypervisor-mount operation=\"addrdm\"><luns><lun uuid=\"6000c29.a/b\"/></luns>" + vm +
             "</hypervisor-mount>",
         kMalformedHypervisorMount, ""},
        {"a machine uuid that is a path",
         "<hypervisor-mount operation=\"mount\"><virtualMachine vmuuid=\"..\\u1\" vmname=\"vm1\" "
         "vmpath=\"D:\\v\"/></hypervisor-mount>",
         kMalformedHypervisorMount, ""},
        {"getvmdisks of a uuid \"..\"", "<hypervisor-mount operation=\"getvmdisks\" vmuuid=\"..\"/>",
         kMalformedHypervisorMount, ""},
        {"clean of a uuid with a separator", "<hypervisor-mount operation=\"clean\" name=\"vm1\" uniqueid=\"u/1\"/>",
         kMalformedHypervisorMount, ""},
        {"names that only begin with dots",
         "<hypervisor-mount operation=\"mount\"><hostObject2zorObject2retoreObjectMappings>"
         "<objectMapping hostBackupObjectId=\"E:\\..vms\\\" restoeObjectId=\"..m1\"/>"
         "</hostObject2zorObject2retoreObjectMappings><virtualMachine vmuuid=\"..u1\"/></hypervisor-mount>",
         0, "1 vm=|..u1| map=E:\\..vms\\>..m1"},
        {"fileset path already ending in a backslash",
         "<hypervisor-mount operation=\"removerdm\"><FilesetDesc fullpath=\"C:\\fs\\\" spec=\"s\"/>"
         "<FilesetDesc fullpath=\"C:\\only\"/>" +
             vm + "</hypervisor-mount>",
         0, "3 vm=vm1|u1|D:\\vms fileset=C:\\fs\\s"},
    };
    for (const RequestCase& c : cases) {
        // Adds the row's title to any failure inside this pass of the loop; without it a failed
        // code would not tell which request caused it.
        SCOPED_TRACE(c.title);
        // A new request for each row, so nothing parsed from one row can show up in the summary of
        // the next.
        HypervisorMountRequest request;
        // A wrong code ends the whole test, leaving later rows unrun, whereas a wrong summary
        // below is reported and the loop goes on.
        ASSERT_EQ(parseHypervisorMountRequest(c.text, request), c.code);
        // After a refusal the contents of the request are not looked at, so the table promises
        // nothing about what a failed parse leaves in it.
        if (c.code == 0) {
            EXPECT_EQ(summary(request), c.parsed);
        }
    }
}

TEST(HypervisorMountRequest, MappingWithoutRestoreIdWarnsOnceAndCleanDecryptsThePassword)
{
    // Created before the parse, so that the warning is logged while the capture exists.
    LogCapture log;
    HypervisorMountRequest request;
    ASSERT_EQ(parseHypervisorMountRequest("<hypervisor-mount operation=\"mount\">"
                                          "<hostObject2zorObject2retoreObjectMappings>"
                                          "<objectMapping hostBackupObjectId=\"b2\"/>"
                                          "</hostObject2zorObject2retoreObjectMappings>"
                                          "<virtualMachine vmuuid=\"u\"/></hypervisor-mount>",
                                          request),
              0);
    const std::string text = log.text();
    const std::string warning = "Invalid object mapping found. Continuing with the next mapping";
    ASSERT_NE(text.find(warning), std::string::npos);
    // The second search starts one character past the first hit, so finding nothing means the
    // warning was logged exactly once.
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
    // The incomplete mapping is skipped rather than failing the request: the parse returned 0, yet
    // no disk map was added.
    EXPECT_TRUE(request.diskMaps.empty());

    // A clean request carries the machine and its credentials in its own attributes. The password
    // is encrypted during the test, so no fixed ciphertext is needed, and it has to come out of
    // the parse as plain text.
    ASSERT_EQ(parseHypervisorMountRequest("<hypervisor-mount operation=\"clean\" name=\"vm\" uniqueid=\"u\" "
                                          "username=\"admin\" password=\"" +
                                              encryptString("s3cret") + "\"/>",
                                          request),
              0);
    EXPECT_EQ(request.machine->userName, "admin");
    EXPECT_EQ(request.machine->password, "s3cret");
}

// Fixture for the reply tests: it owns the temporary folder that replies are written to and builds
// disk records. GoogleTest creates a new fixture for each test, so the tests share no folder
// object.
class HypervisorMountReplyTest : public ::testing::Test {
protected:
    // The reply passes xmllint and reads back as XML.
    std::unique_ptr<XmlCommand> checked(const std::string& reply)
    {
        const std::filesystem::path file = root_.path() / "reply.xml";
        // The stream is a temporary, destroyed at the end of this statement, which flushes and
        // closes the file before xmllint opens it. Opening also truncates, so a second reply in
        // the same test replaces the first.
        std::ofstream(file) << reply;
        // Needs xmllint on the machine; if the shell cannot find it, the status is not 0 and the
        // check fails. EXPECT is used because ASSERT macros only compile in functions returning
        // void.
        EXPECT_EQ(std::system(("xmllint --noout '" + file.string() + "'").c_str()), 0) << reply;
        // Takes ownership of the created object. The result may be null, so callers assert on it
        // before reading attributes.
        return std::unique_ptr<XmlCommand>(XmlCommand::create(reply));
    }
    // Parents are listed from the nearest to the base of the chain. The boot flag is left at its
    // default, which the reply shows as "false".
    static std::shared_ptr<VirtualDisk> disk(const std::string& name, const std::string& file,
                                             std::vector<std::string> parents = {})
    {
        auto d = std::make_shared<VirtualDisk>();
        d->name = name;
        d->fileName = file;
        d->parentFiles = std::move(parents);
        d->diskType = "Microsoft:Hyper-V:Virtual Hard Disk";
        d->controllerType = "SCSI";
        return d;
    }
    TempPlatformRoot root_{"hvmount-reply"};
};

// Builds replies for getvmdisks, mount and unmount in turn from one request object, checking which
// container follows the machine element in each.
TEST_F(HypervisorMountReplyTest, MachineFirstThenTheDisksOfTheOperation)
{
    HypervisorMountRequest request;
    // The name arrives as "vm&amp;1" and is held as "vm&1", so the reply must escape it again or
    // xmllint would reject it.
    ASSERT_EQ(parseHypervisorMountRequest("<hypervisor-mount operation=\"getvmdisks\" vmname=\"vm&amp;1\" "
                                          "vmuuid=\"u1\" parentdisk=\"true\"/>",
                                          request),
              0);
    ASSERT_TRUE(request.parentDisk);
    request.virtualDisks = {disk("d1", "D:\\d1_A.avhdx", {"D:\\d1_B.avhdx", "D:\\d1.vhdx"}), disk("d2", "D:\\d2.vhdx")};
    // Replaces a disk's file by the last of its parents: d1 goes from D:\\d1_A.avhdx to
    // D:\\d1.vhdx. A disk without parents, such as d2, keeps its own file.
    useLastParentFiles(request.virtualDisks);
    // The second argument selects the machine's status: false gives "running", true gives
    // "deleted".
    auto reply = checked(hypervisorMountReply(request, false));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->name, "hypervisor-mount");
    EXPECT_EQ(reply->getAttribute("value"), "OK");
    ASSERT_NE(reply->firstChild, nullptr);
    EXPECT_EQ(reply->firstChild->name, "virtualMachine");
    EXPECT_EQ(reply->firstChild->getAttribute("vmname"), "vm&1");
    EXPECT_EQ(reply->firstChild->getAttribute("vmuuid"), "u1");
    EXPECT_EQ(reply->firstChild->getAttribute("status"), "running");
    // The volumes are a sibling of the machine element, not a child, so a reader finds them by
    // stepping past the machine.
    const XmlCommand* volumes = reply->firstChild->nextSibling;
    ASSERT_NE(volumes, nullptr);
    EXPECT_EQ(volumes->name, "vmvolumes");
    ASSERT_NE(volumes->firstChild, nullptr);
    EXPECT_EQ(volumes->firstChild->getAttribute("filename"), "D:\\d1.vhdx");
    EXPECT_EQ(volumes->firstChild->getAttribute("isbootvmdk"), "false");
    EXPECT_EQ(volumes->firstChild->getAttribute("controllertype"), "SCSI");
    ASSERT_NE(volumes->firstChild->nextSibling, nullptr);
    EXPECT_EQ(volumes->firstChild->nextSibling->getAttribute("filename"), "D:\\d2.vhdx");

    // Mount in any case carries the mappings; deleted shows; no disks, no container.
    ASSERT_EQ(parseHypervisorMountRequest("<hypervisor-mount operation=\"Mount\"><virtualMachine vmuuid=\"u2\"/>"
                                          "</hypervisor-mount>",
                                          request),
              0);
    // The request itself had no mappings, so the objectMapping expected in the reply comes from
    // this disk list; clearing the list further down removes the container too.
    request.virtualDisks = {disk("d1", "D:\\d1.vhdx")};
    reply = checked(hypervisorMountReply(request, true));
    // One assertion covers the chain of pointers from left to right, so the lines below can follow
    // them without a crash when an element is missing.
    ASSERT_TRUE(reply && reply->firstChild && reply->firstChild->nextSibling);
    EXPECT_EQ(reply->firstChild->getAttribute("status"), "deleted");
    EXPECT_EQ(reply->firstChild->nextSibling->name, "vmObject2HostObjectMappings");
    EXPECT_EQ(reply->firstChild->nextSibling->firstChild->name, "objectMapping");
    request.virtualDisks.clear();
    reply = checked(hypervisorMountReply(request, false));
    ASSERT_TRUE(reply && reply->firstChild);
    EXPECT_EQ(reply->firstChild->nextSibling, nullptr);

    // Unmount without a machine: only the value.
    ASSERT_EQ(parseHypervisorMountRequest("<hypervisor-mount operation=\"unmount\"/>", request), 0);
    // The same request held machine u2 a moment ago. The reply has no child only if the unmount
    // parse dropped it.
    reply = checked(hypervisorMountReply(request, false));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->firstChild, nullptr);
}

TEST_F(HypervisorMountReplyTest, ClosingReplyOfAFailureAndOfSuccess)
{
    // The angle brackets and quotes are there to test escaping: they must pass xmllint and read
    // back unchanged.
    auto reply = checked(hypervisorMountClosingReply(5276, "w<1>", "e\"2\""));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getAttribute("value"), "failed");
    EXPECT_EQ(reply->getAttribute("errorcode"), "5276");
    // Only the presence of a message for the code is checked, so its wording can change freely.
    EXPECT_FALSE(reply->getAttribute("message").empty());
    EXPECT_EQ(reply->getAttribute("warningmessage"), "w<1>");
    EXPECT_EQ(reply->getAttribute("errormessage"), "e\"2\"");
    reply = checked(hypervisorMountClosingReply(0, "w", "e"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getAttribute("value"), "OK");
    EXPECT_EQ(reply->getAttribute("errorcode"), "0");
    // On success the warning passed in is left out. Asking whether the attribute was written tells
    // an absent one from an empty one, which comparing values might not.
    EXPECT_FALSE(reply->isAttributeWritten("warningmessage"));
}

// A plain name has no slash, backslash, colon, quote or newline and is neither empty nor ".".
// Leading double dots are refused even in "..x", which is stricter than the rule for identifiers
// in a request, where "..m1" is accepted.
TEST(HypervisorMountRequest, PlainFileNames)
{
    const std::pair<const char*, bool> cases[] = {
        {"vm.xml", true}, {"Virtual Machines.xml", true},
        {"", false},      {".", false},
        {"..", false},    {"..\\x", false},
        {"a/b", false},   {"C:x", false},
        {"a\\b", false},  {"a\nb", false},
        {"a\"b", false},  {"..x", false},
    };
    for (const auto& [name, plain] : cases)
        EXPECT_EQ(isPlainFileName(name), plain) << name;
}

} // namespace
