/*
 * Answers a fixed set of SQL statements and asmcmd commands from a stored ASM instance state,
 * without a real Oracle instance. For SQL, runStatement splits the text into tokens, takes the
 * instance lock, reads the state and tries the entries of forms() in order; the matching handler
 * fills the rows or edits the state in memory, and the state is written back under the same lock
 * if the handler set its changed flag. runAsmcmd follows the same path of lock, read, edit and
 * write for folders inside a mounted group, but prints its result and returns an exit status.
 * logOn compares the user with the instance's owner and changes nothing; runStatement does not
 * repeat that check. A dropped disk passes through two stages that several handlers share: first
 * its state is DROPPING, then, once enough status polls have been made, its header is FORMER.
 */
#include "hostagents/platform/tools/oracle_asm_stand_in.h"

#include "hostagents/platform/file_lock.h"
#include "hostagents/platform/oracle_asm.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace asm_stand_in {
namespace {

// Polls of the rebalance status that a started rebalance lasts.
constexpr int kRebalancePolls = 2;

// The cast matters: toupper is undefined for negative values, which a plain char can hold for
// bytes above 127. Comparing two upper() results is how this code ignores letter case.
std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// ---- Statements as tokens ------------------------------------------------------------------------------------------

struct Token {
    // Numbers have no kind of their own. They arrive as Word, so matches() has to test the digits
    // for "?N".
    enum Kind { Word, Literal, Mark } kind;
    std::string text; // a word in upper case, a literal's value, a mark as written
    bool operator==(const Token& other) const { return kind == other.kind && text == other.text; }
};

bool isWordCharacter(char c)
{
    // The dot keeps "D.PATH" or "V$ASM_DISK" one word, and the question mark lets a form's "?S"
    // pass through the same tokenizer as a single word.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string("_$#.+?").find(c) != std::string::npos;
}

// False when a literal is not closed.
bool tokenize(const std::string& text, std::vector<Token>& tokens)
{
    tokens.clear();
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++at;
        } else if (c == '\'') {
            std::string value;
            bool closed = false;
            for (++at; at < text.size(); ++at) {
                if (text[at] == '\'') {
                    // Two quotes in a row inside a literal stand for one quote: 'it''s' gives
                    // it's. A quote followed by anything else closes the literal, so '' gives an
                    // empty value.
                    if (at + 1 < text.size() && text[at + 1] == '\'') {
                        value += '\'';
                        ++at;
                        continue;
                    }
                    ++at;
                    closed = true;
                    break;
                }
                value += text[at];
            }
            if (!closed)
                return false;
            // A literal keeps its letter case while words are raised to upper case. A literal
            // written in a form, such as 'asm_diskgroups', therefore has to be matched in exactly
            // that case.
            tokens.push_back({Token::Literal, value});
        } else if (isWordCharacter(c)) {
            size_t end = at;
            while (end < text.size() && isWordCharacter(text[end]))
                ++end;
            tokens.push_back({Token::Word, upper(text.substr(at, end - at))});
            at = end;
        } else if (c == '|' && at + 1 < text.size() && text[at + 1] == '|') {
            tokens.push_back({Token::Mark, "||"});
            at += 2;
        } else {
            tokens.push_back({Token::Mark, std::string(1, c)});
            ++at;
        }
    }
    return true;
}

// Matches a statement against a form whose words "?I" (a name), "?S" (a literal), "?N" (a number) and "?L" (one or
// more literals separated by commas) capture what stands there, in order.
bool matches(const std::vector<Token>& statement, const std::string& form, std::vector<std::vector<std::string>>& out)
{
    // The form goes through the same tokenizer as the statement, so spacing and the letter case of
    // keywords make no difference. Each placeholder adds one list to out, holding a single entry
    // except for "?L". After a false return, out may hold captures from the part that did match.
    std::vector<Token> pattern;
    tokenize(form, pattern);
    out.clear();
    size_t at = 0;
    for (const Token& expected : pattern) {
        if (at >= statement.size())
            return false;
        const Token& token = statement[at];
        if (expected.kind == Token::Word && expected.text == "?L") {
            std::vector<std::string> list;
            // Takes a literal, then goes on only if a comma follows. 'a', 'b' becomes one capture
            // {a, b}, and the position ends on the first token after the list.
            while (at < statement.size() && statement[at].kind == Token::Literal) {
                list.push_back(statement[at++].text);
                if (at < statement.size() && statement[at] == Token{Token::Mark, ","})
                    ++at;
                else
                    break;
            }
            if (list.empty())
                return false;
            out.push_back(list);
            continue;
        }
        if (expected.kind == Token::Word && expected.text == "?S") {
            if (token.kind != Token::Literal)
                return false;
        } else if (expected.kind == Token::Word && expected.text == "?I") {
            // Names were raised to upper case by the tokenizer, so the captured group name is in
            // upper case whatever the statement used. Reading the first character is fine because
            // a word token has at least one.
            if (token.kind != Token::Word || !std::isalpha(static_cast<unsigned char>(token.text[0])))
                return false;
        } else if (expected.kind == Token::Word && expected.text == "?N") {
            if (token.kind != Token::Word ||
                !std::all_of(token.text.begin(), token.text.end(), [](char c) { return std::isdigit(c); }))
                return false;
        } else {
            if (!(token == expected))
                return false;
            ++at;
            continue;
        }
        out.push_back({token.text});
        ++at;
    }
    // Leftover tokens refuse the match. This is what keeps "DISMOUNT FORCE" from being taken by
    // the plain "DISMOUNT" form, and it also refuses a statement that ends in a semicolon.
    return at == statement.size();
}

// ---- The instance --------------------------------------------------------------------------------------------------

Refusal notMounted(const std::string& group)
{
    return {15001, "ORA-15001: diskgroup \"" + group + "\" does not exist or is not mounted"};
}

platform::AsmDiskgroup* findGroup(platform::AsmInstanceState& state, const std::string& name)
{
    for (platform::AsmDiskgroup& group : state.diskgroups)
        if (upper(group.name) == upper(name))
            return &group;
    return nullptr;
}

// Returns null both for an unknown group and for one that is not mounted, so callers report the
// two cases alike.
platform::AsmDiskgroup* mountedGroup(platform::AsmInstanceState& state, const std::string& name)
{
    platform::AsmDiskgroup* group = findGroup(state, name);
    return group && upper(group->state) == "MOUNTED" ? group : nullptr;
}

// A disk that left its group stays in the group's list with the header FORMER, so code that wants
// the disks in use has to filter with this test.
bool isMember(const platform::AsmDisk& disk) { return upper(disk.headerStatus) == "MEMBER"; }

// A disk to drop is named by its ASM disk name (any letter case), as ASM takes it, or by its path.
bool namesDisk(const platform::AsmDisk& disk, const std::string& named)
{
    // The path must match exactly. The test for an empty name keeps an empty literal from matching
    // a disk that has no name.
    return disk.path == named || (!disk.name.empty() && upper(disk.name) == upper(named));
}

// A rebalance that has run its course: the disks it dropped leave the group's use.
void finishRebalance(platform::AsmDiskgroup& group)
{
    // The entries are kept rather than erased. With the header FORMER they fail isMember(), show
    // up in the query for reusable disks, and their paths can be added to a group again.
    for (platform::AsmDisk& disk : group.disks) {
        if (upper(disk.state) == "DROPPING") {
            disk.headerStatus = "FORMER";
            disk.state = "NORMAL";
        }
    }
}

// Every disk ASM discovers: the groups' and those of no group.
std::vector<platform::AsmDisk> allDisks(const platform::AsmInstanceState& state)
{
    // The result holds copies, with the disks of no group first. Changing them does not change the
    // state.
    std::vector<platform::AsmDisk> disks = state.disks;
    for (const platform::AsmDiskgroup& group : state.diskgroups)
        disks.insert(disks.end(), group.disks.begin(), group.disks.end());
    return disks;
}

// "19.3.0.0.0" gives "19". Without a dot, find returns npos and substr returns the whole text.
std::string majorOf(const std::string& version) { return version.substr(0, version.find('.')); }

using Captures = std::vector<std::vector<std::string>>;
using Handler = std::function<std::optional<Refusal>(platform::AsmInstanceState&, const Captures&,
                                                     std::vector<std::string>&, bool& changed)>;

// Uses findGroup rather than mountedGroup, since the group to mount is normally one that is not
// mounted yet.
std::optional<Refusal> alterMount(platform::AsmInstanceState& state, const std::string& name, bool& changed)
{
    platform::AsmDiskgroup* group = findGroup(state, name);
    if (!group)
        return notMounted(name);
    if (upper(group->state) == "MOUNTED")
        return Refusal{15017, "ORA-15017: diskgroup \"" + upper(name) + "\" cannot be mounted"};
    group->state = "MOUNTED";
    changed = true;
    return std::nullopt;
}

// Force skips the in-use check and nothing else; the group's inUse flag is left as it was.
std::optional<Refusal> alterDismount(platform::AsmInstanceState& state, const std::string& name, bool force,
                                     bool& changed)
{
    platform::AsmDiskgroup* group = mountedGroup(state, name);
    if (!group)
        return notMounted(name);
    if (group->inUse && !force)
        return Refusal{15027, "ORA-15027: active use of diskgroup \"" + upper(name) + "\" precludes its dismount"};
    group->state = "DISMOUNTED";
    changed = true;
    return std::nullopt;
}

std::optional<Refusal> dropGroup(platform::AsmInstanceState& state, const std::string& name, bool& changed)
{
    platform::AsmDiskgroup* group = mountedGroup(state, name);
    if (!group)
        return notMounted(name);
    if (group->inUse)
        return Refusal{15027, "ORA-15027: active use of diskgroup \"" + upper(name) + "\" precludes its dismount"};
    // The group pointer leads into the vector, so its distance from data() is the index to erase.
    // The pointer must not be used after this line.
    state.diskgroups.erase(state.diskgroups.begin() + (group - state.diskgroups.data()));
    changed = true;
    return std::nullopt;
}

// The captures are, in order, the group, the disks to add, the disks to drop and the power. The
// power is not read: the rebalance lasts the same number of polls whatever it is.
std::optional<Refusal> rebalance(platform::AsmInstanceState& state, const Captures& captures, bool& changed)
{
    platform::AsmDiskgroup* group = mountedGroup(state, captures[0][0]);
    if (!group)
        return notMounted(captures[0][0]);
    // A disk to add must not be a member of any group, including this one and groups that are not
    // mounted. A FORMER entry with the same path does not stand in the way.
    for (const std::string& path : captures[1]) {
        for (platform::AsmDiskgroup& other : state.diskgroups)
            for (const platform::AsmDisk& disk : other.disks)
                if (disk.path == path && isMember(disk))
                    return Refusal{15033, "ORA-15033: disk '" + path + "' belongs to diskgroup \"" + other.name + "\""};
    }
    // This check runs before the new disks are added, so a statement cannot drop a disk that it
    // adds itself.
    for (const std::string& path : captures[2]) {
        auto disk = std::find_if(group->disks.begin(), group->disks.end(),
                                 [&](const platform::AsmDisk& d) { return namesDisk(d, path) && isMember(d); });
        if (disk == group->disks.end())
            return Refusal{15054,
                           "ORA-15054: disk \"" + path + "\" does not exist in diskgroup \"" + group->name + "\""};
    }
    for (const std::string& path : captures[1]) {
        platform::AsmDisk disk;
        disk.path = path;
        char name[16];
        // The number is the count of entries so far, FORMER ones included. A group DATA with three
        // entries names the next disk DATA_0003 and the one after it DATA_0004. Because entries
        // are not erased when a disk is dropped, the count does not fall back to a number already
        // given out.
        std::snprintf(name, sizeof name, "_%04zu", group->disks.size());
        disk.name = upper(group->name) + name;
        group->disks.push_back(disk);
    }
    // The dropped disks are only marked here. They keep the header MEMBER, and so still count as
    // the group's disks, until finishRebalance runs.
    for (platform::AsmDisk& disk : group->disks)
        for (const std::string& dropped : captures[2])
            if (namesDisk(disk, dropped) && isMember(disk))
                disk.state = "DROPPING";
    // Starts the countdown that the V$ASM_OPERATION query lowers, replacing what was left of an
    // earlier one. With 2, the first poll reports 1 and the second reports 0.
    group->rebalance = kRebalancePolls;
    changed = true;
    return std::nullopt;
}

// The parameter's value as the instance shows it; an empty literal (the one way to write an empty list) adds nothing.
std::optional<Refusal> setDiskgroups(platform::AsmInstanceState& state, const std::vector<std::string>& names,
                                     bool& changed)
{
    // The literals 'DATA', '', 'FRA' give "DATA, FRA"; a single '' gives an empty value.
    std::string value;
    for (const std::string& name : names)
        if (!name.empty())
            value += (value.empty() ? "" : ", ") + name;
    state.asmDiskgroups = value;
    changed = true;
    return std::nullopt;
}

// A handler returns a refusal or nullopt. It adds its result to the rows, and must set changed
// whenever it edits the state, or the edit is lost when runStatement returns.
struct Form {
    const char* text;
    Handler handler;
};

const std::vector<Form>& forms()
{
    using State = platform::AsmInstanceState;
    using Rows = std::vector<std::string>;
    // Built once, on the first call. No SQL is evaluated: a handler produces by itself what the
    // form's text asks for, so a tag or a list of values written in a form has to be kept in step
    // with the one in its handler.
    static const std::vector<Form> all = {
        {"SELECT SUBSTR(VERSION, 1, INSTR(VERSION, '.') - 1) FROM V$INSTANCE",
         [](State& s, const Captures&, Rows& rows, bool&) -> std::optional<Refusal> {
             rows.push_back(majorOf(s.version));
             return std::nullopt;
         }},
        {"SELECT VERSION FROM V$INSTANCE",
         [](State& s, const Captures&, Rows& rows, bool&) -> std::optional<Refusal> {
             // "19.3.0.0.0" is reported as "19.0.0.0.0", while "12.2.0.1.0" is reported whole.
             if (std::atoi(majorOf(s.version).c_str()) >= 18) // the full version lives in VERSION_FULL from 18c on
                 rows.push_back(majorOf(s.version) + ".0.0.0.0");
             else
                 rows.push_back(s.version);
             return std::nullopt;
         }},
        {"SELECT VERSION_FULL FROM V$INSTANCE",
         [](State& s, const Captures&, Rows& rows, bool&) -> std::optional<Refusal> {
             if (std::atoi(majorOf(s.version).c_str()) < 18)
                 return Refusal{904, "ORA-00904: \"VERSION_FULL\": invalid identifier"};
             rows.push_back(s.version);
             return std::nullopt;
         }},
        {"SELECT LOWER(STATE) FROM V$ASM_DISKGROUP WHERE NAME = UPPER(?S)",
         [](State& s, const Captures& c, Rows& rows, bool&) -> std::optional<Refusal> {
             // findGroup lets a dismounted group report its state. An unknown group gives no rows
             // rather than a refusal.
             if (platform::AsmDiskgroup* group = findGroup(s, c[0][0]))
                 rows.push_back(lower(group->state));
             return std::nullopt;
         }},
        {"SELECT LOWER(G.STATE) FROM V$ASM_DISKGROUP G, V$ASM_DISK D WHERE D.GROUP_NUMBER = G.GROUP_NUMBER AND "
         "D.PATH = ?S",
         [](State& s, const Captures& c, Rows& rows, bool&) -> std::optional<Refusal> {
             // Groups are searched whether mounted or not. The member test skips a group that the
             // disk has left.
             for (const platform::AsmDiskgroup& group : s.diskgroups)
                 for (const platform::AsmDisk& disk : group.disks)
                     if (disk.path == c[0][0] && isMember(disk))
                         rows.push_back(lower(group.state));
             return std::nullopt;
         }},
        {"ALTER DISKGROUP ?I MOUNT",
         [](State& s, const Captures& c, Rows&, bool& changed) { return alterMount(s, c[0][0], changed); }},
        {"ALTER DISKGROUP ?I DISMOUNT",
         [](State& s, const Captures& c, Rows&, bool& changed) { return alterDismount(s, c[0][0], false, changed); }},
        {"ALTER DISKGROUP ?I DISMOUNT FORCE",
         [](State& s, const Captures& c, Rows&, bool& changed) { return alterDismount(s, c[0][0], true, changed); }},
        {"DROP DISKGROUP ?I INCLUDING CONTENTS",
         [](State& s, const Captures& c, Rows&, bool& changed) { return dropGroup(s, c[0][0], changed); }},
        {"SELECT 'TAL_SEPARATOR_TAG=' || VALUE FROM V$PARAMETER WHERE NAME = 'asm_diskgroups'",
         [](State& s, const Captures&, Rows& rows, bool&) -> std::optional<Refusal> {
             rows.push_back("TAL_SEPARATOR_TAG=" + s.asmDiskgroups);
             return std::nullopt;
         }},
        {"SELECT D.PATH FROM V$ASM_DISK D, V$ASM_DISKGROUP G WHERE D.GROUP_NUMBER = G.GROUP_NUMBER AND G.NAME = "
         "UPPER(?S)",
         [](State& s, const Captures& c, Rows& rows, bool&) -> std::optional<Refusal> {
             // A group that is unknown or not mounted gives no rows. Disks being dropped are still
             // listed, since their header remains MEMBER until the rebalance ends.
             if (platform::AsmDiskgroup* group = mountedGroup(s, c[0][0]))
                 for (const platform::AsmDisk& disk : group->disks)
                     if (isMember(disk))
                         rows.push_back(disk.path);
             return std::nullopt;
         }},
        {"SELECT D.NAME FROM V$ASM_DISK D, V$ASM_DISKGROUP G WHERE D.GROUP_NUMBER = G.GROUP_NUMBER AND G.NAME = "
         "UPPER(?S)",
         [](State& s, const Captures& c, Rows& rows, bool&) -> std::optional<Refusal> {
             if (platform::AsmDiskgroup* group = mountedGroup(s, c[0][0]))
                 for (const platform::AsmDisk& disk : group->disks)
                     if (isMember(disk))
                         rows.push_back(disk.name);
             return std::nullopt;
         }},
        {"SELECT OS_MB FROM V$ASM_DISK WHERE PATH = ?S",
         [](State& s, const Captures& c, Rows& rows, bool&) -> std::optional<Refusal> {
             // Stops at the first disk with this path, so there is at most one row even if the
             // path stands in several lists. Disks of no group come first.
             for (const platform::AsmDisk& disk : allDisks(s))
                 if (disk.path == c[0][0]) {
                     rows.push_back(std::to_string(disk.osMb));
                     return std::nullopt;
                 }
             return std::nullopt;
         }},
        {"SELECT 'TAL_SEPARATOR_TAG=' || UPPER(HEADER_STATUS) || ':' || OS_MB || ':' || PATH FROM V$ASM_DISK WHERE "
         "UPPER(HEADER_STATUS) IN ('CANDIDATE', 'PROVISIONED', 'FORMER')",
         [](State& s, const Captures&, Rows& rows, bool&) -> std::optional<Refusal> {
             for (const platform::AsmDisk& disk : allDisks(s)) {
                 const std::string header = upper(disk.headerStatus);
                 if (header == "CANDIDATE" || header == "PROVISIONED" || header == "FORMER")
                     rows.push_back("TAL_SEPARATOR_TAG=" + header + ":" + std::to_string(disk.osMb) + ":" + disk.path);
             }
             return std::nullopt;
         }},
        {"SELECT 'TAL_SEPARATOR_TAG=' || C.DB_NAME FROM V$ASM_CLIENT C, V$ASM_DISKGROUP G WHERE C.GROUP_NUMBER = "
         "G.GROUP_NUMBER AND G.NAME = UPPER(?S)",
         [](State& s, const Captures& c, Rows& rows, bool&) -> std::optional<Refusal> {
             if (platform::AsmDiskgroup* group = mountedGroup(s, c[0][0]))
                 for (const std::string& client : group->clients)
                     rows.push_back("TAL_SEPARATOR_TAG=" + client);
             return std::nullopt;
         }},
        {"SELECT COUNT(*) FROM V$ASM_OPERATION O, V$ASM_DISKGROUP G WHERE O.GROUP_NUMBER = G.GROUP_NUMBER AND "
         "G.NAME = UPPER(?S)",
         [](State& s, const Captures& c, Rows& rows, bool& changed) -> std::optional<Refusal> {
             // This query is what moves time forward: each call on a rebalancing group uses up one
             // poll, so a SELECT changes the state and has to be written back.
             platform::AsmDiskgroup* group = mountedGroup(s, c[0][0]);
             if (group && group->rebalance > 0) {
                 if (--group->rebalance == 0)
                     finishRebalance(*group);
                 changed = true;
             }
             // The count is reported after it was lowered, so the poll that first answers 0 is the
             // same one that turned the DROPPING disks into FORMER.
             rows.push_back(std::to_string(group ? group->rebalance : 0));
             return std::nullopt;
         }},
        {"ALTER DISKGROUP ?I UNDROP DISKS",
         [](State& s, const Captures& c, Rows&, bool& changed) -> std::optional<Refusal> {
             platform::AsmDiskgroup* group = mountedGroup(s, c[0][0]);
             if (!group)
                 return notMounted(c[0][0]);
             // Takes back drops that are still pending; a disk already FORMER stays so. The
             // countdown is not touched, and when it ends it finds no disk left to release.
             for (platform::AsmDisk& disk : group->disks)
                 if (upper(disk.state) == "DROPPING")
                     disk.state = "NORMAL";
             changed = true;
             return std::nullopt;
         }},
        {"ALTER DISKGROUP ?I REBALANCE POWER ?N",
         [](State& s, const Captures& c, Rows&, bool& changed) -> std::optional<Refusal> {
             platform::AsmDiskgroup* group = mountedGroup(s, c[0][0]);
             if (!group)
                 return notMounted(c[0][0]);
             // An idle group gets one poll, so the next status query answers 0 and releases disks
             // still marked DROPPING. A rebalance already running with 2 polls left keeps its 2.
             group->rebalance = std::max(group->rebalance, 1);
             changed = true;
             return std::nullopt;
         }},
        {"ALTER SYSTEM SET ASM_DISKGROUPS = ?L",
         [](State& s, const Captures& c, Rows&, bool& changed) { return setDiskgroups(s, c[0], changed); }},
        {"ALTER SYSTEM SET ASM_DISKGROUPS = ?L SCOPE = BOTH",
         [](State& s, const Captures& c, Rows&, bool& changed) { return setDiskgroups(s, c[0], changed); }},
        {"SELECT 'TAL_SEPARATOR_TAG=' || D.PATH || ':' || UPPER(D.HEADER_STATUS) || ':' || UPPER(D.STATE) FROM "
         "V$ASM_DISK D WHERE D.PATH IN (?L) AND D.PATH LIKE '%talvoro%'",
         [](State& s, const Captures& c, Rows& rows, bool&) -> std::optional<Refusal> {
             // There is no member test here, so a disk whose drop has finished is still reported,
             // with the header FORMER. The LIKE pattern is carried out as a case-sensitive search
             // within the path.
             for (const platform::AsmDiskgroup& group : s.diskgroups)
                 for (const platform::AsmDisk& disk : group.disks)
                     if (std::find(c[0].begin(), c[0].end(), disk.path) != c[0].end() &&
                         disk.path.find("talvoro") != std::string::npos)
                         rows.push_back("TAL_SEPARATOR_TAG=" + disk.path + ":" + upper(disk.headerStatus) + ":" +
                                        upper(disk.state));
             return std::nullopt;
         }},
        {"ALTER DISKGROUP ?I ADD DISK ?L DROP DISK ?L REBALANCE POWER ?N NOWAIT",
         [](State& s, const Captures& c, Rows&, bool& changed) { return rebalance(s, c, changed); }},
    };
    return all;
}

// Fills the refusal only on failure, adding the reader's own error text to it.
bool readState(platform::AsmInstanceState& state, Refusal& refusal)
{
    std::string error;
    if (platform::readAsmInstance(state, error))
        return true;
    refusal = {1034, "ORA-01034: ORACLE not available (" + error + ")"};
    return false;
}

// ---- asmcmd --------------------------------------------------------------------------------------------------------

// "+GROUP/a/b" (or with "\"): the group and the folder parts; false for an empty, "." or ".." part.
bool splitAsmPath(const std::string& path, std::string& group, std::vector<std::string>& parts)
{
    parts.clear();
    std::string part;
    std::vector<std::string> all;
    // The added separator makes the loop store the last part too: "+DATA/a" gives "+DATA" and "a".
    for (char c : path + "/") {
        if (c == '/' || c == '\\') {
            all.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    // Only one empty part is removed. "+DATA/a/" is accepted, while "+DATA/a//" keeps an empty
    // part and is refused below.
    if (all.size() > 1 && all.back().empty())
        all.pop_back(); // a closing separator
    // The first part needs the plus sign and at least one character after it, so "+" alone is
    // refused.
    if (all.empty() || all[0].size() < 2 || all[0][0] != '+')
        return false;
    group = all[0].substr(1);
    for (size_t i = 1; i < all.size(); ++i) {
        if (all[i].empty() || all[i] == "." || all[i] == "..")
            return false;
        parts.push_back(all[i]);
    }
    return true;
}

// Joins the first count parts, which must not exceed parts.size(). Passing one less than the size
// gives the parent folder, and 0 gives an empty text.
std::string joined(const std::vector<std::string>& parts, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += (i ? "/" : "") + parts[i];
    return text;
}

// Folders are stored as whole paths relative to the group, such as "a/b", and are compared whole,
// ignoring letter case.
bool hasFolder(const platform::AsmDiskgroup& group, const std::string& folder)
{
    return std::find_if(group.folders.begin(), group.folders.end(),
                        [&](const std::string& f) { return upper(f) == upper(folder); }) != group.folders.end();
}

// True at any depth below the parent. Comparing with the separator included keeps "database" from
// counting as below "data", and the length test asks for something after the separator.
bool isBelow(const std::string& folder, const std::string& parent)
{
    return folder.size() > parent.size() + 1 && upper(folder.substr(0, parent.size() + 1)) == upper(parent + "/");
}

// Prints to standard output and returns the exit status 1, so that a caller can refuse with a
// single return.
int fail(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    return 1;
}

} // namespace

std::optional<Refusal> logOn(const std::string& osUser)
{
    platform::AsmInstanceState state;
    Refusal refusal;
    if (!readState(state, refusal))
        return refusal;
    // An instance without an owner refuses everyone; without that test, an empty user name would
    // equal an empty owner.
    if (state.owner.empty() || state.owner != osUser)
        return Refusal{1031, "ORA-01031: insufficient privileges"};
    return std::nullopt;
}

std::optional<Refusal> runStatement(const std::string& statement, std::vector<std::string>& rows)
{
    rows.clear();
    std::vector<Token> tokens;
    if (!tokenize(statement, tokens))
        return Refusal{1756, "ORA-01756: quoted string not properly terminated"};
    // Held until the function returns, so that reading, changing and writing are one step. If it
    // were taken only for the write, two callers could start from the same state and the later one
    // would undo the other's change.
    platform::AsmInstanceLock lock;
    if (!lock.held())
        return Refusal{1034, "ORA-01034: ORACLE not available (the instance's lock)"};
    platform::AsmInstanceState state;
    Refusal refusal;
    if (!readState(state, refusal))
        return refusal;
    if (upper(state.status) != "OPEN")
        return Refusal{1034, "ORA-01034: ORACLE not available"};
    for (const Form& form : forms()) {
        Captures captures;
        if (!matches(tokens, form.text, captures))
            continue;
        bool changed = false;
        // A refusal returns before the write, so whatever the handler had already changed in
        // memory is dropped.
        if (auto failure = form.handler(state, captures, rows, changed))
            return failure;
        // When the write fails, the rows may already hold an answer, as with a rebalance poll. The
        // returned refusal has to be checked before the rows are used.
        if (changed && platform::writeAsmInstance(lock, state) != 0)
            return Refusal{15032, "ORA-15032: not all alterations performed (the instance's file)"};
        return std::nullopt;
    }
    return Refusal{900, "ORA-00900: invalid SQL statement"};
}

int runAsmcmd(const std::vector<std::string>& arguments, const std::string& osUser)
{
    std::vector<std::string> args = arguments;
    // The option is recognised only as the first argument. It is removed from a copy so that the
    // checks below can count on fixed positions.
    if (!args.empty() && args[0] == "--nocp")
        args.erase(args.begin());
    const char* sid = std::getenv("ORACLE_SID");
    if (!sid || std::string(sid) != platform::kAsmSid)
        return fail("ASMCMD-08102: no connection to Oracle ASM; command requires Oracle ASM to run");
    platform::AsmInstanceLock lock;
    platform::AsmInstanceState state;
    Refusal refusal;
    // The order matters: the state is read only once the lock is held, and the lock stays held
    // through the write at the end.
    if (!lock.held() || !readState(state, refusal))
        return fail("ASMCMD-08102: no connection to Oracle ASM; command requires Oracle ASM to run");
    if (state.owner.empty() || state.owner != osUser)
        return fail("ORA-01031: insufficient privileges");
    // The accepted shapes are "mkdir path", "ls path" and "rm -rf path". Past this check the
    // arguments are not empty and the path is the last one, which args.back() relies on.
    const bool removal = args.size() == 3 && args[0] == "rm" && args[1] == "-rf";
    if (!(args.size() == 2 && (args[0] == "mkdir" || args[0] == "ls")) && !removal)
        return fail("ASMCMD-8022: unknown command or arguments");
    const std::string& path = args.back();
    std::string groupName;
    std::vector<std::string> parts;
    if (!splitAsmPath(path, groupName, parts))
        return fail("ASMCMD-8004: invalid path '" + path + "'");
    platform::AsmDiskgroup* group = mountedGroup(state, groupName);
    if (!group)
        return fail("ASMCMD-8001: diskgroup '" + groupName + "' does not exist or is not mounted");
    // "+DATA/a/b" gives "a/b"; the group's root gives an empty text.
    const std::string folder = joined(parts, parts.size());
    if (args[0] == "ls") {
        if (!parts.empty() && !hasFolder(*group, folder))
            return fail("ASMCMD-8002: entry '" + path + "' does not exist");
        for (const std::string& f : group->folders) {
            // Lists direct children only. For the folder "a", "a/b" has no separator after
            // position 2 and is printed as "b/", while "a/b/c" has one and is left out. At the
            // root, the children are the folders without a separator.
            const bool child = parts.empty()
                                   ? f.find('/') == std::string::npos
                                   : isBelow(f, folder) && f.find('/', folder.size() + 1) == std::string::npos;
            if (child)
                std::printf("%s/\n", f.substr(parts.empty() ? 0 : folder.size() + 1).c_str());
        }
        return 0;
    }
    if (parts.empty())
        return fail("ASMCMD-8014: a diskgroup is no directory that can be made or removed: '" + path + "'");
    if (args[0] == "mkdir") {
        if (hasFolder(*group, folder))
            return fail("ORA-15032: not all alterations performed\nORA-15056: '" + path + "' already exists");
        // One level is made at a time: "+DATA/a/b" needs "a" to exist, while "+DATA/a" needs no
        // parent. The folder is stored in the letter case given, though lookups ignore case.
        if (parts.size() > 1 && !hasFolder(*group, joined(parts, parts.size() - 1)))
            return fail("ASMCMD-8002: entry '" + joined(parts, parts.size() - 1) + "' does not exist");
        group->folders.push_back(folder);
    } else {
        if (!hasFolder(*group, folder))
            return fail("ASMCMD-8002: entry '" + path + "' does not exist");
        // Removes the folder together with everything below it. For "a" this takes "a" and "a/b"
        // but leaves "ab".
        group->folders.erase(
            std::remove_if(group->folders.begin(), group->folders.end(),
                           [&](const std::string& f) { return upper(f) == upper(folder) || isBelow(f, folder); }),
            group->folders.end());
    }
    // Reached by mkdir and rm only, since ls has already returned.
    if (platform::writeAsmInstance(lock, state) != 0)
        return fail("ORA-15032: not all alterations performed (the instance's file)");
    return 0;
}

} // namespace asm_stand_in
