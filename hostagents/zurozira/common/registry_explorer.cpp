/*
 * Reads, writes and lists registry values below HKEY_LOCAL_MACHINE, with no state kept between
 * calls. Each access goes through a local OpenKey, whose destructor closes the key on whichever
 * path the method returns. The number and text readers are built on readRegistryValue and, like
 * enumValues, turn a Win32 code into false with failWith; readRegistryValue and
 * writeRegistryString hand the code itself to the caller.
 */
#include "hostagents/zurozira/common/registry_explorer.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/registry_calls.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>

using platform::HKEY;

namespace {

constexpr uint32_t kFirstStringBytes = 128;
// Serves as the first size of both buffers in enumValues: characters for the name, bytes for the
// data.
constexpr uint32_t kFirstBufferSize = 256;
// A value name never exceeds this many characters plus its NUL, so growing the name buffer ends here.
constexpr uint32_t kNameCap = platform::kMaxRegistryValueName + 1;

// Closes the key when the scope ends.
class OpenKey {
public:
    // To be called once per object: a second open would overwrite key_, and the first key would
    // never be closed.
    uint32_t open(const std::wstring& path, uint32_t access)
    {
        return platform::regOpenKeyExW(platform::RegistryRoot::LocalMachine, path, 0, access, &key_);
    }
    ~OpenKey()
    {
        if (key_)
            platform::regCloseKey(key_);
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

using platform::failWith;

} // namespace

uint32_t RegistryExplorer::readRegistryValue(const std::wstring& key, const std::wstring& name, uint8_t* data,
                                             uint32_t* size)
{
    OpenKey open;
    uint32_t code = open.open(key, platform::KEY_READ);
    if (code == 0)
        code = platform::regQueryValueExW(open.get(), name, nullptr, data, size);
    if (code != 0 && code != platform::ERROR_FILE_NOT_FOUND && code != platform::ERROR_MORE_DATA)
        LOG_WARN("Failed to read registry key: %s, value name: %s. Error message: %s", key, name,
                 SystemError(static_cast<int32_t>(code)));
    return code;
}

bool RegistryExplorer::readRegistryDword(const std::wstring& key, const std::wstring& name, uint32_t& value)
{
    // Zeroed first so that a shorter value is widened: the two bytes 34 12 give 0x1234. A value
    // longer than four bytes does not fit and fails with ERROR_MORE_DATA.
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint32_t size = sizeof bytes;
    if (uint32_t code = readRegistryValue(key, name, bytes, &size))
        return failWith(code);
    value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
            (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
}

bool RegistryExplorer::readRegistryString(const std::wstring& key, const std::wstring& name, std::wstring& value)
{
    uint32_t size = kFirstStringBytes;
    std::vector<uint8_t> bytes;
    // The value may grow between two reads, so the size is asked for again until a read fits. A
    // retry needs a reported size above the buffer's, so each pass has a larger buffer than the
    // last.
    for (;;) {
        bytes.assign(size / 2 * 2, 0);
        uint32_t got = static_cast<uint32_t>(bytes.size());
        uint32_t code = readRegistryValue(key, name, bytes.data(), &got);
        if (code == platform::ERROR_MORE_DATA && got > bytes.size()) {
            // The two extra bytes make up for the rounding down to an even size: a value of 129
            // bytes gives 131, then a buffer of 130, where 129 alone would round to 128 and never
            // fit.
            size = got + 2;
            continue;
        }
        if (code != 0)
            return failWith(code);
        // An odd last byte is dropped, so that the loop below can take bytes in pairs without
        // running past the end: 5 bytes become 4, which make 2 characters.
        bytes.resize(got / 2 * 2);
        break;
    }
    // The caller's text is first changed here, so a failed read leaves it as it was.
    value.clear();
    for (size_t i = 0; i < bytes.size(); i += 2)
        value.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    while (!value.empty() && value.back() == L'\0')
        value.pop_back();
    return true;
}

std::wstring RegistryExplorer::readRegistryString(const std::wstring& key, const std::wstring& name)
{
    // A failed read and an empty value look alike here; a caller that must tell them apart uses
    // the overload that returns bool.
    std::wstring value;
    return readRegistryString(key, name, value) ? value : std::wstring();
}

uint32_t RegistryExplorer::writeRegistryString(const std::wstring& key, const std::wstring& name,
                                               const std::wstring& value)
{
    OpenKey open;
    if (uint32_t code = open.open(key, platform::KEY_SET_VALUE))
        return code;
    // The text ends at its first NUL, as a REG_SZ value does; without one, find gives npos and
    // substr keeps it all.
    std::wstring text = value.substr(0, value.find(L'\0'));
    std::vector<uint8_t> bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
    }
    // The terminating NUL takes two bytes and counts in the stored size: "ab" is written as 6
    // bytes.
    bytes.push_back(0);
    bytes.push_back(0);
    uint32_t code =
        platform::regSetValueExW(open.get(), name, platform::REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (code != 0)
        LOG_WARN("Failed to set registry key: %s, value name: %s. Error message: %s", key, name,
                 SystemError(static_cast<int32_t>(code)));
    return code;
}

bool RegistryExplorer::enumValues(const std::wstring& key, std::vector<RegistryValue>& values)
{
    OpenKey open;
    if (uint32_t code = open.open(key, platform::KEY_READ))
        return failWith(code);
    values.clear();
    uint32_t nameSize = kFirstBufferSize;
    uint32_t dataSize = kFirstBufferSize;
    std::vector<wchar_t> name;
    std::vector<uint8_t> data;
    // The index moves on only after an entry has been stored, so a retry with larger buffers asks
    // for the same entry again.
    for (uint32_t index = 0;;) {
        name.assign(nameSize, L'\0');
        data.assign(dataSize, 0);
        // Both lengths go in as the buffer's capacity and come back as the entry's size, so they
        // are set anew on each pass.
        uint32_t nameLength = nameSize;
        uint32_t dataLength = dataSize;
        uint32_t type = 0;
        uint32_t code =
            platform::regEnumValueW(open.get(), index, name.data(), &nameLength, &type, data.data(), &dataLength);
        if (code == platform::ERROR_NO_MORE_ITEMS)
            return true;
        if (code == platform::ERROR_MORE_DATA) {
            // The data's size is reported, the name's is not: a name buffer grows by doubling, up to the longest
            // name a value can have, so that this retry always ends.
            if (dataLength > dataSize) {
                dataSize = dataLength;
                continue;
            }
            if (nameSize < kNameCap) {
                nameSize = std::min(nameSize * 2, kNameCap);
                continue;
            }
        }
        if (code != 0) {
            LOG_WARN("RegistryExplorer::enumValues: Failed to enumerate entry %u in %s", index, key);
            return failWith(code);
        }
        RegistryValue value;
        value.name.assign(name.data(), std::min<size_t>(nameLength, name.size()));
        value.type = type;
        value.data.assign(data.begin(), data.begin() + std::min<size_t>(dataLength, data.size()));
        values.push_back(std::move(value));
        ++index;
    }
}
