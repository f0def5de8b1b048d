/*
 * Keeps each SQL Server instance as one XML document in the sqlserver folder and turns it into a
 * struct and back. The name check stands before every path built from an instance name: the
 * listing, the reader, the writer and the lock all use it. To change an instance, take its lock,
 * read the struct, edit it and write it while the lock is still held; reading before locking could
 * bring back old values. A write replaces the whole document, so anything the struct has no field
 * for is gone afterwards. The version, writer state and password helpers stand apart from that
 * cycle.
 */
#include "hostagents/platform/sql_server_instances.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/decimal_text.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/xml_nodes.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <mutex>

namespace platform {
namespace {

// Only the exact text "true" counts; "True", "1" and "yes" all read as false.
bool flag(xmlNode* node, const char* name) { return xmlAttributeText(node, name) == "true"; }

std::string folder() { return platformPath("sqlserver"); }
std::string fileOf(const std::string& name, const char* suffix) { return folder() + "/" + name + suffix; }
const char* yesNo(bool value) { return value ? "true" : "false"; }

} // namespace

bool isValidSqlServerInstanceName(const std::string& name)
{
    // "PROD$1" passes, while "$PROD" and "1PROD" fail. As neither "/" nor "." is accepted, a name
    // that passes cannot lead out of the folder. The casts are needed because isdigit and isalnum
    // are undefined for negative char values.
    if (name.empty() || name.size() > 16 || std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '$')
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; });
}

std::vector<std::string> listSqlServerInstances()
{
    std::vector<std::string> names;
    DIR* directory = ::opendir(folder().c_str());
    // A missing folder gives the same empty list as a folder without instances.
    if (!directory)
        return names;
    while (struct dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        // The name must be longer than the suffix, so a file called just ".xml" is passed over.
        // "PROD.xml" becomes "PROD", "PROD.lock" is skipped, and "a.b.xml" becomes "a.b", which
        // the name check refuses for its dot.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            name.resize(name.size() - 4);
            if (isValidSqlServerInstanceName(name))
                names.push_back(name);
        }
    }
    ::closedir(directory);
    // readdir promises no order. The WMI classes are built in this order and compared as text, so
    // a shifting order would look like a change there.
    std::sort(names.begin(), names.end());
    return names;
}

bool readSqlServerInstance(const std::string& name, SqlServerInstance& instance, std::string& error)
{
    // Checked before fileOf, so no unchecked name becomes part of a path.
    if (!isValidSqlServerInstanceName(name)) {
        error = "not an instance name";
        return false;
    }
    std::string content;
    if (!readWholeFile(fileOf(name, ".xml"), content)) {
        error = "no file for instance " + name;
        return false;
    }
    // libxml2 wants its set-up done once before several threads parse; call_once makes threads
    // that arrive together wait for it.
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    // NONET keeps the parser from fetching anything over the network. The other two flags silence
    // its messages, so a malformed document shows only as the null document tested below.
    XmlDocumentPtr document(xmlReadMemory(content.data(), static_cast<int>(content.size()), "instance.xml", nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
    if (!root || !isXmlElement(root, "instance")) {
        error = "the file of instance " + name + " is no instance document";
        return false;
    }
    // Reset only after the checks, so a failed read leaves the caller's struct as it was. Without
    // the reset, a reused struct would collect logins and databases twice, since the loop below
    // appends.
    instance = SqlServerInstance();
    instance.name = name;
    instance.version = xmlAttributeText(root, "version");
    instance.errorLog = xmlAttributeText(root, "errorlog");
    instance.networkName = xmlAttributeText(root, "networkname");
    instance.binary = xmlAttributeText(root, "binary");
    instance.serviceAccount = xmlAttributeText(root, "serviceaccount");
    // An absent attribute keeps the struct's default, but one that is present and empty replaces
    // it with empty text.
    if (xmlHasProp(root, reinterpret_cast<const xmlChar*>("servicestate")))
        instance.serviceState = xmlAttributeText(root, "servicestate");
    for (xmlNode* node = root->children; node; node = node->next) {
        if (isXmlElement(node, "login")) {
            instance.logins.push_back({xmlAttributeText(node, "name"), xmlAttributeText(node, "sid"), xmlAttributeText(node, "hash"),
                                       flag(node, "windows"), flag(node, "sysadmin")});
        } else if (isXmlElement(node, "database")) {
            SqlServerDatabase database;
            database.name = xmlAttributeText(node, "name");
            if (xmlHasProp(node, reinterpret_cast<const xmlChar*>("state")))
                database.state = xmlAttributeText(node, "state");
            if (xmlHasProp(node, reinterpret_cast<const xmlChar*>("recovery")))
                database.recovery = xmlAttributeText(node, "recovery");
            database.readOnly = flag(node, "readonly");
            database.fullBackup = flag(node, "fullbackup");
            uint64_t logTime = 0;
            // A text that is refused leaves logTime at 0. The INT64_MAX limit keeps the cast from
            // producing a negative time.
            if (readDecimal(xmlAttributeText(node, "logtime"), INT64_MAX, logTime))
                database.logTime = static_cast<int64_t>(logTime);
            for (xmlNode* child = node->children; child; child = child->next) {
                if (isXmlElement(child, "file"))
                    database.files.push_back({xmlAttributeText(child, "logical"), xmlAttributeText(child, "physical")});
                else if (isXmlElement(child, "user"))
                    database.users.push_back({xmlAttributeText(child, "name"), xmlAttributeText(child, "sid")});
            }
            instance.databases.push_back(std::move(database));
        }
    }
    return true;
}

int writeSqlServerInstance(const SqlServerInstanceLock& lock, const SqlServerInstance& instance)
{
    // The name is checked as well as compared, because a lock made with an invalid name still
    // carries that name and would match an instance of the same name.
    if (lock.name() != instance.name || !isValidSqlServerInstanceName(instance.name))
        return EINVAL;
    // The attribute names here must stay the same as those readSqlServerInstance looks up. Each
    // free text goes through escapedAttribute so that a quote or "&" in it cannot break the
    // document, and yesNo gives just the words that flag understands.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<instance version=\"" +
                       escapedAttribute(instance.version) + "\" errorlog=\"" + escapedAttribute(instance.errorLog) +
                       "\" networkname=\"" + escapedAttribute(instance.networkName) + "\" binary=\"" +
                       escapedAttribute(instance.binary) + "\" servicestate=\"" +
                       escapedAttribute(instance.serviceState) + "\" serviceaccount=\"" +
                       escapedAttribute(instance.serviceAccount) + "\">\n";
    for (const SqlServerLogin& login : instance.logins)
        text += "  <login name=\"" + escapedAttribute(login.name) + "\" sid=\"" + escapedAttribute(login.sid) +
                "\" hash=\"" + escapedAttribute(login.hash) + "\" windows=\"" + yesNo(login.windows) +
                "\" sysadmin=\"" + yesNo(login.sysadmin) + "\"/>\n";
    for (const SqlServerDatabase& database : instance.databases) {
        text += "  <database name=\"" + escapedAttribute(database.name) + "\" state=\"" +
                escapedAttribute(database.state) + "\" recovery=\"" + escapedAttribute(database.recovery) +
                "\" readonly=\"" + yesNo(database.readOnly) + "\" fullbackup=\"" + yesNo(database.fullBackup) +
                "\" logtime=\"" + std::to_string(database.logTime) + "\">\n";
        for (const SqlServerFile& file : database.files)
            text += "    <file logical=\"" + escapedAttribute(file.logical) + "\" physical=\"" +
                    escapedAttribute(file.physical) + "\"/>\n";
        for (const SqlServerUser& user : database.users)
            text +=
                "    <user name=\"" + escapedAttribute(user.name) + "\" sid=\"" + escapedAttribute(user.sid) + "\"/>\n";
        text += "  </database>\n";
    }
    text += "</instance>\n";
    // Mode 0644 lets other accounts read the document but only its owner write it.
    return writeFileHoldingLock(lock, fileOf(instance.name, ".xml"), text, 0644);
}

bool sqlServerProductVersion(const SqlServerInstance& instance, uint16_t parts[4])
{
    std::string text = instance.version;
    // The last "(" is taken, so "SQL Server 2019 (RTM) (15.0.2000.5)" still gives 15.0.2000.5.
    // Without a closing bracket the rest of the text is used.
    const size_t open = text.rfind('(');
    if (open != std::string::npos) {
        const size_t close = text.find(')', open);
        text = text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // Each number after the first needs a dot before it: "15.0.2000" runs out of text at
            // the fourth and is refused. The parts read until then have already been stored, so
            // the array means nothing after false.
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
        uint32_t value = 0;
        const size_t begin = at;
        // Five digits at most keep the value under 100000, far from overflow. "65536" is read and
        // then fails the range test; the sixth digit of "123456" is left over and fails the next
        // dot or end test.
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - begin < 5)
            value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
        if (at == begin || value > 0xFFFF)
            return false;
        parts[i] = static_cast<uint16_t>(value);
    }
    // Text left after the fourth number, as in "15.0.2000.5.1", makes the whole version
    // unreadable.
    return at == text.size();
}

bool readSqlWriterState(std::string& state)
{
    std::string text;
    if (!readWholeFile(folder() + "/writer.conf", text))
        return false;
    // A file without a "state=" line means running; with several such lines the last one wins.
    state = "Running";
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        // Without this, a file with Windows line ends would give "Stopped" with a carriage return
        // at its end.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("state=", 0) == 0)
            state = line.substr(6);
        // When the last line has no newline, end is the text's size, so this steps past it and
        // ends the loop.
        begin = end + 1;
    }
    return true;
}

std::string sqlServerPasswordHash(const std::string& password)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    // SHA-256 gives 32 bytes, so the text has 64 characters. "%02x" keeps the leading zero (5
    // becomes "05"), and the buffer's third char holds the terminator.
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// The lock is on a file beside the document, not on the document itself: an atomic write puts a
// new file in the document's place, and a lock on the old one would no longer keep others out.
SqlServerInstanceLock::SqlServerInstanceLock(const std::string& name)
    : ExclusiveFileLock(isValidSqlServerInstanceName(name) ? fileOf(name, ".lock") : std::string()), name_(name)
{
}

} // namespace platform
