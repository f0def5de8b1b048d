#include "hostagents/zurozira/oracle/oracle_util.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/oracle_script_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <sstream>

namespace OracleUtil {

namespace {

// The file's folder: the grid-keeper path without its last element.
std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of("/\\")); }

constexpr const char* kCredentialFolder = "/var/tal/log";
constexpr uint32_t kPrivateFolderMode = 0700;

std::string optionValue(const std::string& options, const char* key)
{
    std::string value;
    getOptionValue(options, key, value);
    return value;
}

std::string firstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

// The credential folder made when missing; it must be a folder (not a link) that only the agent can enter.
bool preparePrivateFolder(const std::string& folder)
{
    platform::Files& files = platform::files();
    platform::FileStatus status;
    if (!files.makeDirectories(folder, kPrivateFolderMode) || !files.getStatus(folder, status, false))
        return false;
    if (!status.isDirectory || status.isLink)
        return false;
    return (status.mode & 0777) == kPrivateFolderMode || files.setMode(folder, kPrivateFolderMode);
}

} // namespace

int32_t keepGridUser(const std::string& user)
{
    if (user.empty())
        return 0;
    const std::string file = OracleScriptNames::kGridKeeperFile;
    platform::FileStatus status;
    if (platform::files().getStatus(file, status, false))
        return 0;
    const std::string folder = folderOf(file);
    if (!platform::files().makeDirectories(folder, 0755)) {
        SystemError failure;
        LOG_WARN("OracleUtil::keepGridUser: failed to create the folder %s (%s)", folder, failure);
        return kErrorKeepGridUser;
    }
    if (!platform::files().writeFileAtomically(file, user, 0644)) {
        SystemError failure;
        LOG_WARN("OracleUtil::keepGridUser: failed to write %s (%s)", file, failure);
        return kErrorKeepGridUser;
    }
    LOG_INFO("OracleUtil::keepGridUser: grid user %s recorded in %s", user, file);
    return 0;
}

int32_t getCredentials(const std::string& options, std::string& userName, std::string& password)
{
    userName.clear();
    password.clear();
    if (getOptionValue(options, "username", userName)) {
        getDecryptedOptionValue(options, "password", password);
    } else {
        XmlCommand parsed;
        if (!options.empty())
            parsed.parse(options);
        userName = parsed.getAttribute("username");
        password = parsed.getAttribute("password");
    }
    return !userName.empty() && !password.empty() ? 0 : -1;
}

std::string getNodeServiceName(const std::string& options)
{
    std::string self;
    platform::computerNameDnsFullyQualified(self);
    std::istringstream nodes(optionValue(options, "clusternodes"));
    std::string entry;
    while (!self.empty() && std::getline(nodes, entry, ',')) {
        const size_t colon = entry.find(':');
        if (colon == std::string::npos)
            continue;
        if (equalsNoCase(firstLabel(trimSpace(entry.substr(0, colon))), firstLabel(self)))
            return trimSpace(entry.substr(colon + 1));
    }
    return optionValue(options, "servicename");
}

std::string getUserRole(const std::string& options) { return optionValue(options, "userrole"); }

std::string getNamedListener(const std::string& options) { return optionValue(options, "namedlistener"); }

std::string credentialFilePath(const std::string& application, const std::string& kind)
{
    return std::string(kCredentialFolder) + "/." + kind + "_" + application;
}

bool storeCredentialFile(const std::string& password, const std::string& application, const std::string& kind)
{
    // The application's name comes from the request and names the file: it may not lead anywhere else.
    if (!isPlainName(application) || !isPlainName(kind)) {
        LOG_WARN("OracleUtil::storeCredentialFile: refusing the application name '%s' of kind '%s'", application, kind);
        return false;
    }
    const std::string path = credentialFilePath(application, kind);
    if (!preparePrivateFolder(kCredentialFolder)) {
        SystemError failure;
        LOG_WARN("OracleUtil::storeCredentialFile: the folder %s is not the agent's alone (%s)", kCredentialFolder,
                 failure);
        return false;
    }
    platform::files().unlink(path);
    if (!platform::files().writeFileAtomically(path, encryptString(password), 0600)) {
        SystemError failure;
        LOG_WARN("OracleUtil::storeCredentialFile: failed to write %s (%s)", path, failure);
        return false;
    }
    return true;
}

} // namespace OracleUtil
