/*
 * Turns a script element of a job into a script object, decides whether the agent may run it, and
 * maps its path to a file of the installation. parse comes first, since it fills the path that
 * ConnectorScript::validate checks. That check tests the path as text, resolves it, and then looks
 * at the file itself. resolveScriptPath does no checking of its own, so a path has to pass
 * staysInScriptsFolder before the resolved file is started.
 */
#include "hostagents/zurozira/common/base_script.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <climits>

namespace {

// The time limit a "timeout" text gives: its leading decimal number, or the default when it has none (or one too
// large for the field), so that a mistyped limit never becomes no limit at all.
bool parseTimeout(const std::string& text, int32_t& seconds)
{
    size_t digits = 0;
    int64_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + (text[digits] - '0');
        // Checked after each digit, so value cannot overflow however long the text is;
        // "2147483648" fails here and seconds stays untouched. Text after the digits is ignored:
        // "90s" gives 90.
        if (value > INT32_MAX)
            return false;
        ++digits;
    }
    if (digits == 0)
        return false;
    seconds = static_cast<int32_t>(value);
    return true;
}

// Windows starts these by themselves: programs, and batch and command files through the command interpreter.
bool hasExecutableExtension(const std::string& path)
{
    const size_t dot = path.find_last_of('.');
    const size_t separator = path.find_last_of("\\/");
    // A dot before the last separator belongs to a folder name, so "jobs.cmd\run" has no
    // extension.
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator))
        return false;
    const std::string extension = path.substr(dot);
    for (const char* known : {".bat", ".cmd", ".exe", ".com"})
        if (equalsNoCase(extension, known))
            return true;
    return false;
}

} // namespace

// Meant for a fresh object: a second call would append to the arguments, while variables set by
// the first would keep their old values.
int BaseScript::parse(const XmlCommand& element)
{
    phase = element.getAttribute("phase");
    path = element.getAttribute("path");
    // Set before the script-env children are read, and the first value of a name stays, so a child
    // cannot replace PHASE. The same holds for TAL_SCRIPT_TMOUT.
    setParameter("PHASE", phase);

    const std::string timeoutText = element.getAttribute("timeout");
    // "0" parses and switches the limit off; an empty text or "soon" falls back to 600.
    if (!timeoutText.empty() && parseTimeout(timeoutText, timeout)) {
        setParameter("TAL_SCRIPT_TMOUT", timeoutText);
    } else {
        timeout = kDefaultTimeoutSeconds;
        setParameter("TAL_SCRIPT_TMOUT", std::to_string(kDefaultTimeoutSeconds));
    }

    std::string args = element.getAttribute("args");
    if (!args.empty()) {
        // One argument with blanks: the script's command interpreter splits it again.
        for (char& c : args)
            if (c == ',')
                c = ' ';
        arguments.push_back(args);
    }

    for (const XmlCommand* child = element.firstChild; child; child = child->nextSibling) {
        if (child->name == "script-arg") {
            const std::string value = child->getAttribute("value");
            if (!value.empty())
                arguments.push_back(value);
        } else if (child->name == "script-env") {
            const std::string name = child->getAttribute("name");
            const std::string value = child->getAttribute("value");
            if (!name.empty() && !value.empty())
                setParameter(name, value);
        }
    }
    return 0;
}

void BaseScript::setParameter(const std::string& name, const std::string& value) { environment.emplace(name, value); }

bool BaseScript::validate(int& errorCode) { return true; }

bool ConnectorScript::validate(int& errorCode)
{
    // The special name starts with a slash and would fail the folder check, so it is exempted
    // here.
    if (path != kOptimScriptName && !staysInScriptsFolder(path)) {
        LOG_WARN("Script path %s does not stay in the scripts folder; refused\n", path);
        errorCode = kErrorNotFound;
        return false;
    }
    const std::string resolved = resolveScriptPath(path);
    if (resolved.empty()) {
        LOG_INFO("Script not found at %s\n", resolved);
        errorCode = kErrorNotFound;
        return false;
    }
    const uint32_t attributes = platform::getFileAttributesW(platform::fromUtf8(resolved));
    // A file that cannot be examined for another reason, such as denied access, gets its own code
    // instead of passing for a missing one.
    if (attributes == platform::INVALID_FILE_ATTRIBUTES) {
        SystemError error;
        if (error.isNotFound()) {
            LOG_INFO("Script not found at %s\n", resolved);
            errorCode = kErrorNotFound;
        } else {
            LOG_WARN("Cannot stat script %s: %s [%d]\n", resolved, error, error.code());
            errorCode = kErrorNoFileInformation;
        }
        return false;
    }
    // The C runtime calls a file executable by its name alone: a PowerShell or VBScript file is not, whatever
    // its mode here.
    if ((attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 || !hasExecutableExtension(resolved)) {
        LOG_WARN("Backup script file %s does not have executable permissions\n", resolved);
        errorCode = kErrorNotExecutable;
        return false;
    }
    return true;
}

bool staysInScriptsFolder(const std::string& path)
{
    // An empty path passes here and is turned down as not found in validate, where it resolves to
    // nothing.
    if (path.empty())
        return true;
    if (path[0] == '\\' || path[0] == '/')
        return false;
    // "C:run.bat" has no leading separator, so only the colon gives it away.
    return path.find_first_of(":\"") == std::string::npos && !climbsOut(path);
}

std::string resolveScriptPath(const std::string& path)
{
    if (path.empty())
        return std::string();
    const std::string& installDir = InstallationPaths::instance()->installDir;
    if (path == BaseScript::kOptimScriptName)
        return installDir + "\\tal_scripts" + "\\optim.bat";
    return installDir + "\\scripts" + "\\" + path;
}
