/*
 * Keeps each Oracle database's description as an XML file named after its SID, and turns that file
 * into an OracleDatabase and back. A lookup by connect identifier goes through the sorted folder
 * listing, reads the files one after another and stops at the first that matches. Reading takes no
 * lock, so a caller that changes a database must construct its OracleDatabaseLock before reading
 * and keep it until writeOracleDatabase returns; otherwise it can overwrite a change made in
 * between. The record of runs is a separate text file with its own lock, independent of the
 * database locks.
 */
#include "hostagents/platform/oracle_databases.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/xml_nodes.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace platform {
namespace {

std::string oracleFolder() { return platformPath("oracle"); }
// Joins the name without checking it, so callers test the SID with isValidOracleSid first. For
// example "ORCL" with ".lock" gives "ORCL.lock" in the oracle folder.
std::string oracleFileOf(const std::string& sid, const char* suffix) { return oracleFolder() + "/" + sid + suffix; }

// Folds case byte by byte with toupper.
bool sameWord(const std::string& a, const std::string& b)
{
    // The sizes must be compared first: this form of std::equal reads as many characters from b as
    // a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts are needed because toupper is undefined for a negative char, which a
               // byte above 127 can be.
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Tries the SID, then each word of the services list. An empty identifier matches no word, since
// empty words are skipped.
bool answersTo(const OracleDatabase& database, const std::string& identifier)
{
    if (sameWord(database.sid, identifier))
        return true;
    std::string word;
    // The added blank ends the last word, so no separate test is needed after the loop: "sales,hr"
    // yields "sales" at the comma and "hr" at the added blank.
    for (char c : database.services + " ") {
        if (c == ' ' || c == ',' || c == '\t') {
            // Two separators in a row, as in "sales, hr", leave an empty word between them, which
            // is passed over.
            if (!word.empty() && sameWord(word, identifier))
                return true;
            word.clear();
        } else {
            word += c;
        }
    }
    return false;
}

} // namespace

bool isValidOracleSid(const std::string& sid)
{
    // The length and first-letter tests turn away "1ORCL" and a name of 13 characters before the
    // rest is looked at.
    if (sid.empty() || sid.size() > 12 || !std::isalpha(static_cast<unsigned char>(sid[0])))
        return false;
    // The accepted characters include neither a slash nor a dot, so a valid SID is a single file
    // name within the oracle folder.
    return std::all_of(sid.begin(), sid.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#';
    });
}

std::vector<std::string> listOracleDatabases()
{
    std::vector<std::string> sids;
    DIR* directory = ::opendir(oracleFolder().c_str());
    // A folder that cannot be opened, such as one not created yet, counts as holding no databases;
    // the caller gets no error.
    if (!directory)
        return sids;
    while (struct dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        // More than four characters are required so that the subtraction cannot wrap and a file
        // named just ".xml" is left out. "ORCL.xml" has 8 characters, is compared from position 4
        // and is cut to "ORCL". Lock files and the record in the same folder fail the suffix test.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            name.resize(name.size() - 4);
            if (isValidOracleSid(name))
                sids.push_back(name);
        }
    }
    ::closedir(directory);
    // readdir gives no particular order; sorting makes the listing, and so the first match in
    // findOracleDatabase, repeatable.
    std::sort(sids.begin(), sids.end());
    return sids;
}

bool readOracleDatabase(const std::string& sid, OracleDatabase& database, std::string& error)
{
    // Checked before the SID becomes part of a path.
    if (!isValidOracleSid(sid)) {
        error = "not a SID";
        return false;
    }
    std::string content;
    if (!readWholeFile(oracleFileOf(sid, ".xml"), content)) {
        error = "no file for database " + sid;
        return false;
    }
    // The parser's global set-up runs once per process, even when several threads make their first
    // read together.
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    // NONET keeps libxml from fetching anything over the network, and the other two options keep
    // it from printing, so a failure is told only through `error`. The "database.xml" here is just
    // a label for the document; the content comes from memory.
    XmlDocumentPtr document(
        xmlReadMemory(content.data(), static_cast<int>(content.size()), "database.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // Text that does not parse gives a null document, which ends in the same error as a wrong root
    // element.
    xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
    if (!root || !isXmlElement(root, "database")) {
        error = "the file of database " + sid + " is no database document";
        return false;
    }
    // Resetting restores the defaults and empties the lists, which the loop below only appends to.
    // It comes after the last check that can fail, so a failed read leaves the caller's object as
    // it was.
    database = OracleDatabase();
    // The file's name is the SID; an attribute that says otherwise does not rename it.
    database.sid = sid;
    database.services = xmlAttributeText(root, "services");
    // Asking whether the attribute exists tells a missing one from an empty one: without `version`
    // the default "19.0.0.0.0" stays, while version="" makes the field empty.
    if (xmlHasProp(root, reinterpret_cast<const xmlChar*>("version")))
        database.version = xmlAttributeText(root, "version");
    if (xmlHasProp(root, reinterpret_cast<const xmlChar*>("status")))
        database.status = xmlAttributeText(root, "status");
    // Only the exact word "true" turns these flags on; "TRUE", "1" or a missing attribute leaves
    // them off.
    database.osAuthentication = xmlAttributeText(root, "osauth") == "true";
    database.keepOpen = xmlAttributeText(root, "keepopen") == "true";
    // The same rule as for `version` and `status`: the field is overwritten only when the
    // attribute is present, so the defaults of OracleDatabase apply otherwise.
    const auto optional = [&](const char* name, std::string& field) {
        if (xmlHasProp(root, reinterpret_cast<const xmlChar*>(name)))
            field = xmlAttributeText(root, name);
    };
    optional("dbid", database.dbid);
    optional("dbname", database.dbname);
    optional("logmode", database.logmode);
    optional("openmode", database.openmode);
    optional("role", database.role);
    optional("incarnation", database.incarnation);
    optional("bct", database.bct);
    optional("recoverydest", database.recoverydest);
    optional("spfile", database.spfile);
    optional("compatible", database.compatible);
    optional("omf", database.omf);
    optional("cfautobackup", database.cfautobackup);
    optional("retention", database.retention);
    // Children may come in any order and mixed; the order within one kind is kept. Elements of
    // other names are skipped, and since they are not stored, a later write drops them. The braced
    // lists fill the structs by position, so they must follow the order of the fields in the
    // header. Unlike the root's attributes, an empty child attribute gets the default too, where
    // one is given here.
    for (xmlNode* node = root->children; node; node = node->next) {
        const auto text = [node](const char* name) { return xmlAttributeText(node, name); };
        if (isXmlElement(node, "user"))
            database.users.push_back({text("name"), text("password"), text("role")});
        else if (isXmlElement(node, "datafile"))
            database.datafiles.push_back(
                {text("file"), text("tablespace"), text("path"), text("status").empty() ? "ONLINE" : text("status"),
                 text("readonly") == "true", text("backup").empty() ? "NOT ACTIVE" : text("backup")});
        else if (isXmlElement(node, "tempfile"))
            database.tempfiles.emplace_back(text("path"), text("bytes"));
        else if (isXmlElement(node, "redo"))
            database.redo.emplace_back(text("group"), text("bytes"));
        else if (isXmlElement(node, "archivelog"))
            database.archivelogs.push_back({text("thread").empty() ? "1" : text("thread"), text("sequence"),
                                            text("first"), text("next"), text("bytes"),
                                            text("backups").empty() ? "0" : text("backups")});
        else if (isXmlElement(node, "rmanjob"))
            database.rmanjobs.push_back({text("type"), text("start"), text("end"), text("input"), text("output"),
                                         text("status").empty() ? "COMPLETED" : text("status"),
                                         text("errors").empty() ? "0" : text("errors")});
        else if (isXmlElement(node, "session"))
            database.sessions.emplace_back(text("id"), text("program"));
        else if (isXmlElement(node, "imagecopy"))
            database.imagecopies.push_back({text("key"), text("file"), text("tag"), text("path"),
                                            text("cataloged") != "false",
                                            text("status").empty() ? "AVAILABLE" : text("status")});
        else if (isXmlElement(node, "backupset"))
            database.backupsets.push_back(
                {text("key"), text("file"), text("tag"), text("path"), text("applied") == "true"});
    }
    return true;
}

int writeOracleDatabase(const OracleDatabaseLock& lock, const OracleDatabase& database)
{
    // The comparison is exact, so a lock taken for "orcl" does not serve a database whose sid is
    // "ORCL".
    if (lock.sid() != database.sid)
        return EINVAL; // another database's lock guards nothing of this one
    // Still needed after the lock test, because a lock object made with an invalid SID keeps that
    // text and would compare equal.
    if (!isValidOracleSid(database.sid))
        return EINVAL;
    // The root tag stays open while attributes are added and is closed after `retention`. Names
    // written here must match those readOracleDatabase asks for, so a new field needs a change in
    // both.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<database sid=\"" +
                       escapedAttribute(database.sid) + "\" services=\"" + escapedAttribute(database.services) +
                       "\" version=\"" + escapedAttribute(database.version) + "\" status=\"" +
                       escapedAttribute(database.status) + "\" osauth=\"" +
                       (database.osAuthentication ? "true" : "false") + "\"";
    // Written only when set, as reading takes a missing attribute for false.
    if (database.keepOpen)
        text += " keepopen=\"true\"";
    // Each attribute brings its own leading blank, so the pieces can be joined directly; the value
    // is escaped here, so callers pass it raw.
    const auto attribute = [](const char* name, const std::string& value) {
        return std::string(" ") + name + "=\"" + escapedAttribute(value) + "\"";
    };
    text += attribute("dbid", database.dbid) + attribute("dbname", database.dbname) +
            attribute("logmode", database.logmode) + attribute("openmode", database.openmode) +
            attribute("role", database.role) + attribute("incarnation", database.incarnation) +
            attribute("bct", database.bct) + attribute("recoverydest", database.recoverydest) +
            attribute("spfile", database.spfile) + attribute("compatible", database.compatible) +
            attribute("omf", database.omf) + attribute("cfautobackup", database.cfautobackup) +
            attribute("retention", database.retention) + ">\n";
    for (const OracleUser& user : database.users)
        text += "  <user" + attribute("name", user.name) + attribute("password", user.password) +
                attribute("role", user.role) + "/>\n";
    for (const OracleDatafile& file : database.datafiles)
        text += "  <datafile" + attribute("file", file.file) + attribute("tablespace", file.tablespace) +
                attribute("path", file.path) + attribute("status", file.status) +
                attribute("readonly", file.readonly ? "true" : "false") + attribute("backup", file.backup) + "/>\n";
    for (const auto& [path, bytes] : database.tempfiles)
        text += "  <tempfile" + attribute("path", path) + attribute("bytes", bytes) + "/>\n";
    for (const auto& [group, bytes] : database.redo)
        text += "  <redo" + attribute("group", group) + attribute("bytes", bytes) + "/>\n";
    for (const OracleArchivelog& log : database.archivelogs)
        text += "  <archivelog" + attribute("thread", log.thread) + attribute("sequence", log.sequence) +
                attribute("first", log.first) + attribute("next", log.next) + attribute("bytes", log.bytes) +
                attribute("backups", log.backups) + "/>\n";
    for (const OracleRmanJob& job : database.rmanjobs)
        text += "  <rmanjob" + attribute("type", job.type) + attribute("start", job.start) +
                attribute("end", job.end) + attribute("input", job.input) + attribute("output", job.output) +
                attribute("status", job.status) + attribute("errors", job.errors) + "/>\n";
    for (const auto& [id, program] : database.sessions)
        text += "  <session" + attribute("id", id) + attribute("program", program) + "/>\n";
    for (const OracleImageCopy& copy : database.imagecopies)
        text += "  <imagecopy" + attribute("key", copy.key) + attribute("file", copy.file) +
                attribute("tag", copy.tag) + attribute("path", copy.path) +
                attribute("cataloged", copy.cataloged ? "true" : "false") + attribute("status", copy.status) + "/>\n";
    for (const OracleBackupSet& set : database.backupsets)
        text += "  <backupset" + attribute("key", set.key) + attribute("file", set.file) + attribute("tag", set.tag) +
                attribute("path", set.path) + attribute("applied", set.applied ? "true" : "false") + "/>\n";
    text += "</database>\n";
    // The whole text is built before the disk is touched; a failure to make the folder returns
    // before any file is written.
    if (int err = makeDirectories(oracleFolder(), 0700))
        return err;
    return writeFileHoldingLock(lock, oracleFileOf(database.sid, ".xml"), text, 0600);
}

bool findOracleDatabase(const std::string& identifier, OracleDatabase& database)
{
    for (const std::string& sid : listOracleDatabases()) {
        OracleDatabase candidate;
        std::string error;
        // A file that cannot be read or parsed is skipped and its reason dropped, so one bad file
        // does not stop the search. When two databases share a service name, the one whose SID
        // sorts first wins.
        if (readOracleDatabase(sid, candidate, error) && answersTo(candidate, identifier)) {
            database = std::move(candidate);
            return true;
        }
    }
    return false;
}

int appendOracleRecord(const std::string& lines)
{
    // Held until the function returns, so the lines of two runs cannot mix even when one append
    // takes several writes.
    ExclusiveFileLock lock(oracleFolder() + "/record.lock", 0600, 0700);
    if (!lock.held())
        return lock.errnoValue();
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // when record.txt is a symbolic link.
    int fd = ::open((oracleFolder() + "/record.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                    0600);
    if (fd < 0)
        return errno;
    size_t done = 0;
    int err = 0;
    // A write may take fewer bytes than asked: if 60 of 100 go through, the next round starts at
    // byte 60 with 40 left.
    while (done < lines.size()) {
        ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, so EIO stands in for it; going on could loop
        // forever.
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A close error counts only if no write failed before, so the first cause is returned. EINTR
    // is ignored because Linux has already released the descriptor then.
    if (::close(fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
    return err;
}

// The base is built before sid_, so the check uses the parameter. An invalid SID hands the base an
// empty path instead of a file name made from it.
OracleDatabaseLock::OracleDatabaseLock(const std::string& sid)
    : ExclusiveFileLock(isValidOracleSid(sid) ? oracleFileOf(sid, ".lock") : std::string(), 0600, 0700), sid_(sid)
{
}

} // namespace platform
