/*
 * Keeps a text file of clones, one line each, and answers which mount a clone belongs to. Each
 * public call reads the whole file through readRecord and works on the parsed lines; those that
 * change something write the whole file back through writeRecord, and nothing is cached between
 * calls. Two changes made at once would therefore lose one of them, so the callers' lock must span
 * the call. A file that is not believed yields no lines, and what that means is decided call by
 * call.
 */
#include "hostagents/zurozira/oracle/oracle_clone_record.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/private_file.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/hex_text.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

using CloneLine = OracleCloneRecord::Clone;

// A tab can stand neither in an image's name (remember refuses control characters there) nor raw
// in an encoded field (it becomes %09). The first tab after the second space is therefore where
// the teardown's part begins, and each later one starts a setting.
constexpr char kTeardownSeparator = '\t';

std::string recordPath() { return InstallationPaths::instance()->tmpDataDir + "\\oracle_app_clones"; }

// A field of the teardown's part of a line: every byte that could end the field, the name or the line, and "%"
// itself, as "%XX".
std::string encodedField(const std::string& text)
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string encoded;
    // The bytes are taken as unsigned: a UTF-8 byte above 0x7f could otherwise be negative, pass
    // for a control character and index the table out of range. Such bytes are kept as they are. A
    // tab (0x09) becomes %09, an equals sign (0x3D) %3D.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '%' || c == '=') {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xf];
        } else {
            encoded += static_cast<char>(c);
        }
    }
    return encoded;
}

// False for a field no agent wrote.
bool decodedField(const std::string& text, std::string& decoded)
{
    decoded.clear();
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            decoded += text[at];
            continue;
        }
        // Two characters must follow the percent sign: in "%41" the test is 2 < 3 and the result 4
        // * 16 + 1 = 65, the letter A, while "%4" at the end gives -1 and the field is refused.
        // The low digit is read only after a good high one, so the index stays inside the text.
        const int high = at + 2 < text.size() ? hexDigitValue(text[at + 1]) : -1;
        const int low = high < 0 ? -1 : hexDigitValue(text[at + 2]);
        if (low < 0)
            return false;
        decoded += static_cast<char>(high * 16 + low);
        at += 2;
    }
    return true;
}

// Matches anywhere in the name and in any case: SYS_PASSWORD and dbPass both count.
bool isSecretName(const std::string& name)
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("pass") != std::string::npos;
}

// The home comes first and is written even when empty, so that readTeardown can take the first
// field as the home without a name for it.
std::string teardownText(const OracleCloneRecord::Teardown& teardown)
{
    std::string text = encodedField(teardown.oracleHome);
    for (const auto& [name, value] : teardown.environment)
        text += kTeardownSeparator + encodedField(name) + "=" + encodedField(value);
    return text;
}

// A teardown part that does not read back is dropped whole (logged): the clone is still recorded, only its teardown
// from the record is not possible.
OracleCloneRecord::Teardown readTeardown(const std::string& cloneSid, const std::string& text)
{
    OracleCloneRecord::Teardown teardown;
    if (text.empty())
        return teardown;
    std::istringstream fields(text);
    std::string field;
    // A text that begins with a tab has an empty first field: the home is then empty and the
    // settings after it still read.
    bool readable = std::getline(fields, field, kTeardownSeparator) && decodedField(field, teardown.oracleHome);
    while (readable && std::getline(fields, field, kTeardownSeparator)) {
        // An equals sign inside a name or value was written as %3D, so the first raw one ends the
        // name. An empty value is accepted, an empty name is not.
        const size_t equals = field.find('=');
        std::string name, value;
        readable = equals != std::string::npos && decodedField(field.substr(0, equals), name) &&
                   decodedField(field.substr(equals + 1), value) && !name.empty();
        if (readable)
            teardown.environment[name] = value;
    }
    if (readable)
        return teardown;
    LOG_WARN("OracleCloneRecord: the teardown settings of %s in %s do not read back; it cannot be torn down from "
             "the record\n",
             cloneSid, recordPath());
    return OracleCloneRecord::Teardown();
}

// The record's lines; nothing when there is none yet. `believed` is false when a file is there that is not the
// agent's alone: a clone it names is then nobody's to tear down.
std::vector<CloneLine> readRecord(bool& believed)
{
    believed = true;
    std::string content;
    switch (platform::readPrivateWindowsFile(recordPath(), content)) {
    case platform::PrivateFileStatus::Read: break;
    // `believed` stays true: having no file is the ordinary state before the first clone, and
    // remember must be able to start one.
    case platform::PrivateFileStatus::Missing: return {};
    case platform::PrivateFileStatus::NotPrivate:
    case platform::PrivateFileStatus::Unreadable:
        LOG_WARN("OracleCloneRecord: %s is not the agent's alone or cannot be read: no clone is taken as a mount's\n",
                 recordPath());
        believed = false;
        return {};
    }
    std::vector<CloneLine> lines;
    std::istringstream in(content);
    for (std::string text; std::getline(in, text);) {
        CloneLine line;
        const size_t first = text.find(' ');
        // Only the first two spaces divide the line, so "ORCLC ORCL Backup 7" has the image
        // "Backup 7". A line with fewer is skipped, and the next writeRecord leaves it out of the
        // file.
        const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second == std::string::npos)
            continue;
        line.cloneSid = text.substr(0, first);
        line.sourceSid = text.substr(first + 1, second - first - 1);
        // The image holds no control character: a tab begins the teardown's part.
        const size_t teardown = text.find(kTeardownSeparator, second + 1);
        line.image = text.substr(second + 1, teardown == std::string::npos ? teardown : teardown - second - 1);
        if (teardown != std::string::npos)
            line.teardown = readTeardown(line.cloneSid, text.substr(teardown + 1));
        lines.push_back(line);
    }
    return lines;
}

bool writeRecord(const std::vector<CloneLine>& lines)
{
    std::string content;
    for (const CloneLine& line : lines) {
        content += line.cloneSid + " " + line.sourceSid + " " + line.image;
        if (!line.teardown.oracleHome.empty() || !line.teardown.environment.empty())
            content += kTeardownSeparator + teardownText(line.teardown);
        content += "\n";
    }
    // The file is replaced as a whole, so a write that fails does not leave half a record in which
    // other mounts' clones are missing.
    if (platform::files().writeFileAtomically(recordPath(), content, 0600))
        return true;
    SystemError failure;
    LOG_WARN("OracleCloneRecord: cannot write %s (%s)\n", recordPath(), failure);
    return false;
}

// An image name the record can keep on its line: no line break nor other control character (empty is a name too).
bool printableLine(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

} // namespace

namespace OracleCloneRecord {

bool remember(const std::string& cloneSid, const std::string& sourceSid, const std::string& image,
              const Teardown& teardown)
{
    // A space in a SID would shift the borders between the fields when the line is read back. The
    // image may hold spaces because it comes last.
    if (!printableLine(image) || cloneSid.find(' ') != std::string::npos || sourceSid.find(' ') != std::string::npos) {
        LOG_WARN("OracleCloneRecord: the clone %s of image '%s' cannot be recorded\n", cloneSid, image);
        return false;
    }
    Teardown kept = teardown;
    // Secrets go before the comparison below, so that a repeated call with the same settings
    // equals the kept line and writes nothing.
    for (auto entry = kept.environment.begin(); entry != kept.environment.end();)
        entry = isSecretName(entry->first) ? kept.environment.erase(entry) : std::next(entry);
    bool believed = true;
    std::vector<CloneLine> lines = readRecord(believed);
    // Going on would replace the file with this one clone's line, since no lines were read from
    // it.
    if (!believed)
        return false;
    for (CloneLine& line : lines) {
        // Both outcomes for a known SID return from inside the loop, so a SID never gets a second
        // line from here.
        if (!equalsNoCase(line.cloneSid, cloneSid))
            continue;
        if (equalsNoCase(line.sourceSid, sourceSid) && line.image == image) {
            if (line.teardown.oracleHome == kept.oracleHome && line.teardown.environment == kept.environment)
                return true;
            line.teardown = kept;
            return writeRecord(lines);
        }
        LOG_WARN("OracleCloneRecord: %s is recorded as the clone of %s made by a mount of '%s': not recorded for '%s'\n",
                 line.cloneSid, line.sourceSid, line.image, image);
        return false;
    }
    lines.push_back({cloneSid, sourceSid, image, kept});
    return writeRecord(lines);
}

// A record that is not believed gives no lines and so false: the clone is not taken as this
// mount's. isRecorded answers true in the same case, so a caller of either is held back from
// treating the clone as its own or as unknown.
bool isCloneOf(const std::string& cloneSid, const std::string& sourceSid, const std::string& image)
{
    bool believed = true;
    const std::vector<CloneLine> lines = readRecord(believed);
    return std::any_of(lines.begin(), lines.end(), [&](const CloneLine& line) {
        return equalsNoCase(line.cloneSid, cloneSid) && equalsNoCase(line.sourceSid, sourceSid) &&
               line.image == image;
    });
}

bool isRecorded(const std::string& cloneSid)
{
    bool believed = true;
    const std::vector<CloneLine> lines = readRecord(believed);
    return !believed || std::any_of(lines.begin(), lines.end(), [&](const CloneLine& line) {
        return equalsNoCase(line.cloneSid, cloneSid);
    });
}

std::vector<std::string> clonesOf(const std::string& sourceSid, const std::string& image, bool& believed)
{
    std::vector<std::string> clones;
    for (const CloneLine& line : readRecord(believed))
        if (equalsNoCase(line.sourceSid, sourceSid) && line.image == image)
            clones.push_back(line.cloneSid);
    return clones;
}

std::vector<Clone> recorded(bool& believed) { return readRecord(believed); }

// A SID without a line costs no write. If the write fails, that is only logged and the line stays
// in the record.
void forget(const std::string& cloneSid)
{
    bool believed = true;
    std::vector<CloneLine> lines = readRecord(believed);
    const size_t before = lines.size();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const CloneLine& line) { return equalsNoCase(line.cloneSid, cloneSid); }),
                lines.end());
    if (believed && lines.size() != before)
        writeRecord(lines);
}

} // namespace OracleCloneRecord
