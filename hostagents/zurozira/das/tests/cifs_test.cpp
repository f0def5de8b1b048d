/*
 * Checks the share object end to end: how it is built from a path and account or from another
 * entity, how it adds up the sizes of its components, and what its XML form holds. The XML is
 * judged twice, by xmllint for well-formedness and by the agent's own parser for the values, so an
 * escaping mistake that the agent's parser would let through still shows. The password is followed
 * from clear text to the encrypted attribute and back.
 */
#include "hostagents/zurozira/das/cifs.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/physical_component.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Whether xmllint finds the document well-formed.
bool xmllintAccepts(const std::string& document)
{
    // The folder lives until the function returns, so xmllint must have finished by then;
    // std::system waits for it.
    core_testing::TempPlatformRoot folder("cifs-xml");
    std::filesystem::path file = folder.path() / "share.xml";
    // The stream is a temporary, closed at the end of this statement, so the file is flushed
    // before xmllint reads it.
    std::ofstream(file) << document;
    std::string command = "xmllint --noout '" + file.string() + "' 2>&1";
    // Only exit status 0 counts as accepted; a host without xmllint therefore fails the check
    // instead of passing it.
    return std::system(command.c_str()) == 0;
}

// The path is fixed and only the sizes differ between callers, because the sums do not depend on
// which path a component has.
std::shared_ptr<PhysicalComponent> component(uint64_t total, uint64_t free)
{
    return std::make_shared<PhysicalComponent>("\\\\srv\\a", "\\\\srv\\a", "Mountpoint", "Filesystem Mountpoint", total,
                                               free, std::make_shared<FilesetDesc>("\\\\srv\\a", "*", true, true));
}

TEST(CifsTest, AShareIsAProtectableApplicationOfTypeCifs)
{
    CIFS share("\\\\srv\\a", "CORP\\alice", "pw");
    EXPECT_EQ(share.getName(), "\\\\srv\\a");
    EXPECT_EQ(share.getDisplayName(), "");
    EXPECT_EQ(share.getType(), "CIFS");
    EXPECT_EQ(share.getFriendlyType(), "CIFS");
    EXPECT_EQ(share.getDescription(), "");
    EXPECT_EQ(share.getUser(), "CORP\\alice");
    EXPECT_EQ(share.getPassword(), "pw");
    EXPECT_TRUE(share.isProtectable());
    // A share cannot be read back from metadata: even a well-formed element gives -1.
    EXPECT_EQ(share.loadFromMetadata("<application/>"), -1);

    // Only the name is taken over from the entity: its type "whatever" becomes CIFS, and the
    // account stays empty.
    ManagedEntity entity("\\\\srv\\b", "shown", "whatever", "described");
    CIFS fromEntity(entity);
    EXPECT_EQ(fromEntity.getName(), "\\\\srv\\b");
    EXPECT_EQ(fromEntity.getType(), "CIFS");
    EXPECT_EQ(fromEntity.getUser(), "");
    EXPECT_EQ(fromEntity.getPassword(), "");
}

TEST(CifsTest, SizesAreTheSumsOverThePhysicalComponents)
{
    CIFS share("\\\\srv\\a");
    // Starting at 7 shows that getSizes overwrites its arguments; adding to them would leave 7 for
    // a share without components.
    uint64_t total = 7;
    uint64_t free = 7;
    share.getSizes(total, free);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(free, 0u);
    // 5 << 40 is 5497558138880, past 32 bits, so a sum kept in a narrower type would lose it.
    share.addPhysicalComponent(component(uint64_t(5) << 40, 1000));
    share.addPhysicalComponent(component(300, 200));
    share.getSizes(total, free);
    EXPECT_EQ(total, (uint64_t(5) << 40) + 300);
    EXPECT_EQ(free, 1200u);
}

TEST(CifsTest, TheXmlFormCarriesTheUserAndTheEncryptedPassword)
{
    // Characters that XML must escape, in the user and in the password.
    CIFS share("\\\\srv\\a&b", "CORP\\al\"ice<", "p&ss <word> \"x\"");
    share.addPhysicalComponent(component(4096, 1024));
    std::string document = "unchanged";
    ASSERT_EQ(share.saveAsXml(document), 0);
    EXPECT_TRUE(xmllintAccepts(document)) << document;
    EXPECT_EQ(document.find("p&ss"), std::string::npos) << "the password is never written in clear";

    XmlCommand element;
    element.parse(document);
    EXPECT_EQ(element.name, "application");
    EXPECT_EQ(element.getAttribute("name"), "\\\\srv\\a&b");
    EXPECT_EQ(element.getAttribute("type"), "CIFS");
    EXPECT_EQ(element.getAttribute("friendlytype"), "CIFS");
    EXPECT_EQ(element.getAttribute("isprotectable"), "true");
    EXPECT_EQ(element.getAttribute("username"), "CORP\\al\"ice<");
    // Decrypting the attribute gives back the exact password, quotes and angle brackets included,
    // so neither the encryption nor the escaping changes it.
    EXPECT_EQ(decryptString(element.getAttribute("key")), "p&ss <word> \"x\"");
    EXPECT_NE(document.find("PhysicalComponent"), std::string::npos) << document;
}

TEST(CifsTest, AShareWithoutCredentialsHasNeitherUserNorKey)
{
    CIFS share("\\\\srv\\a");
    std::string document;
    ASSERT_EQ(share.saveAsXml(document), 0);
    EXPECT_TRUE(xmllintAccepts(document)) << document;
    XmlCommand element;
    element.parse(document);
    // Asks whether the attribute was written at all, since an empty username would look the same
    // through getAttribute.
    EXPECT_FALSE(element.isAttributeWritten("username")) << document;
    EXPECT_FALSE(element.isAttributeWritten("key")) << document;
    EXPECT_EQ(element.getAttribute("isprotectable"), "true");
}

} // namespace
