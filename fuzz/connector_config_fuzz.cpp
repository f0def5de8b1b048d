// connector.conf as an administrator may leave it: the reader lists its settings, and a write of one setting (name
// and value from the input) reads back as written while every other setting stays as it was.
// Input: file text, then NUL, the setting's name, NUL, its value, NUL and a byte whose low bit asks for removal.
#include "fuzz/fuzz_support.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "rux/common/utils/string_utils.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The listing's entry for a name in any letter case; null when it has none.
const ConfigEntry* entryFor(const ConfigListing& listing, const std::string& name)
{
    for (const auto& [key, entry] : listing) {
        if (equalsNoCase(key, name))
            return &entry;
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string folder = fuzz::privatePlatformRoot() + "/drives/C/Agent/config";
    static ConnectorConfig config;
    static bool ready = [] {
        std::filesystem::create_directories(folder);
        config.setConfigDirectory("C:\\Agent\\config");
        return true;
    }();
    (void)ready;

    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    const std::string content = fuzz::nextField(input, position);
    const std::string name = fuzz::nextField(input, position);
    const std::string value = fuzz::nextField(input, position);
    const bool remove = position < input.size() && (input[position] & 1);
    {
        std::ofstream out(folder + "/connector.conf", std::ios::binary | std::ios::trunc);
        out << content;
    }

    ConfigListing before;
    config.parse(before);
    for (const auto& [key, entry] : before) {
        int id = 0;
        if (ConnectorConfig::keyIdFromName(key, id)) {
            (void)config.getValue(id);
            (void)config.getInt(id);
            (void)config.getLongValue(id);
        }
    }
    (void)config.getPort();

    if (!config.writeValue(name, value, remove))
        return 0;
    ConfigListing after;
    config.parse(after);
    const ConfigEntry* written = entryFor(after, name);
    if (remove)
        fuzz::require(written == nullptr, "a removed setting is gone");
    else // the file cannot keep blanks around a value (form feeds and vertical tabs included)
        fuzz::require(written != nullptr && written->value == trimSpace(value), "a written setting reads back");
    for (const auto& [key, entry] : before) {
        if (equalsNoCase(key, name))
            continue;
        const ConfigEntry* kept = entryFor(after, key);
        fuzz::require(kept != nullptr && kept->value == entry.value, "a write leaves the other settings as they were");
    }
    for (const auto& [key, entry] : after) {
        fuzz::require(equalsNoCase(key, name) || entryFor(before, key) != nullptr, "a write adds no other setting");
    }
    return 0;
}
