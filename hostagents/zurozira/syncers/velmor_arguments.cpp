/*
 * Assembles the argument list for the copy engine from three sources: what the syncer sets itself,
 * the job's connector options and connector.conf. Job text is cut into tokens and filtered, so it
 * can't replace the paths, direction or credentials the syncer has chosen. Configured options go
 * through addArgumentOnce or setArgumentValue, which look at the arguments already present. They
 * therefore have to be applied after the job's options if they are to detect or replace them.
 */
#include "hostagents/zurozira/syncers/velmor_arguments.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

namespace {

struct OwnedOption {
    const char* name;
    // Whether the value follows as a separate token. When such an option is dropped, that token
    // has to be dropped with it.
    bool takesValue;
};

// What the syncer decides from the job and must not be changed behind its back: the paths it copies from and to,
// the direction, the credentials, the lists and the files it names.
constexpr OwnedOption kSyncerOwnedOptions[] = {
    {"--job", true},
    {"--source", true},
    {"--target", true},
    {"--rootpath", true},
    {"--snapshot", true},
    {"--talvoro-dir", true},
    {"--restore", false},
    {"--block-device-copy", false},
    {"--username", true},
    {"--password", true},
    {"--read-stdin", false},
    {"--file", true},
    {"--open-file", true},
    {"--include", true},
    {"--exclude", true},
    {"--prune", true},
    {"--start", true},
    {"--params", true},
    {"--volume-map", true},
    {"--indexfile", true},
    {"--filerpath", true},
    {"--change-list", true},
    {"--ignored-error-file", true},
    {"--bitmap-dir", true},
    {"--augment-bitmap-file", true},
};

// Comparing one character more than the option's length includes the "=", so "--thread-count=4"
// names --thread-count and "--thread-counter" does not. An argument shorter than that simply
// compares unequal.
bool namesOption(const std::string& argument, const std::string& option)
{
    return argument == option || argument.compare(0, option.size() + 1, option + "=") == 0;
}

} // namespace

bool addArgumentOnce(std::vector<std::string>& arguments, const std::string& option)
{
    for (const std::string& argument : arguments)
        if (namesOption(argument, option))
            return false;
    arguments.push_back(option);
    return true;
}

bool setArgumentValue(std::vector<std::string>& arguments, const std::string& option, const std::string& value)
{
    // An option without a value only has to be present, so there is nothing to replace.
    if (value.empty()) {
        for (const std::string& argument : arguments)
            if (argument == option)
                return true;
        arguments.push_back(option);
        return false;
    }
    // Stops at the first match, so a later repetition of the option keeps its value. The argument
    // after a bare option is taken to be its value and is overwritten: {"--thread-count", "2"}
    // with value 4 becomes {"--thread-count", "4"}.
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == option) {
            if (i + 1 < arguments.size())
                arguments[i + 1] = value;
            else
                arguments.push_back(value);
            return true;
        }
        if (arguments[i].compare(0, option.size() + 1, option + "=") == 0) {
            arguments[i] = option + "=" + value;
            return true;
        }
    }
    arguments.push_back(option);
    arguments.push_back(value);
    return false;
}

bool isAgentOnlyConnectorOption(const std::string& token)
{
    // Compared as whole tokens, so the check modes are listed together with their values.
    static const char* const kAgentOnly[] = {"--disable-low-splash", "--fix-unaligned-partitions", "--chkdsk=off",
                                             "--chkdsk=on", "--chkdsk=auto"};
    for (const char* option : kAgentOnly)
        if (equalsNoCase(token, option))
            return true;
    return false;
}

bool isSyncerOwnedOption(const std::string& token, bool& takesValue)
{
    for (const OwnedOption& owned : kSyncerOwnedOptions) {
        const std::string name = owned.name;
        if (equalsNoCase(token, name)) {
            takesValue = owned.takesValue;
            return true;
        }
        // The length is tested first, so the index is within the token. The "=" right after the
        // name keeps "--filerpath=x" from matching --file.
        if (token.size() > name.size() && token[name.size()] == '=' &&
            equalsNoCase(std::string_view(token).substr(0, name.size()), name)) {
            takesValue = false; // the value is in the token
            return true;
        }
    }
    // Set on this path too, so the caller's variable has a value whatever the answer.
    takesValue = false;
    return false;
}

std::vector<std::string> splitConnectorOptions(const std::string& text)
{
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!current.empty())
                tokens.push_back(current);
            // Also reached for a second blank in a row, when it is already empty and no token is
            // added.
            current.clear();
        } else {
            current += c;
        }
    }
    // The last token has no blank after it to end it.
    if (!current.empty())
        tokens.push_back(current);
    return tokens;
}

// For "--source X --threads=4", --source is recognised as the syncer's own, X is skipped as its
// value, and only --threads=4 is appended.
void appendConnectorOptions(std::vector<std::string>& arguments, const std::string& text)
{
    std::vector<std::string> tokens = splitConnectorOptions(text);
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (isAgentOnlyConnectorOption(tokens[i]))
            continue;
        bool takesValue = false;
        if (isSyncerOwnedOption(tokens[i], takesValue)) {
            // The token is named, never its value: it may be a password.
            std::string option = tokens[i].substr(0, tokens[i].find('='));
            LOG_WARN("Ignoring connector option %s: the volume syncer sets it itself", option);
            // A following token that begins with "-" is taken as the next option, not as a value,
            // and is examined in the next pass. In "--source --threads=4" the second token is
            // therefore kept.
            if (takesValue && i + 1 < tokens.size() && tokens[i + 1].rfind("-", 0) != 0)
                ++i;
            continue;
        }
        arguments.push_back(tokens[i]);
    }
}

void appendConfiguredOptions(std::vector<std::string>& arguments, bool snapshotSource, bool overrideThreadCount)
{
    ConnectorConfig* config = ConnectorConfig::instance();
    if (config->getBool(kConfigVelmorVerify)) {
        if (snapshotSource)
            addArgumentOnce(arguments, "--verify");
        else
            LOG_DEBUG("Ignoring VelmorVerify setting because the source is not a filesystem snapshot");
    }
    // Trace takes precedence: with both settings on, only --trace is added.
    if (config->getBool(kConfigVelmorTrace))
        addArgumentOnce(arguments, "--trace");
    else if (config->getBool(kConfigVelmorDebug))
        addArgumentOnce(arguments, "--debug");
    // When the setting is absent, a count already among the arguments stays, even with
    // overrideThreadCount.
    if (config->isSet(kConfigVelmorThreadCount)) {
        std::string count = config->getValue(kConfigVelmorThreadCount);
        // Without the override, the count is appended only if the option was just added. It then
        // directly follows its option, and a count given earlier stays as it is.
        if (overrideThreadCount)
            setArgumentValue(arguments, "--thread-count", count);
        else if (addArgumentOnce(arguments, "--thread-count"))
            arguments.push_back(count);
    }
}
