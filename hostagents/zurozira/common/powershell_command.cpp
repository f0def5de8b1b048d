#include "hostagents/zurozira/common/powershell_command.h"

#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <cstdint>
#include <limits>

namespace {

constexpr int32_t kDefaultTimeoutMinutes = 5;
// The limit is handed on in seconds as an int.
constexpr int64_t kMaxTimeoutMinutes = std::numeric_limits<int32_t>::max() / 60;

// The time limit in minutes. A value that is no whole number of minutes from 1 up would leave the command without
// a limit (the runner takes 0 or less as none) or overflow the seconds; it gives the default.
int32_t timeoutMinutes()
{
    const std::string value = ConnectorConfig::instance()->getValue(kConfigDAGInfoTimeout);
    int64_t minutes = 0;
    if (parseDecimal(value, minutes) && minutes >= 1 && minutes <= kMaxTimeoutMinutes)
        return static_cast<int32_t>(minutes);
    LOG_WARN("DAGInfoTimeout \"%s\" is not a number of minutes; using %d\n", value, kDefaultTimeoutMinutes);
    return kDefaultTimeoutMinutes;
}

// One line: CRs dropped, each LF two blanks, white space trimmed at both ends.
std::string oneLine(const std::string& text)
{
    std::string line;
    line.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n')
            line += "  ";
        else
            line += c;
    }
    return trimSpace(line);
}

} // namespace

int runPowershellCommand(const std::wstring& command, std::string& output)
{
    const std::string narrowCommand = wideToAnsiString(command);
    LOG_DEBUG("Running Powershell command: %s\n", narrowCommand);
    const int32_t limitSeconds = timeoutMinutes() * 60;

    // The whole command is the child's command line. Nothing in it is substituted: "$name" belongs to PowerShell.
    ChildProcessRunner runner(ChildArgumentVector{{narrowCommand}});
    const int status = runner.run(limitSeconds);
    if (status == ChildProcessRunner::kNotAuthenticated) {
        LOG_DEBUG("Powershell command authentication failed with exitcode: %d", runner.exitCode);
        return -1;
    }
    if (status == ChildProcessRunner::kTimedOut) {
        LOG_DEBUG("Powershell command execution timout with exitcode: %d", runner.exitCode);
        return -1;
    }

    output = oneLine(runner.output);
    const bool succeeded = status == ChildProcessRunner::kExited && runner.exitCode == 0;
    if (!output.empty())
        LOG_DEBUG("Powershell command returns with message: %s, exitcode: %d\n", output, runner.exitCode);
    else if (succeeded)
        LOG_DEBUG("Powershell command execution Successfull");
    if (succeeded)
        return 0;
    LOG_WARN("Powershell command ended with status %s, exit code %d\n", ChildProcessRunner::statusText(status),
             runner.exitCode);
    return -1;
}

bool fitsQuotedArgument(const std::string& value)
{
    for (unsigned char c : value)
        if (c == '"' || c < 0x20 || c == 0x7f)
            return false;
    return value.empty() || value.back() != '\\';
}

bool fitsBareArgument(const std::string& value)
{
    for (unsigned char c : value)
        if (c == ' ' || c == '"' || c < 0x20 || c == 0x7f)
            return false;
    return !value.empty();
}

void addPowershellParameter(std::vector<std::string>& argv, const std::string& name, const std::string& value)
{
    if (value.empty())
        argv.insert(argv.end(), {"-" + name, std::string()});
    else
        argv.push_back("-" + name + ":" + value);
}
