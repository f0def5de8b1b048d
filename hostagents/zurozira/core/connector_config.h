#pragma once
// The process-wide view of connector.conf by key identifier. Nothing is cached but the file's path: every read
// reads the file afresh, so an edit by hand or by another part of the agent is seen by the next read.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct ConfigEntry {
    std::string value;
    bool isDefault = false; // the table's default, because the file has no line for the key
};

// Key name (as in the file, or the table's for defaults) to entry, in ascending byte order of the names.
using ConfigListing = std::map<std::string, ConfigEntry>;

class ConnectorConfig {
public:
    // The 72 comment lines written at the top of a file that the agent creates.
    static constexpr size_t kHeaderLineCount = 72;
    static const char* const kHeaderLines[kHeaderLineCount];

    static ConnectorConfig* instance();

    ConnectorConfig() = default;
    virtual ~ConnectorConfig() = default;
    ConnectorConfig(const ConnectorConfig&) = delete;
    ConnectorConfig& operator=(const ConnectorConfig&) = delete;

    // Points the store at <directory>\connector.conf (a Windows path, as the installation paths give it); an empty
    // directory points it at no file (reads give the defaults, writes change nothing).
    void setConfigDirectory(const std::string& directory);
    std::string filePath() const;

    // Reads: the file's value, else the key's default.
    bool lookup(int id, std::string& value);
    std::string getValue(int id);
    bool isSet(int id);
    bool getBool(int id);
    // Numeric reads: a value that is not a number of the target's range is logged and the key's default is used
    // (0 when the default is no number either); an unsigned target wraps a leading "-" ("-1" is the largest value).
    int32_t getInt(int id);
    uint32_t getUInt(int id);
    int32_t getLong(int id);
    uint64_t getLongValue(int id);
    uint16_t getPort();

    // Writes rewrite the whole file (atomically, one writer at a time in the process). They return false when
    // nothing was written: a value or name holding CR, LF or NUL, a name that cannot be a key, an existing file
    // that cannot be read, or a file that cannot be written.
    bool writeValue(const std::string& name, const std::string& value, bool remove);
    bool setValue(int id, const std::string& value);
    bool setInt(int id, int32_t value);
    bool setUpgradeDate(int64_t seconds);
    bool setCurrentVersion();
    bool setCurrentVersion(const std::string& version);
    // Rewrites the file only when it sets the key; true when the key is not set afterwards.
    bool removeValue(int id);

    // Listing: every setting of the file (first one of each name), then every table key the listing lacks.
    void parse(ConfigListing& listing);
    void addDefaults(ConfigListing& listing);

    static bool keyIdFromName(const std::string& name, int& id);
    // True for "true", "yes", "on" and "1" in any letter case.
    static bool isTrueWord(const std::string& value);

    // The one reading of the file's text, shared by the store and the logger's configuration watch. Lines end at
    // LF (a CR before it belongs to the line end). A line whose first character other than white space is "#" is a
    // comment; any other line holding "=" sets the key before the first "=" to the value after it, both trimmed.
    static std::vector<std::string> splitLines(const std::string& content);
    // False for comments and lines without "=".
    static bool parseSetting(const std::string& line, std::string& name, std::string& value);
    // The value of the first line that sets the key (names compared with ASCII letters folded to one case).
    static bool findSetting(const std::vector<std::string>& lines, const std::string& key, std::string& value);

    // The file's lines, creating the file with the header first when it does not exist. False (and no lines) when
    // there is no file and it cannot be created, or when it exists but cannot be read.
    bool readLines(std::vector<std::string>& lines);

private:
    template <typename T>
    T readNumber(int id, const char* what);

    mutable std::mutex pathMutex_;
    std::string filePath_;
};
