/*
 * Serves registry calls from a tree of keys held in memory, one root node for each RegistryRoot
 * used. The public methods take mutex_ for their whole run, then let find walk the tree from the
 * root to the named key, and answer with 0 or a Win32 error code. Only createKey asks find to make
 * missing keys, so writing a value under an absent key fails instead of creating it. Lookups scan
 * linearly, which keeps children and values in the order they were added.
 */
#include "hostagents/platform/testing/memory_registry.h"

#include "hostagents/platform/win32_errors.h"

#include <algorithm>

namespace platform::testing {

namespace {

// Folds only A to Z, so "Software" matches "SOFTWARE" but accented letters must match exactly. The
// size test has to come first: this form of std::equal reads as many characters from b as a has.
bool sameName(const std::wstring& a, const std::wstring& b)
{
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](wchar_t x, wchar_t y) { return lower(x) == lower(y); });
}

// Splits at backslashes and drops empty parts: "\A\\B\" gives A and B. An empty path gives no
// parts, which find takes as the root itself.
std::vector<std::wstring> parts(const std::wstring& path)
{
    std::vector<std::wstring> out;
    size_t start = 0;
    // After a trailing backslash start equals path.size(); substr then yields an empty part and
    // the search finds no slash, which ends the loop.
    while (start <= path.size()) {
        size_t slash = path.find(L'\\', start);
        std::wstring part = path.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
        if (!part.empty())
            out.push_back(part);
        if (slash == std::wstring::npos)
            break;
        start = slash + 1;
    }
    return out;
}

} // namespace

// The caller must hold mutex_, since it is not taken here. Nodes sit behind unique_ptr, so the
// returned pointer survives growth of a children vector, but not the deletion of its key or of a
// key above it.
MemoryRegistry::Key* MemoryRegistry::find(RegistryRoot root, const std::wstring& path, bool create)
{
    Key* key = &roots_[root];
    for (const std::wstring& part : parts(path)) {
        Key* next = nullptr;
        for (auto& child : key->children)
            if (sameName(child->name, part))
                next = child.get();
        if (!next) {
            if (!create)
                return nullptr;
            key->children.push_back(std::make_unique<Key>());
            // The key keeps the spelling of the path that first made it; later paths in other
            // letter case reach the same node.
            key->children.back()->name = part;
            next = key->children.back().get();
        }
        key = next;
    }
    return key;
}

uint32_t MemoryRegistry::openKey(RegistryRoot root, const std::wstring& path)
{
    std::lock_guard<std::mutex> held(mutex_);
    return find(root, path, false) ? 0 : ERROR_FILE_NOT_FOUND;
}

uint32_t MemoryRegistry::createKey(RegistryRoot root, const std::wstring& path)
{
    std::lock_guard<std::mutex> held(mutex_);
    find(root, path, true);
    return 0;
}

uint32_t MemoryRegistry::deleteKey(RegistryRoot root, const std::wstring& path, bool recursive)
{
    std::lock_guard<std::mutex> held(mutex_);
    std::vector<std::wstring> names = parts(path);
    // A path without parts names the root, which cannot be deleted.
    if (names.empty())
        return ERROR_ACCESS_DENIED;
    std::wstring last = names.back();
    names.pop_back();
    std::wstring parentPath;
    // For "A\B\C" this builds "A\B\", whose last backslash parts ignores; for "A" it stays empty
    // and find gives the root.
    for (const std::wstring& name : names)
        parentPath += name + L"\\";
    Key* parent = find(root, parentPath, false);
    if (!parent)
        return ERROR_FILE_NOT_FOUND;
    for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
        if (!sameName((*it)->name, last))
            continue;
        // Only sub-keys block a plain delete; values go with their key.
        if (!recursive && !(*it)->children.empty())
            return ERROR_ACCESS_DENIED;
        parent->children.erase(it);
        return 0;
    }
    return ERROR_FILE_NOT_FOUND;
}

uint32_t MemoryRegistry::queryValue(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                                    RegistryValueData& value)
{
    std::lock_guard<std::mutex> held(mutex_);
    Key* key = find(root, path, false);
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    for (const RegistryValueData& candidate : key->values)
        if (sameName(candidate.name, name)) {
            // The name comes back as stored, not as asked for. On failure value is left untouched.
            value = candidate;
            return 0;
        }
    return ERROR_FILE_NOT_FOUND;
}

uint32_t MemoryRegistry::setValue(RegistryRoot root, const std::wstring& path, const std::wstring& name, uint32_t type,
                                  const std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> held(mutex_);
    Key* key = find(root, path, false);
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    for (RegistryValueData& candidate : key->values)
        if (sameName(candidate.name, name)) {
            // An overwrite keeps the value's first spelling and its place in the order.
            candidate.type = type;
            candidate.data = data;
            return 0;
        }
    key->values.push_back({name, type, data});
    return 0;
}

uint32_t MemoryRegistry::deleteValue(RegistryRoot root, const std::wstring& path, const std::wstring& name)
{
    std::lock_guard<std::mutex> held(mutex_);
    Key* key = find(root, path, false);
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    for (auto it = key->values.begin(); it != key->values.end(); ++it)
        if (sameName(it->name, name)) {
            key->values.erase(it);
            return 0;
        }
    return ERROR_FILE_NOT_FOUND;
}

uint32_t MemoryRegistry::enumValues(RegistryRoot root, const std::wstring& path, std::vector<RegistryValueData>& values)
{
    std::lock_guard<std::mutex> held(mutex_);
    Key* key = find(root, path, false);
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    values = key->values;
    return 0;
}

uint32_t MemoryRegistry::enumSubKeys(RegistryRoot root, const std::wstring& path, std::vector<std::wstring>& names)
{
    std::lock_guard<std::mutex> held(mutex_);
    Key* key = find(root, path, false);
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    // Cleared only once the key is found, so a failed call leaves the caller's list as it was.
    names.clear();
    for (const auto& child : key->children)
        names.push_back(child->name);
    return 0;
}

} // namespace platform::testing
