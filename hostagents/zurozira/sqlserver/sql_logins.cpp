// The SQL Server logins kept with a VSS backup (saved per instance by the agent's Get-SqlUserLogins script) and
// re-created, after a mount, for the users of the mounted databases (found by the Get-SqlUsers script); and the
// access rights of the database files the agent mounts for SQL Server.
#include "hostagents/zurozira/sqlserver/sql_logins.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/private_temp_file.h"
#include "hostagents/platform/security_descriptor.h"
#include "hostagents/platform/system_handles.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/powershell_command.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_file_access.h"
#include "hostagents/zurozira/sqlserver/sql_instance_map.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/sqlserver/sql_scripts.h"
#include "hostagents/zurozira/sqlserver/sql_writer_metadata.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

namespace {

// Result of prepareApplicationsForBackup when the logins cannot be saved.
constexpr int kBackupLoginsFailed = 5268;
// Result of restoreSqlSecurities when restoreUserLogins reports a failure.
constexpr int kRestoreLoginsFailed = 5270;
// Result of restoreSqlSecurities when the writer metadata, or a database's files in it, cannot be
// found.
constexpr int kMappedApplicationsFailed = 5483;
constexpr uint32_t kFileGenericExecute = 0x001200A0;
constexpr uint32_t kReadWrite = platform::FILE_GENERIC_READ | platform::FILE_GENERIC_WRITE;

// One saved login, its texts exactly as they stand in the XML. A missing element is an empty
// string here, and nothing is checked until createLogin builds a statement from it.
struct SqlLoginRecord {
    // Compared as text with the SIDs of the database users, so both exports must write it the same
    // way.
    std::string sid;
    std::string name;
    // The password hash as a hexadecimal literal, not the password itself.
    std::string password;
    // "0" marks a login with a SQL Server password; any other text, even an empty one, is treated
    // as a Windows login.
    std::string isntname;
};

struct SqlInstanceLogins {
    // The instance as the backup named it; a database finds its logins through an exact match with
    // this text.
    std::string name;
    std::vector<SqlLoginRecord> logins;
};

// A null application counts as no database, so lists can be filtered without a check of their own.
bool isSqlDatabase(const std::shared_ptr<Application>& application)
{
    return application && equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter);
}

// A job's name becomes a folder below tmpdata: it must stay one folder there.
bool fitsFolderName(const std::string& name)
{
    // These two names have only allowed characters but would lead to the current or the parent
    // folder.
    if (name.empty() || name == "." || name == "..")
        return false;
    // Control characters, path separators and wildcards are refused: "nightly" passes, "a\b" does
    // not. The character is taken as unsigned so that bytes of UTF-8 text above 0x7f do not
    // compare as negative and fail.
    return std::none_of(name.begin(), name.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7f || std::string("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string::npos;
    });
}

// The agent's account as the owner and the only entry of the access list.
std::vector<platform::Ace> agentOnlyEntries()
{
    platform::Ace entry;
    entry.mask = kReadWrite | kFileGenericExecute;
    entry.sid = platform::tokenUserSid();
    return {entry};
}

// Creates the file empty, in place of any file of that name, with its access list from its first moment: the
// agent's, and the account the scripts run as, which writes or reads it. Nobody else ever opens it, not even in the
// instant between its creation and its access list.
bool createPrivateFile(const std::string& path, const std::string& runAs)
{
    // The access list is put together first; if the run-as account cannot be added, no file is
    // created at all.
    std::vector<platform::Ace> entries = agentOnlyEntries();
    if (!appendAccountAccess(runAs, kReadWrite, entries))
        return false;
    platform::SecurityDescriptorParts parts;
    parts.owner = platform::tokenUserSid();
    // Without this flag the descriptor counts as having no access list, and the entries built
    // below would have no effect.
    parts.control = platform::SE_DACL_PRESENT;
    parts.dacl = platform::buildAcl(entries);
    platform::HANDLE file = platform::createFileWithSecurity(platform::fromUtf8(path), platform::GENERIC_WRITE,
                                                             platform::CREATE_ALWAYS,
                                                             platform::buildSecurityDescriptor(parts));
    // The handle is closed at once, because the script and the later reads open the file by its
    // path. A failed close counts as a failure too.
    return file != platform::INVALID_HANDLE_VALUE && platform::closeHandle(file);
}

// Replaces the content of an existing file (its access list stays).
bool replaceContent(const std::string& path, const std::string& content)
{
    // Opening with truncation fails if the file is missing, so this never makes a new file with
    // other rights. The share mode of 0 keeps others from opening it during the write.
    platform::HANDLE file = platform::createFileW(platform::fromUtf8(path), platform::GENERIC_WRITE, 0,
                                                  platform::TRUNCATE_EXISTING, 0);
    if (file == platform::INVALID_HANDLE_VALUE)
        return false;
    uint32_t written = 0;
    // Empty content needs no write, as opening has already emptied the file. A write that stores
    // fewer bytes than asked is a failure.
    bool whole = content.empty() || (platform::writeFile(file, content.data(), static_cast<uint32_t>(content.size()),
                                                         &written) &&
                                     written == content.size());
    // The close stands first so that it also runs after a failed write.
    return platform::closeHandle(file) && whole;
}

bool readWhole(const std::string& path, std::string& content)
{
    content.clear();
    // readFile reports success as 0, which is turned into true here.
    return readFile(path, content) == 0;
}

std::string folderOf(const std::string& path)
{
    // "C:\tmp\job\SqlUserLogins.xml" gives "C:\tmp\job"; only backslashes count as separators.
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A hexadecimal literal of T-SQL as the export saved it: 0x and at least one hexadecimal digit.
bool isHexLiteral(const std::string& text)
{
    // "0x01AF" passes, while "0x" alone, "01AF" and "0x01; " do not. createLogin depends on this
    // check, since it puts such texts into its statement without quotes.
    return text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0) &&
           std::all_of(text.begin() + 2, text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The instance path inside the single-quoted "name" attribute: markup and the quote written as references, so that
// no name can end the attribute or the element.
std::string quotedAttributeText(const std::string& text)
{
    std::string out;
    // Each character is looked at once, so the ampersands of the references written here are not
    // escaped again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Each "record" child's texts of the named children.
std::string childText(XmlCommand* record, const char* name)
{
    // A missing child and an empty one look the same to the caller.
    XmlCommand* child = record->findChild(name);
    return child ? child->text : std::string();
}

// The instance path of a database's full path: without its first character and its last element.
std::string sourceInstancePath(const std::string& fullPath)
{
    // A path without a backslash has no element to cut off and is used as it is.
    if (fullPath.find('\\') == std::string::npos)
        return fullPath;
    return instancePathOfFullPath(fullPath);
}

// The script runs with the values given, each bound to its parameter (addPowershellParameter): none can add a
// switch or end another.
SqlCommand scriptCommand(const std::string& script, const std::vector<std::pair<std::string, std::string>>& values)
{
    // PowerShell hands everything after -File to the script, so its own switches must come before
    // the script's path and the parameters after it.
    SqlCommand command{{"powershell.exe", "-ExecutionPolicy", "Bypass", "-File", script}};
    for (const auto& [name, value] : values)
        addPowershellParameter(command.arguments, name, value);
    return command;
}

// The accounts SQL Server's instances run as; the agent's own when none is known.
std::vector<std::string> instanceAccounts()
{
    std::vector<std::string> accounts;
    // Instances often share an account, so each one is listed once; instances without a known
    // account are passed over, and the list can end up empty.
    for (const auto& [name, details] : getSqlInstanceDetails())
        if (!details.serviceAccount.empty() &&
            std::find(accounts.begin(), accounts.end(), details.serviceAccount) == accounts.end())
            accounts.push_back(details.serviceAccount);
    return accounts;
}

} // namespace

// ---- Saving ----

int SQLAppService::prepareApplicationsForBackup(const ApplicationList& applications, const std::string& policyOptions,
                                                const std::string& jobName)
{
    // Saving logins is optional: unless the policy has sqluserlogins set to "true", in any case of
    // letters, this reports success without touching a file. Otherwise it exports the logins of
    // each instance in turn and joins them into one XML document.
    std::string saveLogins;
    if (!getOptionValue(policyOptions, "sqluserlogins", saveLogins) || !equalsNoCase(saveLogins, "true"))
        return 0;
    std::string user, password;
    getOptionValue(policyOptions, "username", user);
    getDecryptedOptionValue(policyOptions, "password", password);

    // Logins belong to an instance, not to a database, so each instance is exported once: three
    // databases on two instances need two script runs.
    std::vector<std::string> instances;
    for (const std::shared_ptr<Application>& application : applications) {
        if (!isSqlDatabase(application))
            continue;
        std::shared_ptr<Cluster::HostedApplication> record = application->getClusterApplication();
        // A database in an availability group is reached through the group's name instead of its
        // own path.
        const std::string instance = record && record->kind == Cluster::kSqlAvailabilityGroup
                                         ? record->name
                                         : application->getPath();
        if (std::find(instances.begin(), instances.end(), instance) == instances.end())
            instances.push_back(instance);
    }

    // The name is checked before it becomes part of a path, so that the folder made below stays
    // directly under tmpdata.
    if (!fitsFolderName(jobName)) {
        LOG_WARN("prepareApplicationsForBackup - job name \"%s\" cannot name a folder\n", jobName);
        setErrorMsg("The job name " + jobName + " cannot name a folder for the user logins.");
        return kBackupLoginsFailed;
    }
    const std::string tmpData = InstallationPaths::instance()->tmpDataDir;
    const std::string jobFolder = tmpData + "\\" + jobName;
    // The result is not looked at: if the folder is missing, creating the file in it fails just
    // below and is reported there.
    createDirectories(jobFolder);
    // Kept in a member because closeUserLoginsFile needs the path again once the backup has used
    // the file.
    userLoginsFile_ = jobFolder + "\\SqlUserLogins.xml";
    if (!createPrivateFile(userLoginsFile_, user)) {
        const std::string message = "Failed to create the xml file " + userLoginsFile_;
        LOG_DEBUG("%s", message);
        setErrorMsg(message);
        return kBackupLoginsFailed;
    }

    const std::string tmpLogins = jobFolder + "\\TmpSqlUserLogins.xml";
    // The document grows in memory and is written once at the end, after every instance has
    // succeeded.
    std::string content = "<root>";
    for (const std::string& instance : instances) {
        content += "<instance name='" + quotedAttributeText(instance) + "'>";
        std::string failure;
        // The temporary file is made anew and empty for each instance, so that one instance's
        // logins cannot be read as those of the next.
        if (!createPrivateFile(tmpLogins, user)) {
            // exportInstanceLogins returns true for a failure, so this branch is the error case.
            failure = "Failed to create the xml file  " + tmpLogins + "for the SQL Instance" + instance;
        } else if (exportInstanceLogins(user, password, instance, userLoginsFile_)) {
            failure = "Failed to backup of user logins for the SQL Instances " + instance;
        } else {
            std::string logins;
            if (!readWhole(tmpLogins, logins))
                failure = "Failed to open the xml file  " + tmpLogins + "for the SQL Instance" + instance;
            content += logins + "</instance>";
        }
        // The temporary file holds password hashes, so it is deleted before the failure check
        // below, on the good and the bad path alike. A failed deletion alone does not stop the
        // backup.
        if (!platform::deleteFileW(platform::fromUtf8(tmpLogins)) && failure.empty())
            LOG_WARN("Cleanup of user login xml file: %s is skipped\n", tmpLogins);
        // The first failing instance ends the whole step; a partly filled login file is never
        // reported as a success.
        if (!failure.empty()) {
            LOG_DEBUG("%s", failure);
            setErrorMsg(failure);
            return kBackupLoginsFailed;
        }
        LOG_DEBUG("User logins xml for the SQL Instance:  %s is done\n", instance);
    }
    content += "</root>";
    // The joined document takes the place of whatever the file held. It is written into the
    // existing file, which keeps the access list it was created with.
    if (!replaceContent(userLoginsFile_, content)) {
        const std::string message = "Failed to open the xml file " + userLoginsFile_;
        LOG_DEBUG("%s", message);
        setErrorMsg(message);
        return kBackupLoginsFailed;
    }
    LOG_DEBUG("Backup of user logins is done\n");
    return 0;
}

// Call it after prepareApplicationsForBackup, when the run-as account is done with the file. It
// does nothing if no login file was ever named, and calling it again only sets the same rights
// once more.
void SQLAppService::closeUserLoginsFile()
{
    // The run-as account needed the saved logins only while its script ran.
    if (!userLoginsFile_.empty())
        setDefaultSecurityDescriptor(userLoginsFile_);
}

// Runs the export script for one instance and returns true when it failed, the reverse of the
// usual sense; the caller's branches depend on that.
bool SQLAppService::exportInstanceLogins(const std::string& user, const std::string& password,
                                         const std::string& instance, const std::string& loginsFile)
{
    const std::string install = sqlScriptInstallFolder();
    // The helper SQL file, the instance and the output paths are passed as separate named values,
    // so spaces or quotes in them cannot change the command.
    const SqlCommand command =
        scriptCommand(install + "\\tal_scripts\\Get-SqlUserLogins.ps1",
                      {{"nameFunc", install + "\\tal_scripts\\CreateNameFunction.sql"},
                       {"sqlServerList", instance},
                       {"xmlPath", loginsFile},
                       {"logFile", InstallationPaths::instance()->tmpDataDir + "\\Get-SqlUserLogins.log"}});
    std::string output;
    const int result = runSQLCommand(command, user, password, output, sqlScriptTimeoutSeconds(), 0);
    // The word "Error" in the output is not yet a failure: validateUserLoginXml then looks at the
    // written files and may still accept them. A bad exit code fails without that second look.
    if (result == kSqlSucceeded &&
        (findNoCase(output, "Error") == std::string::npos || !validateUserLoginXml(instance, loginsFile))) {
        LOG_DEBUG("Script execution succeeded with output: %s\n", output);
        return false;
    }
    LOG_WARN("Failed to backup user logins for the SQL Instance %s. Result: %s\n", instance, output);
    setErrorMsg(output);
    return true;
}

// Returns true when the file must be rejected and false when it may be used. It is asked only
// after the script's output has mentioned an error, to tell a harmless message from a broken
// export.
bool validateUserLoginXml(const std::string& instance, const std::string& loginsFile)
{
    Host host;
    host.initialize();
    const std::string system = host.getOsRelease();
    LOG_INFO("validateUserLoginXml -  OS version %s", system);
    // Only on these two systems can the files overrule the error in the output; on others the
    // export counts as failed straight away.
    if (system != "Microsoft Windows Server 2003" && system != "Microsoft Windows Server 2003 R2")
        return true;
    // The name and folder must match the temporary file that prepareApplicationsForBackup creates
    // and reads.
    const std::string tmpLogins = folderOf(loginsFile) + "\\TmpSqlUserLogins.xml";
    std::string saved, exported;
    // The pairs hold references, so the loop fills the two strings declared above. A file that
    // cannot be read means rejection.
    for (const auto& [path, content] : {std::pair<const std::string&, std::string&>{loginsFile, saved},
                                        std::pair<const std::string&, std::string&>{tmpLogins, exported}}) {
        if (!readWhole(path, content)) {
            LOG_DEBUG("Failed to open the xml file %s for the SQL Instance %s", path, instance);
            return true;
        }
    }
    LOG_INFO("validateUserLoginXml - File: %s Size: %d, File: %s Size: %d", loginsFile, saved.size(), tmpLogins,
             exported.size());
    // A login file smaller than the instance's own export cannot contain all of it: 900 bytes
    // against 1200 is rejected, equal sizes go on to the parser.
    if (saved.empty() || saved.size() < exported.size())
        return true;
    XmlCommand document;
    // The file can hold several elements side by side, while XML allows a single root, so one is
    // put around them. An empty element name afterwards is the sign that parsing failed.
    document.parse("<root>" + saved + "</root>");
    if (document.name.empty())
        return true;
    LOG_INFO("validateUserLoginXml - File %s is well formated", loginsFile);
    return false;
}

// ---- Restoring ----

int SQLAppService::restoreSqlSecurities(const ApplicationList& applications, const VolumeSetList&,
                                        const OpenFiles& configFiles, const NameValueCollection& options,
                                        MountedApplicationMap&, bool mountReplaceRestore, bool,
                                        const std::string& jobName)
{
    const std::string group = options.getValue("ConsistencyGroupName", "");
    const std::string prefix = options.getValue("dbnameprefix", "");
    const std::string suffix = options.getValue("dbnamesuffix", "");
    const std::string dbName = options.getValue("dbname", "");
    const std::string user = options.getValue("username", "");
    const std::string protectedPassword = options.getValue("password", "");
    // An empty value means that no password was given, and there is nothing to decrypt.
    const std::string password = protectedPassword.empty() ? std::string() : decryptString(protectedPassword);
    // A group mount names its databases by prefix and suffix; once a single database name is
    // given, that name wins.
    const bool groupMount = !group.empty() && dbName.empty();

    if (std::none_of(applications.begin(), applications.end(), isSqlDatabase))
        return 0;
    // The instance name is trimmed and put in upper case before the server name is taken from it;
    // the cluster lookup further down ignores case anyway.
    std::string target = trimSpace(options.getValue("sqlinstance", ""));
    std::transform(target.begin(), target.end(), target.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    target = getServerName(target);
    // With neither a database name nor a group there is no target database to look for users in,
    // so nothing is restored.
    if (dbName.empty() && !groupMount)
        return 0;

    std::shared_ptr<XmlCommand> metadata;
    // The metadata is fetched once and serves all databases in the loop below.
    if (getWriterMetadata(configFiles, metadata) != 0 || !metadata) {
        setErrorMsg("Failed to find Writer Metadata file.");
        return kMappedApplicationsFailed;
    }
    ApplicationList databases;
    std::vector<std::string> targetNames;
    for (const std::shared_ptr<Application>& application : applications) {
        if (!isSqlDatabase(application))
            continue;
        const std::string database = getDatabaseName(application->getName());
        std::vector<std::string> files;
        // A database the metadata lists no files for ends the whole restore, before any login has
        // been created.
        if (!findApplicationFiles(database, application->getPath(), metadata, files)) {
            LOG_WARN("restoreSqlSecurities - Failed to find original files for app %s path %s\n",
                     application->getName(), application->getPath());
            setErrorMsg("Failed to find original files for application " + application->getName() + " of type " +
                        application->getType());
            return kMappedApplicationsFailed;
        }
        // With prefix "t_" and suffix "_1" the database "Sales" of a group becomes "t_Sales_1". A
        // restore that replaces the original keeps "Sales", and outside a group the given name is
        // used as it is.
        const std::string targetName =
            groupMount ? (mountReplaceRestore ? database : prefix + database + suffix) : dbName;
        if (std::shared_ptr<Cluster> cluster = Cluster::getInstance(false)) {
            for (const Cluster::HostedApplication& record : cluster->getHostedApplications()) {
                LOG_TRACE("restoreSqlSecurities: Found Clustered application applicationName=%s networkName=%s\n",
                          record.name, record.networkName);
                // Some records have no network name; the group name then takes its place in the
                // comparison.
                const std::string network = record.networkName.empty() ? record.groupName : record.networkName;
                if (equalsNoCase(record.type, "SQLServer") &&
                    (equalsNoCase(record.name, target) || equalsNoCase(network, target))) {
                    // The user may have given the network name of a clustered instance, and the
                    // scripts need the record's own name. In later rounds the target matches that
                    // record by name, so the replacement is stable.
                    target = record.name;
                    LOG_DEBUG("restoreSqlSecurities: Found SQL Instance provOptInstance=%s\n", target);
                    break;
                }
            }
        }
        // Both lists grow together: restoreUserLogins pairs a database with its target name by
        // index.
        databases.push_back(application);
        targetNames.push_back(targetName);
    }
    // True means failure here, as in the other login methods of this class.
    if (restoreUserLogins(databases, targetNames, configFiles, options.getValue("userlogins", ""), target, user,
                          password, jobName)) {
        LOG_WARN("restoreSqlSecurities - Failed to restore user logins of the applications \n");
        return kRestoreLoginsFailed;
    }
    return 0;
}

// Reads the saved logins first, then asks each mounted database for its users and creates on the
// target instance the logins whose SIDs match. Returns true on a failure that ends the work; a
// single login that cannot be created is only logged.
bool SQLAppService::restoreUserLogins(const ApplicationList& applications, const std::vector<std::string>& targetNames,
                                      const OpenFiles& configFiles, const std::string& userLogins,
                                      const std::string& targetInstance, const std::string& user,
                                      const std::string& password, const std::string& jobName)
{
    // Only the exact text "true" switches this on; anything else is a success with nothing done.
    if (userLogins != "true")
        return false;

    std::vector<SqlInstanceLogins> saved;
    {
        const std::string parseFailure = "Failed to parse the xml file SqlUserLogins,xml";
        std::string text;
        const auto entry = configFiles.find("SqlUserLogins");
        if (entry != configFiles.end() && entry->second) {
            std::iostream& stream = *entry->second;
            // The stream may have been read to its end before. Clearing its state comes first,
            // because seeking does nothing on a stream in a failed state.
            stream.clear();
            stream.seekg(0);
            // The lines are joined without their line breaks. A missing or empty stream leaves the
            // text empty, which is reported below as a parse failure.
            for (std::string line; std::getline(stream, line);)
                text += line;
        }
        XmlCommand document;
        if (!text.empty())
            document.parse(text);
        if (document.name.empty()) {
            LOG_WARN("%s. \n", parseFailure);
            setErrorMsg(parseFailure);
            return true;
        }
        // Elements other than "instance", and children other than "record", are passed over, so
        // additions to the document do no harm.
        for (XmlCommand* instance = document.firstChild; instance; instance = instance->nextSibling) {
            if (instance->name != "instance")
                continue;
            SqlInstanceLogins logins{instance->getAttribute("name"), {}};
            for (XmlCommand* record = instance->firstChild; record; record = record->nextSibling)
                if (record->name == "record")
                    logins.logins.push_back({childText(record, "sid"), childText(record, "name"),
                                             childText(record, "password"), childText(record, "isntname")});
            saved.push_back(std::move(logins));
        }
    }

    if (!fitsFolderName(jobName)) {
        LOG_WARN("restoreUserLogins - job name \"%s\" cannot name a folder\n", jobName);
        setErrorMsg("The job name " + jobName + " cannot name a folder for the user logins.");
        return true;
    }
    const std::string tmpData = InstallationPaths::instance()->tmpDataDir;
    const std::string path = tmpData + "\\" + jobName + "\\dbusers.xml";
    const std::string install = sqlScriptInstallFolder();
    // The shorter list sets the end, so an uneven pair of lists cannot be read past its end.
    for (size_t i = 0; i < applications.size() && i < targetNames.size(); ++i) {
        const std::shared_ptr<Application>& application = applications[i];
        const std::string& targetName = targetNames[i];
        // The file is created empty for each database, so a script that writes nothing is noticed
        // below instead of the previous database's users being read.
        if (!createPrivateFile(path, user)) {
            const std::string message =
                "Failed to create the xml file  " + path + "for the database " + application->getName();
            LOG_DEBUG("%s", message);
            setErrorMsg(message);
            return true;
        }
        const SqlCommand command = scriptCommand(install + "\\tal_scripts\\Get-SqlUsers.ps1",
                                                 {{"nameFunc", install + "\\tal_scripts\\CreateNameFunction.sql"},
                                                  {"sqlDb", targetName},
                                                  {"sqlServer", targetInstance},
                                                  {"xmlPath", path},
                                                  {"logFile", tmpData + "\\Get-SqlUsers.log"}});
        std::string output;
        const int result = runSQLCommand(command, user, password, output, sqlScriptTimeoutSeconds(), 0);
        std::string users;
        // Reading and deleting come before the result is judged, so the file does not stay behind
        // when one of the checks below returns early.
        const bool read = readWhole(path, users);
        const bool deleted = platform::deleteFileW(platform::fromUtf8(path));
        // Unlike the login export, this step has no second check: an "Error" anywhere in the
        // output, in any case of letters, ends the restore.
        if (result != kSqlSucceeded || findNoCase(output, "Error") != std::string::npos) {
            LOG_WARN("Failed to create dbusers.xml with output: %s\n", output);
            setErrorMsg(output);
            return true;
        }
        if (output.empty())
            LOG_DEBUG("Create dbusers.xml succeeded\n");
        else
            LOG_DEBUG("Create dbusers.xml succeeded with output: %s\n", output);
        // With the line breaks gone, a file that holds nothing else counts as empty as well.
        users.erase(std::remove(users.begin(), users.end(), '\n'), users.end());
        if (!read || users.empty()) {
            const std::string message = path + " is empty.";
            LOG_WARN("%s", message);
            // The script's own output says more about the cause than the bare fact of an empty
            // file, so it is preferred when there is some.
            setErrorMsg(output.empty() ? message : "Sql command output: " + output);
            return true;
        }
        XmlCommand document;
        document.parse(users);
        if (document.name.empty()) {
            const std::string message = "Failed to parse the xml in the file " + path;
            LOG_WARN("%s. \n", message);
            setErrorMsg(message);
            return true;
        }
        if (!deleted)
            LOG_WARN("Cleanup of dbusers xml file: %s is skipped\n", path);

        // The set answers the question below of whether a saved login belongs to a user of this
        // database.
        std::set<std::string> sids;
        bool anyUser = false;
        for (XmlCommand* record = document.firstChild; record; record = record->nextSibling) {
            if (record->name != "record")
                continue;
            const std::string name = childText(record, "name"), sid = childText(record, "sid");
            // Records with neither a name nor a SID do not count as users; if there are no others,
            // the database is skipped without an error.
            anyUser = anyUser || !name.empty() || !sid.empty();
            sids.insert(sid);
        }
        if (!anyUser)
            continue;
        // The logins were saved under the source instance, so the lookup uses the application's
        // original path and not the target instance.
        const std::string sourceInstance = sourceInstancePath(application->getFullPath());
        for (const SqlInstanceLogins& instance : saved) {
            if (instance.name != sourceInstance)
                continue;
            for (const SqlLoginRecord& login : instance.logins) {
                // Database users are tied to logins by SID, not by name, so the SID decides.
                // Logins that no user of this database needs are not created.
                if (!sids.count(login.sid))
                    continue;
                const bool failed = createLogin(user, password, targetInstance, login.name, login.password,
                                                login.sid, login.isntname);
                // Both outcomes are logged and the loop goes on: one login that already exists,
                // for instance, must not hold up the others.
                LOG_WARN(failed ? "Restore of SQL Server userlogin: %s for the database: %s is skipped\n"
                                : "Restore of SQL Server userlogin: %s for the database: %s is done\n",
                         login.name, targetName);
            }
        }
    }
    return false;
}

// Creates one login on the server and returns true when it was not created. Windows logins need
// only their name, while SQL Server logins are rebuilt from their saved hash and SID.
bool SQLAppService::createLogin(const std::string& user, const std::string& password, const std::string& server,
                                const std::string& name, const std::string& hash, const std::string& sid,
                                const std::string& isntname)
{
    std::string statement;
    if (isntname != "0") {
        // Windows supplies the SID and checks the password of such a login, so neither saved text
        // is used.
        statement = "CREATE LOGIN " + quoteSqlIdentifier(name) + " FROM WINDOWS";
    } else {
        // The saved texts stand in the statement unquoted: only hexadecimal literals may.
        if (!isHexLiteral(hash) || !isHexLiteral(sid)) {
            LOG_WARN("Create userlogin: %s skipped: its saved password hash or SID is no hexadecimal literal\n", name);
            return true;
        }
        // HASHED makes the server store the hash as it is, so the old password keeps working
        // without being known here. The saved SID ties the login to the users already in the
        // mounted database; a new one would leave them orphaned.
        statement = "CREATE LOGIN " + quoteSqlIdentifier(name) + " WITH PASSWORD = " + hash + " HASHED, SID = " + sid;
    }
    std::string output;
    const int result = runSQLCommand(SqlCommand::query(server, statement, {}, server), user, password, output,
                                     sqlScriptTimeoutSeconds(), 0);
    if (result != kSqlSucceeded) {
        LOG_WARN("Failed to create user login with output: %s\n", output);
        return true;
    }
    // The command can end normally although the server refused the statement, so the output is
    // searched for an error as well.
    if (sqlOutputShowsError(output)) {
        LOG_WARN("Create userlogin: %s failed with output: %s\n", name, output);
        return true;
    }
    if (output.empty())
        LOG_DEBUG("Create userlogin: %s succeeded\n", name);
    else
        LOG_DEBUG("Create userlogin: %s succeeded with output: %s\n", name, output);
    return false;
}

// ---- Access rights ----

bool setDefaultSecurityDescriptor(const std::string& path)
{
    // Replaces the file's owner and its whole access list, so rights given earlier to a run-as
    // account are gone afterwards. A failure is logged and returned as false.
    const std::vector<uint8_t> dacl = platform::buildAcl(agentOnlyEntries());
    if (!platform::setNamedSecurityInfo(platform::fromUtf8(path),
                                        platform::OWNER_SECURITY_INFORMATION | platform::DACL_SECURITY_INFORMATION,
                                        platform::tokenUserSid(), &dacl)) {
        LOG_WARN("setDefaultSecurityDescriptor - SetNamedSecurityInfoA file %s failed %d\n", path,
                 static_cast<int>(platform::getLastError()));
        return false;
    }
    return true;
}

// Adds read and write rights for each account to a file or folder. An account that cannot be added
// is logged and the rest still get theirs, so the result is true even then.
bool setPermissionOnFile(const std::string& path, const std::vector<std::string>& accounts)
{
    uint32_t rights = kReadWrite;
    const uint32_t attributes = platform::getFileAttributesW(platform::fromUtf8(path));
    // The test for the invalid value has to come along: it has all bits set, so a path that cannot
    // be queried would otherwise pass for a folder.
    if (attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY))
        rights |= kFileGenericExecute; // a folder is no use to SQL Server unless it can pass through it
    for (const std::string& account : accounts)
        if (!grantAccountAccess(platform::fromUtf8(path), account, rights))
            LOG_WARN("setPermissionOnFile for %s, no entry for %s\n", path, account);
    return true;
}

// Opens the mounted files and the folders leading to them to the accounts of the SQL Server
// instances. The caller owns the set of treated folders, so handing the same set to several calls
// spares folders that were already done.
bool SQLAppService::setPermissionOnFiles(const std::vector<std::string>& files, std::set<std::string>& treated)
{
    LOG_DEBUG("SQLAppService::setPermissionOnFiles - Setting permissions on mounted database files\n");
    // Looked up once for all files, as the accounts do not depend on the file.
    const std::vector<std::string> accounts = instanceAccounts();
    for (const std::string& file : files) {
        std::string mountPoint;
        OsdepVdsManager* manager = OsdepVdsManager::instance();
        // Without a usable mount point the walk starts at the first backslash: for "D:\sql\a.mdf"
        // the root "D:\" is left alone and "D:\sql" is treated.
        size_t from = file.find('\\');
        // The mount point's length can serve as a position in the path only if the path really
        // starts with it.
        if (manager && manager->findVolumeUuid(file, mountPoint, false) == 0 && !mountPoint.empty() &&
            startsWithNoCase(file, mountPoint))
            from = mountPoint.size() - (mountPoint.back() == '\\' ? 1 : 0);
        // Goes down one folder at a time, since a new right on the last folder alone would not
        // cover those above it. A path without a backslash skips the loop.
        for (size_t slash = from == std::string::npos ? std::string::npos : file.find('\\', from + 1);
             slash != std::string::npos; slash = file.find('\\', slash + 1)) {
            const std::string folder = file.substr(0, slash);
            // The insertion succeeds only the first time a folder is seen, so files that share a
            // folder do not set its rights again.
            if (treated.insert(folder).second)
                setPermissionOnFile(folder, accounts);
        }
        // The file itself comes last and is not recorded in the set, so it is treated on every
        // call.
        setPermissionOnFile(file, accounts);
    }
    return true;
}
