/*
 * Keeps each registry root as a text file, its hive, and holds no keys in memory between calls. A
 * read parses the whole hive into a tree of Key nodes and looks up its answer there; a change does
 * the same through HiveChange, edits the tree and writes the whole file back under the hive's
 * lock. The mutex of FileRegistry keeps the threads using one instance apart, the file lock the
 * changes of several processes. Since every save rewrites all values, parseData must be able to
 * read back whatever formatData writes.
 */
#include "hostagents/platform/registry_impl.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/file_lock.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "rux/common/utils/hex_text.h"
#include "rux/common/utils/string_utils.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace platform {

namespace {

// One node of the tree. It owns its sub-keys, so erasing one frees everything below it. Sub-keys
// are held by pointer, which keeps a Key* valid when subKeys grows. New entries go to the end of
// both vectors, and that order is what gets written.
struct Key {
    std::wstring name;
    std::vector<RegistryValueData> values;
    std::vector<std::unique_ptr<Key>> subKeys;
};

// Folds only A to Z, so Run and RUN match while letters outside ASCII must be equal as they stand.
bool sameKeyName(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z')
            x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z')
            y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y)
            return false;
    }
    return true;
}

std::vector<std::wstring> splitPath(const std::wstring& path)
{
    std::vector<std::wstring> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find(L'\\', pos);
        if (next == std::wstring::npos)
            next = path.size();
        if (next > pos)
            parts.push_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return parts;
}

Key* child(Key* key, const std::wstring& name)
{
    for (auto& k : key->subKeys) {
        if (sameKeyName(k->name, name))
            return k.get();
    }
    return nullptr;
}

// With create set, each missing part is added in the letter case of path, and existing parts keep
// theirs. Without it the tree stays unchanged and a missing part gives null.
Key* findKey(Key* root, const std::wstring& path, bool create)
{
    Key* key = root;
    for (const auto& part : splitPath(path)) {
        Key* next = child(key, part);
        if (!next) {
            if (!create)
                return nullptr;
            key->subKeys.push_back(std::make_unique<Key>());
            next = key->subKeys.back().get();
            next->name = part;
        }
        key = next;
    }
    return key;
}

RegistryValueData* findValue(Key* key, const std::wstring& name)
{
    for (auto& v : key->values) {
        if (sameKeyName(v.name, name))
            return &v;
    }
    return nullptr;
}

// ---- text form ----

std::string escapeText(const std::wstring& text)
{
    // Works on UTF-8 bytes. The quote is escaped so that readQuoted can stop at the next one, the
    // percent sign so that unescaping is exact, and control characters so that a line break in a
    // name cannot end the line. a%b"c becomes a%25b%22c.
    std::string utf8 = toUtf8(text);
    std::string out;
    // Unsigned, because where char is signed the bytes of non-ASCII letters would be negative and
    // be caught by c < 0x20.
    for (unsigned char c : utf8) {
        if (c < 0x20 || c == 0x7F || c == '%' || c == '"') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// A percent sign not followed by two hex digits is kept, so a hand-written 100% reads as 100%.
// Bytes are collected first and decoded as UTF-8 once, because one character may span several
// escapes.
std::wstring unescapeText(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
            hexDigitValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return fromUtf8(out);
}

// Reads a quoted text at pos (which must hold '"'); advances pos past the closing quote.
bool readQuoted(const std::string& line, size_t& pos, std::wstring& text)
{
    if (pos >= line.size() || line[pos] != '"')
        return false;
    // The next quote is the closing one: inside the text a quote is written as %22.
    size_t end = line.find('"', pos + 1);
    if (end == std::string::npos)
        return false;
    text = unescapeText(line.substr(pos + 1, end - pos - 1));
    pos = end + 1;
    return true;
}

std::string hexBytes(const std::vector<uint8_t>& data)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        if (i)
            out.push_back(' ');
        out += buf;
    }
    return out;
}

// Separators may stand anywhere, even between the two digits of a byte. high holds a first digit
// waiting for its second, -1 when there is none. 4 1 0a gives the bytes 41 0A, while a lone last
// digit makes the result false.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>& data)
{
    data.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == '\t')
            continue;
        int d = hexDigitValue(c);
        if (d < 0)
            return false;
        if (high < 0) {
            high = d;
        } else {
            data.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    return high < 0;
}

// Writes a readable string form only when reading it back gives the same bytes; otherwise raw hex
// keeps the data exact. REG_SZ data 41 00, which lacks its NUL, would come back as 41 00 00 00, so
// it is written as hex(1):41 00. A REG_DWORD that is not 4 bytes long falls through to hex the
// same way.
std::string formatData(const RegistryValueData& v)
{
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
        std::wstring text = registryStringValue(v.data);
        if (registryString(fromUtf8(toUtf8(text))) == v.data)
            return std::string(v.type == REG_SZ ? "sz:" : "expand_sz:") + "\"" + escapeText(text) + "\"";
    } else if (v.type == REG_MULTI_SZ) {
        auto list = registryMultiStringValue(v.data);
        std::vector<std::wstring> again;
        for (const auto& s : list)
            again.push_back(fromUtf8(toUtf8(s)));
        if (registryMultiString(again) == v.data) {
            std::string out = "multi_sz:";
            for (size_t i = 0; i < list.size(); ++i)
                out += (i ? ",\"" : "\"") + escapeText(list[i]) + "\"";
            return out;
        }
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t n = 0;
        // The data is little-endian, so the highest byte is taken first: 01 02 00 00 gives 513.
        for (int i = 3; i >= 0; --i)
            n = (n << 8) | v.data[static_cast<size_t>(i)];
        return "dword:" + std::to_string(n);
    } else if (v.type == REG_QWORD && v.data.size() == 8) {
        uint64_t n = 0;
        for (int i = 7; i >= 0; --i)
            n = (n << 8) | v.data[static_cast<size_t>(i)];
        return "qword:" + std::to_string(n);
    } else if (v.type == REG_BINARY) {
        return "binary:" + hexBytes(v.data);
    }
    return "hex(" + std::to_string(v.type) + "):" + hexBytes(v.data);
}

bool parseRegistryNumber(const std::string& text, uint64_t max, uint64_t& n)
{
    if (text.empty() || text.size() > 20)
        return false;
    n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so n never wraps. With max 4294967295 and n at 429496729,
        // digit 5 passes and digit 6 is refused.
        if (n > (max - d) / 10)
            return false;
        n = n * 10 + d;
    }
    return true;
}

// Splits at the first colon only, so colons inside quoted text stay in the data. v may be partly
// changed when the result is false; parseHive then drops it.
bool parseData(const std::string& text, RegistryValueData& v)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    std::string kind = text.substr(0, colon);
    std::string data = text.substr(colon + 1);
    if (kind == "sz" || kind == "expand_sz") {
        size_t pos = 0;
        std::wstring s;
        if (!readQuoted(data, pos, s) || pos != data.size())
            return false;
        v.type = kind == "sz" ? REG_SZ : REG_EXPAND_SZ;
        v.data = registryString(s);
        return true;
    }
    // Commas separate only between quoted texts, so a comma inside one is data. Nothing after the
    // colon is an empty list, which is how formatData writes one.
    if (kind == "multi_sz") {
        std::vector<std::wstring> list;
        size_t pos = 0;
        while (pos < data.size()) {
            std::wstring s;
            if (!readQuoted(data, pos, s))
                return false;
            list.push_back(s);
            if (pos < data.size()) {
                if (data[pos] != ',')
                    return false;
                ++pos;
            }
        }
        v.type = REG_MULTI_SZ;
        v.data = registryMultiString(list);
        return true;
    }
    uint64_t n = 0;
    if (kind == "dword") {
        if (!parseRegistryNumber(data, 0xFFFFFFFFull, n))
            return false;
        v.type = REG_DWORD;
        v.data = registryDword(static_cast<uint32_t>(n));
        return true;
    }
    if (kind == "qword") {
        if (!parseRegistryNumber(data, ~0ull, n))
            return false;
        v.type = REG_QWORD;
        v.data = registryQword(n);
        return true;
    }
    if (kind == "binary") {
        v.type = REG_BINARY;
        return parseHexBytes(data, v.data);
    }
    // The type number sits between the 4 characters of hex( and the closing one: hex(11) has size
    // 7, so 2 characters are taken.
    if (kind.size() > 5 && kind.compare(0, 4, "hex(") == 0 && kind.back() == ')') {
        if (!parseRegistryNumber(kind.substr(4, kind.size() - 5), 0xFFFFFFFFull, n))
            return false;
        v.type = static_cast<uint32_t>(n);
        return parseHexBytes(data, v.data);
    }
    return false;
}

// Lines that cannot be read are skipped: a hand-edited hive with one bad line keeps the rest of its keys.
void parseHive(const std::string& content, Key& root)
{
    Key* current = &root;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos)
            end = content.size();
        std::string line = trim(content.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[' && line.back() == ']') {
            // A key named on two lines is still one key, and the values under both are merged.
            current = findKey(&root, unescapeText(line.substr(1, line.size() - 2)), true);
            continue;
        }
        size_t p = 0;
        RegistryValueData v;
        if (!readQuoted(line, p, v.name))
            continue;
        // The search starts after the closing quote, so an equals sign inside the name is not
        // mistaken for the separator.
        size_t eq = line.find('=', p);
        if (eq == std::string::npos || trim(line.substr(p, eq - p)) != "")
            continue;
        if (!parseData(trim(line.substr(eq + 1)), v))
            continue;
        // The last of several lines with the same name wins but keeps the first one's place in the
        // order.
        if (RegistryValueData* existing = findValue(current, v.name))
            *existing = std::move(v);
        else
            current->values.push_back(std::move(v));
    }
}

void writeKey(const Key& key, const std::wstring& path, std::string& out)
{
    // A key without values still gets its line, or it would vanish on the next load. Only the root
    // is left out when it has no values; otherwise it is written as []. Values go before the
    // sub-keys, because a value line belongs to the last key line above it.
    if (!path.empty() || !key.values.empty()) {
        out += "\n[" + escapeText(path) + "]\n";
        for (const auto& v : key.values)
            out += "\"" + escapeText(v.name) + "\" = " + formatData(v) + "\n";
    }
    for (const auto& k : key.subKeys)
        writeKey(*k, path.empty() ? k->name : path + L"\\" + k->name, out);
}

bool loadHive(const std::string& file, Key& root)
{
    std::string content;
    // A missing file is an empty hive, not a failure. errno is read right after the call, before
    // anything else can change it.
    if (!readWholeFile(file, content))
        return errno == ENOENT;
    parseHive(content, root);
    return true;
}

// One change of a hive: its keys are read and written back only while the hive's lock is held, so that changes by
// two processes are applied one after another. A change that could not take the lock (a holder past the wait's
// limit) reaches no key: error() is the lock's, and save() writes nothing.
class HiveChange {
public:
    // lock_ is the first member, so it is taken before the body reads the file and released after
    // the other members are gone. Its errors pass through unchanged; an unreadable hive becomes
    // ERROR_ACCESS_DENIED.
    HiveChange(const std::string& file, RegistryRoot which) : lock_(file + ".lock", 0600), file_(file), which_(which)
    {
        if (!lock_.held())
            error_ = lock_.error();
        else if (!loadHive(file, hive_))
            error_ = ERROR_ACCESS_DENIED;
    }
    // 0 when the keys were read under the lock.
    uint32_t error() const { return error_; }
    Key& hive() { return hive_; }
    uint32_t save() const
    {
        // Writing after a failed load would replace the stored keys with an empty tree.
        if (error_ != 0)
            return error_;
        std::string out = std::string("# Registry hive ") + registryRootName(which_) + "\n";
        writeKey(hive_, L"", out);
        const int err = writeFileHoldingLock(lock_, file_, out, 0600);
        return err == 0 ? 0 : (err == ENOSPC ? ERROR_DISK_FULL : ERROR_ACCESS_DENIED);
    }

private:
    ExclusiveFileLock lock_;
    std::string file_;
    RegistryRoot which_;
    Key hive_;
    uint32_t error_ = 0;
};

std::atomic<Registry*> gRegistryReplacement{nullptr};

} // namespace

const char* registryRootName(RegistryRoot root)
{
    switch (root) {
    case RegistryRoot::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::Users: return "HKEY_USERS";
    case RegistryRoot::CurrentUser: return "HKEY_CURRENT_USER";
    case RegistryRoot::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case RegistryRoot::CurrentConfig: return "HKEY_CURRENT_CONFIG";
    }
    return "HKEY_UNKNOWN";
}

const char* registryHiveName(RegistryRoot root)
{
    switch (root) {
    case RegistryRoot::LocalMachine: return "HKLM";
    case RegistryRoot::Users: return "HKU";
    case RegistryRoot::CurrentUser: return "HKCU";
    case RegistryRoot::ClassesRoot: return "HKCR";
    case RegistryRoot::CurrentConfig: return "HKCC";
    }
    return "HKXX";
}

std::vector<uint8_t> registryString(const std::wstring& text)
{
    auto data = toUtf16Le(text);
    data.push_back(0);
    data.push_back(0);
    return data;
}

// The closing NUL comes after the last string's own: a and b give 61 00 00 00 62 00 00 00 00 00,
// and an empty list gives 00 00.
std::vector<uint8_t> registryMultiString(const std::vector<std::wstring>& list)
{
    std::vector<uint8_t> data;
    for (const auto& s : list) {
        auto one = registryString(s);
        data.insert(data.end(), one.begin(), one.end());
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Lowest byte first whatever the host's order: 0x12345678 gives 78 56 34 12.
std::vector<uint8_t> registryDword(uint32_t value)
{
    std::vector<uint8_t> data(4);
    for (size_t i = 0; i < 4; ++i)
        data[i] = static_cast<uint8_t>(value >> (8 * i));
    return data;
}

std::vector<uint8_t> registryQword(uint64_t value)
{
    std::vector<uint8_t> data(8);
    for (size_t i = 0; i < 8; ++i)
        data[i] = static_cast<uint8_t>(value >> (8 * i));
    return data;
}

std::wstring registryStringValue(const std::vector<uint8_t>& data)
{
    std::wstring text = fromUtf16Le(data);
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

// A last string without its NUL is still taken, and the closing NUL of the list may be absent too.
std::vector<std::wstring> registryMultiStringValue(const std::vector<uint8_t>& data)
{
    std::vector<std::wstring> list;
    std::wstring text = fromUtf16Le(data);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(L'\0', pos);
        if (end == std::wstring::npos)
            end = text.size();
        if (end == pos)
            break; // the empty string that ends the list
        list.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return list;
}

FileRegistry::FileRegistry(std::string folder) : folder_(std::move(folder)) {}

// Worked out on each call rather than stored, so with an empty folder_ the result follows
// platformPath.
std::string FileRegistry::folder() const { return folder_.empty() ? platformPath("registry") : folder_; }

std::string FileRegistry::hivePath(RegistryRoot root) const { return folder() + "/" + registryHiveName(root) + ".reg"; }

// Like the other reads, takes only the mutex and not the hive's file lock.
uint32_t FileRegistry::openKey(RegistryRoot root, const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Key hive;
    if (!loadHive(hivePath(root), hive))
        return ERROR_ACCESS_DENIED;
    return findKey(&hive, path, false) ? 0 : ERROR_FILE_NOT_FOUND;
}

uint32_t FileRegistry::createKey(RegistryRoot root, const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The hive and its lock file live in this folder, so it must exist before HiveChange tries to
    // lock.
    if (makeDirectories(folder(), 0700) != 0)
        return ERROR_ACCESS_DENIED;
    HiveChange change(hivePath(root), root);
    if (change.error() != 0)
        return change.error();
    // Looked up without creating first, so that an existing key costs no rewrite of the file.
    if (findKey(&change.hive(), path, false))
        return 0;
    findKey(&change.hive(), path, true);
    return change.save();
}

uint32_t FileRegistry::deleteKey(RegistryRoot root, const std::wstring& path, bool recursive)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto parts = splitPath(path);
    if (parts.empty())
        return ERROR_ACCESS_DENIED;
    HiveChange change(hivePath(root), root);
    if (change.error() != 0)
        return change.error();
    Key* parent = &change.hive();
    // Stops one part short, because the key is erased from its parent's list: for A\B\C the walk
    // ends at B.
    for (size_t i = 0; i + 1 < parts.size() && parent; ++i)
        parent = child(parent, parts[i]);
    if (!parent)
        return ERROR_FILE_NOT_FOUND;
    for (auto it = parent->subKeys.begin(); it != parent->subKeys.end(); ++it) {
        if (!sameKeyName((*it)->name, parts.back()))
            continue;
        if (!recursive && !(*it)->subKeys.empty())
            return ERROR_ACCESS_DENIED;
        parent->subKeys.erase(it);
        return change.save();
    }
    return ERROR_FILE_NOT_FOUND;
}

uint32_t FileRegistry::queryValue(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                                  RegistryValueData& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Key hive;
    if (!loadHive(hivePath(root), hive))
        return ERROR_ACCESS_DENIED;
    Key* key = findKey(&hive, path, false);
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    RegistryValueData* v = findValue(key, name);
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    // Copied out, since v points into hive, which is gone when the call returns.
    value = *v;
    return 0;
}

uint32_t FileRegistry::setValue(RegistryRoot root, const std::wstring& path, const std::wstring& name, uint32_t type,
                                const std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (makeDirectories(folder(), 0700) != 0)
        return ERROR_ACCESS_DENIED;
    HiveChange change(hivePath(root), root);
    if (change.error() != 0)
        return change.error();
    Key* key = findKey(&change.hive(), path, false);
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    // A replaced value keeps the letter case of its name and its place in the order.
    if (RegistryValueData* v = findValue(key, name)) {
        v->type = type;
        v->data = data;
    } else {
        key->values.push_back(RegistryValueData{name, type, data});
    }
    return change.save();
}

uint32_t FileRegistry::deleteValue(RegistryRoot root, const std::wstring& path, const std::wstring& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    HiveChange change(hivePath(root), root);
    if (change.error() != 0)
        return change.error();
    Key* key = findKey(&change.hive(), path, false);
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (sameKeyName(it->name, name)) {
            key->values.erase(it);
            return change.save();
        }
    }
    // Nothing was changed, so the file is not rewritten.
    return ERROR_FILE_NOT_FOUND;
}

uint32_t FileRegistry::enumValues(RegistryRoot root, const std::wstring& path, std::vector<RegistryValueData>& values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Key hive;
    if (!loadHive(hivePath(root), hive))
        return ERROR_ACCESS_DENIED;
    Key* key = findKey(&hive, path, false);
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    values = key->values;
    return 0;
}

uint32_t FileRegistry::enumSubKeys(RegistryRoot root, const std::wstring& path, std::vector<std::wstring>& names)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Key hive;
    if (!loadHive(hivePath(root), hive))
        return ERROR_ACCESS_DENIED;
    Key* key = findKey(&hive, path, false);
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    // Cleared only once the key is found, so a failure leaves the caller's list as it was.
    names.clear();
    for (const auto& k : key->subKeys)
        names.push_back(k->name);
    return 0;
}

Registry& registry()
{
    if (Registry* r = gRegistryReplacement.load())
        return *r;
    // Built on the first call that finds no replacement, then kept until the process exits; C++
    // makes this initialization thread-safe.
    static FileRegistry fileRegistry;
    return fileRegistry;
}

// A replacement must outlive its use, including through references that registry() has already
// returned.
void setRegistry(Registry* replacement) { gRegistryReplacement.store(replacement); }

} // namespace platform
