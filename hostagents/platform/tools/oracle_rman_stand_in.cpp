/*
 * Answers a fixed set of RMAN command forms by working on real files and on a repository record
 * kept per SID. runCommand normalises the text, settles channel and other session commands at
 * once, and turns away an unknown form before it takes the lock. For the rest it holds the
 * database's lock while it reads the record, lets a branch or helper change it in memory, and
 * writes it back. A datafile is first copied whole; later backups write sets of differing blocks,
 * which recoverCopy folds into the copy. The RunBlock carries channels between calls, so an
 * allocate command has to come before a backup.
 */
#include "hostagents/platform/tools/oracle_rman_stand_in.h"

#include "hostagents/platform/oracle_databases.h"
#include "hostagents/platform/path_mapping.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace rman_stand_in {
namespace {

using platform::OracleDatabase;

// Only the step at which levelOneSet compares. Each record in a set carries its own offset and
// length, so applySet does not depend on this value.
constexpr size_t kBlockSize = 8192;
// Written first in a set and checked by applySet, which refuses a set that begins otherwise; a
// changed text makes the sets already on disk unreadable.
const char* const kSetMagic = "zur-level1-set\n";

// Blanks collapsed; lower case outside quotes.
std::string commandForm(const std::string& text)
{
    std::string out;
    char quote = 0;
    bool blank = false;
    for (char c : text) {
        // A blank is only remembered here and written once another character follows, so blanks at
        // either end vanish. Inside quotes this branch is skipped and paths keep their blanks and
        // case: "CATALOG  START WITH 'D:\My  Dir' " becomes "catalog start with 'D:\My  Dir'".
        if (!quote && std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        if (quote) {
            if (c == quote)
                quote = 0;
            out += c;
        } else {
            // A doubled quote inside a literal closes it and opens it again at once, so both
            // characters are kept and the text after them still counts as quoted.
            if (c == '\'')
                quote = c;
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

// Takes the inside of a literal, without its outer quotes: it''s gives it's. The doubling has to
// survive until after the match, since the command patterns rely on it to find the literal's end.
std::string unquoted(const std::string& literal)
{
    std::string out;
    for (size_t i = 0; i < literal.size(); ++i) {
        out += literal[i];
        if (literal[i] == '\'' && i + 1 < literal.size() && literal[i + 1] == '\'')
            ++i;
    }
    return out;
}

std::string upper(std::string text)
{
    // The unsigned char parameter matters: toupper is undefined for the negative values a plain
    // char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

bool sameNoCase(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

bool readBytes(const std::string& windowsPath, std::string& bytes)
{
    const std::string path = platform::hostPath(windowsPath);
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in)
        return false;
    // Loads the whole file into memory, so backup and merge each need room for a datafile and its
    // copy at once.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Whole or not at all: a run killed while it writes leaves no part of a copy under a copy's name.
bool writeBytes(const std::string& windowsPath, const std::string& bytes)
{
    const std::string path = platform::hostPath(windowsPath);
    if (path.empty())
        return false;
    // The partial file lies beside its target, so the rename stays within one folder and replaces
    // an older file in a single step.
    const std::string partial = path + ".part";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is closed before this test because buffered bytes may fail to reach the disk only
    // at the close.
    if (out.fail() || ::rename(partial.c_str(), path.c_str()) != 0) {
        ::unlink(partial.c_str());
        return false;
    }
    return true;
}

// True for anything stat finds at the path, a folder included; a path with no host form counts as
// absent.
bool exists(const std::string& windowsPath)
{
    struct stat status {};
    const std::string path = platform::hostPath(windowsPath);
    return !path.empty() && ::stat(path.c_str(), &status) == 0;
}

// Copies and sets share one run of numbers: with copies 3 and 7 and a set 5 the next key is 8, and
// an empty repository starts at 1. The key is not reserved, so a caller must add its entry before
// it asks for another.
std::string nextKey(const OracleDatabase& database)
{
    unsigned long key = 0;
    for (const auto& copy : database.imagecopies)
        key = std::max(key, std::strtoul(copy.key.c_str(), nullptr, 10));
    for (const auto& set : database.backupsets)
        key = std::max(key, std::strtoul(set.key.c_str(), nullptr, 10));
    return std::to_string(key + 1);
}

// The day of the call as RMAN prints it, whatever the locale: 5 March 2024 gives 05-MAR-24.
// tm_year counts from 1900, so 124 % 100 yields the 24.
std::string today()
{
    static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d-%s-%02d", local.tm_mday, kMonths[local.tm_mon], local.tm_year % 100);
    return text;
}

// "<folder>\%U" with the name in place of %U.
std::string formatted(const std::string& format, const std::string& name)
{
    std::string path = format;
    const size_t at = path.find("%U");
    // Only the first %U is replaced. Without one the name is joined on as it is, with no
    // separator, so such a format has to end in its own backslash.
    return at == std::string::npos ? path + name : path.replace(at, 2, name);
}

// Ends inside an open quotation; the caller adds the path and the closing quote.
const std::string kCreateError = "ORA-19504: failed to create file \"";

// The pointer leads into database.imagecopies, so it is good only until an entry is added or
// erased. Uncataloged copies are passed over even when their tag matches.
platform::OracleImageCopy* copyOfTag(OracleDatabase& database, const std::string& file, const std::string& tag)
{
    for (auto& copy : database.imagecopies)
        if (copy.cataloged && copy.file == file && sameNoCase(copy.tag, tag))
            return &copy;
    return nullptr;
}

// A level-1 set: the copy's new size, then (offset, length, bytes) of each block that differs.
std::string levelOneSet(const std::string& copy, const std::string& datafile)
{
    // The full size goes first so that applySet can also shorten a copy whose datafile has shrunk,
    // a change no block record would show.
    std::string set = kSetMagic + std::to_string(datafile.size()) + "\n";
    for (size_t offset = 0; offset < datafile.size(); offset += kBlockSize) {
        const size_t length = std::min(kBlockSize, datafile.size() - offset);
        // The size test comes first because compare throws when the offset lies past the copy's
        // end. A block reaching beyond the copy is always stored: with a copy of 16384 bytes and a
        // datafile of 20000, the last record is "16384 3616" and its bytes, even if nothing else
        // changed.
        if (offset + length <= copy.size() && copy.compare(offset, length, datafile, offset, length) == 0)
            continue;
        set += std::to_string(offset) + " " + std::to_string(length) + "\n" + datafile.substr(offset, length);
    }
    return set;
}

// Rebuilds the datafile's content in `copy` from a set that levelOneSet made. On false the copy
// may already be resized or partly overwritten, so the caller must throw it away, as recoverCopy
// does by writing only after success.
bool applySet(const std::string& set, std::string& copy)
{
    const std::string magic = kSetMagic;
    if (set.compare(0, magic.size(), magic) != 0)
        return false;
    size_t at = magic.size();
    size_t end = set.find('\n', at);
    if (end == std::string::npos)
        return false;
    // Sized before any record is applied: growth makes room for blocks past the old end, and the
    // bounds test below measures against the new size.
    copy.resize(std::strtoull(set.c_str() + at, nullptr, 10));
    at = end + 1;
    while (at < set.size()) {
        // The line break is sought only from the start of a record's header. The block bytes may
        // contain line breaks themselves, so they are stepped over by length and not searched.
        end = set.find('\n', at);
        if (end == std::string::npos)
            return false;
        char* rest = nullptr;
        const size_t offset = std::strtoull(set.c_str() + at, &rest, 10);
        const size_t length = std::strtoull(rest, nullptr, 10);
        at = end + 1;
        // A set cut short, or a record pointing outside the copy, ends the merge here.
        if (at + length > set.size() || offset + length > copy.size())
            return false;
        copy.replace(offset, length, set, at, length);
        at += length;
    }
    return true;
}

// Replaces whatever was printed so far, so a failure on the third datafile returns the error lines
// alone, without the messages for the first two.
Outcome failed(std::string& printed, const std::string& lines)
{
    printed = lines;
    return Outcome::Failed;
}

// Decides for each datafile between a block set and a whole new copy. Entries are added as each
// file is finished, and runCommand stores them even if a later datafile fails, so the files
// already written stay known to the repository.
Outcome backupForRecoverOfCopy(OracleDatabase& database, const std::string& tag, const RunBlock& block,
                               std::string& printed)
{
    if (block.channels.empty())
        return failed(printed, "RMAN-03002: failure of backup command\nRMAN-06171: no channel with a format to "
                               "write the copies (the stand-in needs one)\n");
    size_t channel = 0;
    for (const platform::OracleDatafile& datafile : database.datafiles) {
        std::string bytes;
        if (!readBytes(datafile.path, bytes))
            return failed(printed, "RMAN-03002: failure of backup command\nORA-01157: cannot identify/lock data "
                                   "file " + datafile.file + "\n");
        // Datafiles are dealt to the channels in turn: with two channels, files one and three go
        // to the first and file two to the second.
        const auto& [name, format] = block.channels[channel++ % block.channels.size()];
        const std::string key = nextKey(database);
        platform::OracleImageCopy* copy = copyOfTag(database, datafile.file, tag);
        std::string copyBytes;
        // A set is of use only against a copy that can be read now. On a first run, or when the
        // copy is marked EXPIRED or its file is gone, control falls through and a whole copy is
        // made instead.
        if (copy && copy->status == "AVAILABLE" && readBytes(copy->path, copyBytes)) {
            const std::string path = formatted(format, "incr_" + database.sid + "_FNO-" + datafile.file + "_" + key);
            if (!writeBytes(path, levelOneSet(copyBytes, bytes)))
                return failed(printed, "RMAN-03009: failure of backup command on " + name + " channel\n" +
                                           kCreateError + path + "\"\n");
            // Entered as not yet applied, which is what recoverCopy looks for. The tag is stored
            // in upper case, though lookups ignore case anyway.
            database.backupsets.push_back({key, datafile.file, upper(tag), path, false});
            printed += "channel " + name + ": starting incremental level 1 datafile backup set\ninput datafile file "
                       "number=" + datafile.file + " name=" + datafile.path + "\npiece handle=" + path + " tag=" +
                       upper(tag) + "\n";
            continue;
        }
        const std::string path = formatted(format, "data_D-" + database.sid + "_I-" + database.dbid + "_TS-" +
                                                       datafile.tablespace + "_FNO-" + datafile.file + "_" + key);
        if (!writeBytes(path, bytes))
            return failed(printed, "RMAN-03009: failure of backup command on " + name + " channel\n" + kCreateError +
                                       path + "\"\nORA-27040: file create error, unable to create file\n");
        database.imagecopies.push_back({key, datafile.file, upper(tag), path, true, "AVAILABLE"});
        printed += "channel " + name + ": starting datafile copy\ninput datafile file number=" + datafile.file +
                   " name=" + datafile.path + "\noutput file name=" + path + " tag=" + upper(tag) + "\n";
    }
    return Outcome::Done;
}

// Merges the tag's waiting sets in the order the repository holds them; where two sets carry the
// same block, the later one wins. With nothing waiting it still succeeds and prints only the
// closing line.
Outcome recoverCopy(OracleDatabase& database, const std::string& tag, std::string& printed)
{
    for (platform::OracleBackupSet& set : database.backupsets) {
        if (set.applied || !sameNoCase(set.tag, tag))
            continue;
        platform::OracleImageCopy* copy = copyOfTag(database, set.file, tag);
        std::string setBytes;
        std::string copyBytes;
        // The order counts: both files are read, the merge is done in memory, and the copy on disk
        // is replaced only if everything before went well.
        if (!copy || !readBytes(set.path, setBytes) || !readBytes(copy->path, copyBytes) ||
            !applySet(setBytes, copyBytes) || !writeBytes(copy->path, copyBytes))
            return failed(printed, "RMAN-03002: failure of recover command\nORA-19625: error identifying file " +
                                       set.path + "\n");
        // Marked only after the merged copy is in place. From then on the set is skipped by later
        // merges and listed as obsolete by reportObsolete.
        set.applied = true;
        printed += "recovering datafile copy file number=" + set.file + " name=" + copy->path + "\n";
    }
    printed += "Finished recover\n";
    return Outcome::Done;
}

// The datafile number of a copy the stand-in named: "data_D-<sid>_I-<dbid>_TS-<space>_FNO-<n>_<key>".
std::string fileNumberOfName(const std::string& path)
{
    static const std::regex name(R"(data_D-[^\\]*_FNO-([0-9]+)_[0-9]+)");
    // A path without a backslash gives npos, and npos + 1 wraps to 0, so the whole text is taken
    // as the name.
    const std::string base = path.substr(path.find_last_of('\\') + 1);
    std::smatch match;
    // The whole name has to fit: data_D-ZUR_I-12_TS-USERS_FNO-4_9 gives 4, while the same name
    // with .part after it gives an empty string, which keeps leftovers of writeBytes out of the
    // catalog.
    return std::regex_match(base, match, name) ? match[1].str() : std::string();
}

// Catalogs the file; false when it is no datafile copy.
bool catalogCopy(OracleDatabase& database, const std::string& path, std::string& printed)
{
    for (auto& copy : database.imagecopies)
        if (copy.path == path) {
            if (!exists(path))
                return false;
            // A known path gets its old entry back, key and tag unchanged, so an uncataloged copy
            // can again serve the backups and merges of its tag.
            copy.cataloged = true;
            copy.status = "AVAILABLE";
            printed += "cataloged datafile copy\ndatafile copy file name=" + path + " RECID=" + copy.key + "\n";
            return true;
        }
    // For a path new to the repository, the name is the only source of the datafile number; a file
    // named otherwise cannot be cataloged.
    const std::string file = fileNumberOfName(path);
    if (file.empty() || !exists(path))
        return false;
    const std::string key = nextKey(database);
    database.imagecopies.push_back({key, file, "", path, true, "AVAILABLE"});
    printed += "cataloged datafile copy\ndatafile copy file name=" + path + " RECID=" + key + "\n";
    return true;
}

// Takes a folder, not a name prefix, and looks only at regular files directly in it. A folder that
// cannot be opened counts as empty and the command still succeeds.
Outcome catalogStartWith(OracleDatabase& database, const std::string& folder, std::string& printed)
{
    const std::string host = platform::hostPath(folder);
    std::vector<std::string> names;
    if (DIR* directory = host.empty() ? nullptr : ::opendir(host.c_str())) {
        while (struct dirent* entry = ::readdir(directory))
            if (entry->d_type == DT_REG)
                names.push_back(entry->d_name);
        ::closedir(directory);
    }
    // readdir promises no order; sorting makes new copies receive their keys in name order.
    std::sort(names.begin(), names.end());
    printed += "searching for all files that match the pattern " + folder + "\n";
    // The result is ignored on purpose of the command's form: files that are no datafile copies
    // are simply passed over.
    for (const std::string& name : names)
        catalogCopy(database, folder + "\\" + name, printed);
    return Outcome::Done;
}

// Shared by the show and configure commands, so both print the policy alike; only REDUNDANCY 1
// gets the default mark.
std::string retentionLine(const OracleDatabase& database)
{
    const std::string policy = upper(database.retention);
    return "CONFIGURE RETENTION POLICY TO " + policy + ";" + (policy == "REDUNDANCY 1" ? " # default" : "") + "\n";
}

// Keeps one copy for each datafile, the cataloged one with the highest key whatever its tag, and
// lists the others along with the sets already merged. It neither deletes nor changes anything.
Outcome reportObsolete(const OracleDatabase& database, std::string& printed)
{
    std::map<std::string, std::string> newest; // file -> key of its newest cataloged copy
    // Looking up a file for the first time creates an empty entry, and the empty() test must come
    // first because stoul throws on empty text. Keys are compared as numbers: 10 is newer than 9,
    // though it sorts before it as text.
    for (const auto& copy : database.imagecopies)
        if (copy.cataloged && (newest[copy.file].empty() || std::stoul(copy.key) > std::stoul(newest[copy.file])))
            newest[copy.file] = copy.key;
    std::string rows;
    for (const auto& copy : database.imagecopies)
        if (copy.cataloged && copy.key != newest[copy.file])
            rows += "Datafile Copy        " + copy.key + "      " + today() + "          " + copy.path + "\n";
    for (const auto& set : database.backupsets)
        if (set.applied)
            rows += "Backup Set           " + set.key + "      " + today() + "         \n  Backup Piece       " +
                    set.key + "      " + today() + "          " + set.path + "\n";
    printed += "RMAN retention policy will be applied to the command\nRMAN retention policy is set to redundancy 1\n";
    printed += rows.empty() ? "no obsolete backups found\n"
                            : "Report of obsolete backups and copies\nType                 Key    Completion Time    "
                              "Filename/Handle\n-------------------- ------ ------------------ --------------------\n" +
                                  rows;
    return Outcome::Done;
}

// Crosschecks or deletes the one cataloged copy at a path. A crosscheck that finds the file gone
// still returns Done; it records EXPIRED and prints that validation failed.
Outcome datafileCopyCommand(OracleDatabase& database, bool remove, const std::string& path, std::string& printed)
{
    // Windows names: the repository's copy answers in any letter case.
    const auto copy = std::find_if(database.imagecopies.begin(), database.imagecopies.end(),
                                   [&](const auto& entry) { return entry.cataloged && sameNoCase(entry.path, path); });
    if (copy == database.imagecopies.end())
        return failed(printed, "RMAN-03002: failure of " + std::string(remove ? "delete" : "crosscheck") +
                                   " command\nRMAN-20230: datafile copy not found in the repository\n");
    if (!remove) {
        copy->status = exists(copy->path) ? "AVAILABLE" : "EXPIRED";
        printed += (copy->status == "AVAILABLE" ? "validation succeeded" : "validation failed") +
                   std::string(" for datafile copy\ndatafile copy file name=") + copy->path + "\n";
        return Outcome::Done;
    }
    const std::string host = platform::hostPath(copy->path);
    // A file already gone is no error and its entry is still removed. If an existing file cannot
    // be deleted, the entry stays, so the repository goes on naming it.
    if (exists(copy->path) && ::unlink(host.c_str()) != 0)
        return failed(printed, "RMAN-03009: failure of delete command\nORA-19624: operation failed on " + copy->path +
                                   "\n");
    // Printed before the erase, which invalidates the iterator these values are read through.
    printed += "deleted datafile copy\ndatafile copy file name=" + copy->path + " RECID=" + copy->key + "\n";
    database.imagecopies.erase(copy);
    return Outcome::Done;
}

// Asks only that each datafile has a cataloged copy whose file exists now; neither its recorded
// status nor its content is looked at. The first datafile without one ends the check.
Outcome restoreValidate(const OracleDatabase& database, std::string& printed)
{
    for (const auto& datafile : database.datafiles) {
        const bool found = std::any_of(database.imagecopies.begin(), database.imagecopies.end(), [&](const auto& c) {
            return c.cataloged && c.file == datafile.file && exists(c.path);
        });
        if (!found)
            return failed(printed, "RMAN-03002: failure of restore command\nRMAN-06026: some targets not found - "
                                   "aborting restore\nRMAN-06023: no backup or copy of datafile " +
                                       datafile.file + " found to restore\n");
    }
    printed += "channel d1: validation complete\nFinished restore\n";
    return Outcome::Done;
}

} // namespace

Outcome runCommand(const std::string& sid, const std::string& command, RunBlock& block, std::string& printed)
{
    printed.clear();
    const std::string text = commandForm(command);
    // Patterns are written in lower case because commandForm has lowered everything outside
    // quotes, and a command must fit one in full. Being static, they are compiled once, on the
    // first call.
    static const std::regex allocate(R"(allocate channel (\w+) device type disk( format '((?:[^']|'')*)')?)");
    static const std::regex release(R"(release channel (\w+))");
    static const std::regex maxcorrupt(R"(set maxcorrupt for datafile [0-9]+ to [0-9]+)");
    static const std::regex configure(R"(configure retention policy to (none|redundancy ([0-9]+)|recovery window of ([0-9]+) days))");
    static const std::regex backup(
        R"(backup incremental level 1 for recover of copy with tag '(\w+)' database( skip inaccessible)?)");
    static const std::regex recover(R"(recover copy of database with tag '(\w+)')");
    static const std::regex startWith(R"(catalog start with '((?:[^']|'')*)'( noprompt)?)");
    static const std::regex catalogLevel0(R"(catalog datafilecopy '((?:[^']|'')*)' level 0)");
    static const std::regex uncatalog(R"(change (copy|backuppiece) tag '(\w+)' uncatalog)");
    static const std::regex crosscheck(R"(crosscheck (copy|backup) tag '(\w+)')");
    static const std::regex deleteExpired(R"(delete noprompt expired (copy|backup) tag '(\w+)')");
    static const std::regex deleteByTag(R"(delete noprompt (backup|backupset) tag='(\w+)')");
    static const std::regex onCopy(R"((crosscheck|delete noprompt) datafilecopy '((?:[^']|'')*)')");
    std::smatch match;
    // `match` refers into `text` and does not copy it, so `text` must stay unchanged while groups
    // are read. Each call overwrites the groups of the one before.
    const auto is = [&](const std::regex& form) { return std::regex_match(text, match, form); };
    // Commands that need no repository.
    if (is(allocate)) {
        // Channels add up in the caller's block over several calls. Without a format clause group
        // 3 is unmatched and the stored format is empty.
        block.channels.emplace_back(match[1].str(), unquoted(match[3].str()));
        printed = "allocated channel: " + match[1].str() + "\n";
        return Outcome::Done;
    }
    if (is(release)) {
        printed = "released channel: " + match[1].str() + "\n";
        return Outcome::Done;
    }
    if (is(maxcorrupt)) {
        printed = "executing command: SET MAXCORRUPT\n";
        return Outcome::Done;
    }
    const bool known = text == "show retention policy" || text == "report obsolete redundancy 1" ||
                       text == "restore validate database" || is(configure) || is(backup) || is(recover) ||
                       is(startWith) || is(catalogLevel0) || is(uncatalog) || is(crosscheck) || is(deleteExpired) ||
                       is(deleteByTag) || is(onCopy);
    if (!known)
        return Outcome::NotMine;
    // Held until the function returns, so no other holder of the lock can change the record
    // between the read here and the write at the end.
    platform::OracleDatabaseLock lock(sid);
    OracleDatabase database;
    std::string error;
    if (!lock.held() || !platform::readOracleDatabase(sid, database, error))
        return failed(printed, "RMAN-06171: not connected to target database\n");
    Outcome outcome = Outcome::Done;
    // Each form is matched again below: `match` holds the one in hand.
    if (text == "show retention policy") {
        printed = "RMAN configuration parameters for database with db_unique_name " + upper(sid) + " are:\n" +
                  retentionLine(database);
        return Outcome::Done;
    } else if (text == "report obsolete redundancy 1") {
        // The show, report and validate branches change nothing and return directly, without
        // writing the record back.
        return reportObsolete(database, printed);
    } else if (text == "restore validate database") {
        return restoreValidate(database, printed);
    } else if (is(configure)) {
        // Group 2 is set only for a redundancy and group 3 only for a recovery window: "recovery
        // window of 7 days" is stored as RECOVERY WINDOW OF 7 DAYS, and "none" sets neither.
        database.retention = match[2].matched   ? "REDUNDANCY " + match[2].str()
                             : match[3].matched ? "RECOVERY WINDOW OF " + match[3].str() + " DAYS"
                                                : "NONE";
        printed = "new RMAN configuration parameters:\n" + retentionLine(database) +
                  "new RMAN configuration parameters are successfully stored\n";
    } else if (is(backup)) {
        outcome = backupForRecoverOfCopy(database, match[1].str(), block, printed);
    } else if (is(recover)) {
        outcome = recoverCopy(database, match[1].str(), printed);
    } else if (is(startWith)) {
        outcome = catalogStartWith(database, unquoted(match[1].str()), printed);
    } else if (is(catalogLevel0)) {
        if (!catalogCopy(database, unquoted(match[1].str()), printed))
            outcome = failed(printed, "RMAN-03002: failure of catalog command\nORA-19625: error identifying file " +
                                          unquoted(match[1].str()) + "\n");
    } else if (is(uncatalog)) {
        const std::string tag = match[2].str();
        // Copies are only flagged and keep their entry, so catalogCopy can revive them by path.
        // Set entries are dropped for good. No file is touched in either case.
        if (match[1].str() == "copy") {
            for (auto& copy : database.imagecopies)
                if (sameNoCase(copy.tag, tag))
                    copy.cataloged = false;
        } else {
            database.backupsets.erase(std::remove_if(database.backupsets.begin(), database.backupsets.end(),
                                                     [&](const auto& set) { return sameNoCase(set.tag, tag); }),
                                      database.backupsets.end());
        }
        printed = "uncataloged\n";
    } else if (is(crosscheck)) {
        const std::string tag = match[2].str();
        // For "backup" nothing is recorded: whether a set's file exists is looked up when expired
        // sets are deleted.
        if (match[1].str() == "copy")
            for (auto& copy : database.imagecopies)
                if (copy.cataloged && sameNoCase(copy.tag, tag))
                    copy.status = exists(copy.path) ? "AVAILABLE" : "EXPIRED";
        printed = "Crosschecked objects\n";
    } else if (is(deleteExpired)) {
        const std::string tag = match[2].str();
        if (match[1].str() == "copy")
            database.imagecopies.erase(std::remove_if(database.imagecopies.begin(), database.imagecopies.end(),
                                                      [&](const auto& copy) {
                                                          // Goes by the status the last crosscheck stored, so
                                                          // a copy whose file vanished since then stays until
                                                          // it is crosschecked again.
                                                          return sameNoCase(copy.tag, tag) &&
                                                                 copy.status == "EXPIRED";
                                                      }),
                                       database.imagecopies.end());
        else
            database.backupsets.erase(std::remove_if(database.backupsets.begin(), database.backupsets.end(),
                                                     [&](const auto& set) {
                                                         // Sets have no such status here and are tested
                                                         // against the disk at this moment.
                                                         return sameNoCase(set.tag, tag) && !exists(set.path);
                                                     }),
                                      database.backupsets.end());
        printed = "Deleted expired objects\n";
    } else if (is(deleteByTag)) {
        const std::string tag = match[2].str();
        // Deletes the tag's sets, files and entries both; image copies with the same tag stay. The
        // iterator moves on through erase's return value, since the erased position is no longer
        // valid.
        for (auto set = database.backupsets.begin(); set != database.backupsets.end();) {
            if (!sameNoCase(set->tag, tag)) {
                ++set;
                continue;
            }
            ::unlink(platform::hostPath(set->path).c_str());
            printed += "deleted backup piece\nbackup piece handle=" + set->path + "\n";
            set = database.backupsets.erase(set);
        }
    } else if (is(onCopy)) {
        outcome = datafileCopyCommand(database, match[1].str() == "delete noprompt", unquoted(match[2].str()), printed);
    }
    // Reached after a failed outcome too: copies made, or sets merged, before the failure are real
    // on disk and the record has to say so. If the write itself fails, its error replaces the
    // command's output.
    if (platform::writeOracleDatabase(lock, database) != 0)
        return failed(printed, "RMAN-06004: the repository could not be written\n");
    return outcome;
}

} // namespace rman_stand_in
