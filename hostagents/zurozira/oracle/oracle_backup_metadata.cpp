/*
 * Turns the metadata of an Oracle backup into one XML element and reads such an element back.
 * toXml writes the fields as attributes and the log sequences as child elements; load lays the
 * attributes it finds over the object's present values, so what the text does not mention keeps
 * its value. Times cross as milliseconds and passwords encrypted. The attribute names are the link
 * between the two methods and have to match letter for letter.
 */
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/model/database.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <limits>

namespace {

// Rounds down to whole milliseconds: 12 seconds and 345678 microseconds become 12345. Read back,
// that is 12 seconds and 345000 microseconds, so a time may come back slightly earlier than it
// was.
uint64_t toMilliseconds(const OracleBackupTime& time) { return time.seconds * 1000 + time.microseconds / 1000; }

OracleBackupTime fromMilliseconds(uint64_t milliseconds)
{
    return OracleBackupTime{milliseconds / 1000, (milliseconds % 1000) * 1000};
}

const char* trueOrFalse(bool value) { return value ? "true" : "false"; }

void readMetadataText(const XmlCommand& root, const char* name, std::string& field)
{
    // Presence decides, not content: an attribute written empty clears the field, a missing one
    // leaves it alone.
    if (root.isAttributeWritten(name))
        field = root.getAttribute(name);
}

void readMetadataNumber(const XmlCommand& root, const char* name, uint64_t& field)
{
    if (root.isAttributeWritten(name))
        field = root.getUInt64Attribute(name);
}

void readMetadataTime(const XmlCommand& root, const char* name, OracleBackupTime& field)
{
    if (root.isAttributeWritten(name))
        field = fromMilliseconds(root.getUInt64Attribute(name));
}

// Set by "true" in any letter case; anything else leaves the flag as it was.
void readMetadataFlag(const XmlCommand& root, const char* name, bool& field)
{
    // A written "false" does not clear a flag that is already set, so the result depends on the
    // object's state before the load.
    if (equalsNoCase(root.getAttribute(name), "true"))
        field = true;
}

} // namespace

int32_t OracleBackupMetadata::toXml(std::string& out) const
{
    XmlCommand root("oraclebackupmetadata");
    root.setAttribute("sid", sid);
    root.setAttribute("primarysid", primarySid);
    root.setAttribute("hostname", hostName);
    root.setAttribute("backuptype", backupType);
    root.setAttribute("startlogsequence", startLogSequence);
    root.setAttribute("endlogsequence", endLogSequence);
    root.setAttribute("rmantag", rmanTag);
    root.setUInt64Attribute("starttime", toMilliseconds(startTime));
    root.setUInt64Attribute("completiontime", toMilliseconds(completionTime));
    root.setUInt64Attribute("archivecompletiontime", archiveCompletionTime);
    // The spelling in these names is part of the stored format: load asks for the same strings,
    // and changing one would make it pass over the value in images already written.
    root.setUInt64Attribute("existinglogstatingsize", existingLogStagingSize);
    root.setUInt64Attribute("freelogstatingsize", freeLogStagingSize);
    root.setUInt64Attribute("availablelogstatingsize", availableLogStagingSize);
    root.setUInt64Attribute("stagingdisksize", stagingDiskSize);
    root.setIntAttribute("incarnation", incarnation);
    root.setAttribute("username", userName);
    root.setAttribute("password", encryptString(password));
    root.setAttribute("spfilepath", spfilePath);
    root.setAttribute("DBID", dbid);
    root.setAttribute("DB_RECOVERY_FILE_DEST", recoveryFileDest);
    root.setAttribute("instancename", instanceName);
    root.setAttribute("isASMInstance", trueOrFalse(isAsmInstance));
    root.setAttribute("useomf", trueOrFalse(useOmf));
    root.setAttribute("israc", trueOrFalse(isRac));
    root.setAttribute("BCT", trueOrFalse(bct));
    // Written just when true. A missing flag and a "false" have the same effect in load, so
    // nothing is lost by leaving it out.
    if (useAsm)
        root.setAttribute("useasm", "true");
    if (childBackup)
        root.setAttribute("ischild", "true");
    if (!rmanLogLocation.empty())
        root.setAttribute("rmanloglocation", rmanLogLocation);
    // The three catalog attributes appear together or not at all, which is what load expects
    // before it builds a catalog.
    if (catalog) {
        root.setAttribute("catalogdb", catalog->getDatabase());
        root.setAttribute("cataloguser", catalog->getUser());
        root.setAttribute("catalogpassword", encryptString(catalog->getPassword()));
    }
    // Added even when there are no sequences, so the document then holds an empty LogSequences
    // element.
    auto* sequences = new XmlCommand("LogSequences");
    root.addChild(sequences);
    // addChild links at the head: the document lists the sequences in the reverse of the list's order.
    for (const std::shared_ptr<LogSeq>& sequence : logSequences) {
        std::string text;
        Database::logSequenceToXml(*sequence, text);
        sequences->addChild(XmlCommand::create(text));
    }
    // Replaces whatever out held. The result is 0 on every path; the caller in the backup manager
    // looks at the text being empty instead.
    out = root.toXml(false);
    return 0;
}

// Empty text and text without a root element change nothing and still return 0, so the result does
// not tell whether anything was loaded.
int32_t OracleBackupMetadata::load(const std::string& xml)
{
    if (xml.empty())
        return 0;
    XmlCommand root;
    root.parse(xml);
    // An empty name after parsing is taken as the sign that no element was read.
    if (root.name.empty())
        return 0;
    readMetadataText(root, "sid", sid);
    readMetadataText(root, "primarysid", primarySid);
    readMetadataText(root, "rmantag", rmanTag);
    readMetadataText(root, "hostname", hostName);
    readMetadataText(root, "backuptype", backupType);
    readMetadataText(root, "startlogsequence", startLogSequence);
    readMetadataText(root, "endlogsequence", endLogSequence);
    readMetadataText(root, "username", userName);
    readMetadataText(root, "rmanloglocation", rmanLogLocation);
    readMetadataText(root, "spfilepath", spfilePath);
    readMetadataText(root, "instancename", instanceName);
    readMetadataText(root, "DBID", dbid);
    readMetadataText(root, "DB_RECOVERY_FILE_DEST", recoveryFileDest);
    // A stored password that does not decrypt is taken as written.
    if (root.isAttributeWritten("password"))
        password = OracleUtil::decodeValue(root.getAttribute("password"));
    readMetadataNumber(root, "stagingdisksize", stagingDiskSize);
    readMetadataNumber(root, "existinglogstatingsize", existingLogStagingSize);
    readMetadataNumber(root, "freelogstatingsize", freeLogStagingSize);
    readMetadataNumber(root, "availablelogstatingsize", availableLogStagingSize);
    if (root.isAttributeWritten("incarnation")) {
        const int64_t value = root.getLongAttribute("incarnation");
        // Limits the value before narrowing it: 3000000000 becomes 2147483647, where a bare cast
        // would typically give -1294967296 and look like an unknown incarnation.
        incarnation = static_cast<int32_t>(
            std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    }
    readMetadataTime(root, "starttime", startTime);
    readMetadataTime(root, "completiontime", completionTime);
    readMetadataFlag(root, "isASMInstance", isAsmInstance);
    readMetadataFlag(root, "israc", isRac);
    readMetadataFlag(root, "useasm", useAsm);
    readMetadataFlag(root, "ischild", childBackup);
    readMetadataFlag(root, "BCT", bct);
    readMetadataFlag(root, "useomf", useOmf);
    // A catalog is taken only whole: its database, its user and its password. The catalog's password has no
    // clear-text fallback: one that does not decrypt is empty.
    const std::string catalogDb = root.getAttribute("catalogdb");
    const std::string catalogUser = root.getAttribute("cataloguser");
    // If a part is missing, catalog keeps what it held before. The password just has to be
    // written, not filled: an empty one still gives a catalog.
    if (!catalogDb.empty() && !catalogUser.empty() && root.isAttributeWritten("catalogpassword"))
        catalog = std::make_shared<CatalogDBInfo>(catalogDb, catalogUser,
                                                  decryptString(root.getAttribute("catalogpassword")));
    return 0;
}
