// The last step of a database mount: SQL Server's writer restores the mounted databases under their new names and
// paths, or their files are attached directly. Every name and path enters the attach script quoted, so a database
// named with "]" or "'" is attached under exactly that name and nothing else runs.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/vss/backup_application.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "rux/common/utils/string_utils.h"

#include <set>

namespace {

// Brings databases from a mounted backup online on a target instance, by one of two routes.
// restoreMountedDatabases holds the restore lock throughout, validates through the VSS requestor
// and lets the writer restore, unless the owner asks for a remount. If the writer fails, it tries
// to remove what was created. With recover set, it then turns to attachMountedDatabase, which
// builds one script for all the databases, runs it and deletes it. Both routes use the same name
// and path maps, and both return 0 for success and a nonzero code otherwise.
constexpr int kValidationFailed = 5482;
constexpr int kCreateFailed = 5481;
constexpr int kMountFailed = 5241;

// The folder as the path mapping holds it: no doubled and no trailing backslash.
std::string mappingKey(std::string path)
{
    // The search starts again from the front after each erase, so longer runs shrink to one
    // backslash too: E:\\\Data becomes E:\\Data and then E:\Data.
    for (size_t at = path.find("\\\\"); at != std::string::npos; at = path.find("\\\\"))
        path.erase(at, 1);
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    return path;
}

// A database without an entry keeps its own name. Only the attach script relies on this fallback;
// the cleanup loops in restoreMountedDatabases look in the map directly and skip such databases.
std::string newName(const std::shared_ptr<Application>& application, const std::map<std::string, std::string>& names)
{
    // The map is keyed by database name: an availability-group database's application name (\LISTENER\Sales)
    // is not its database name.
    const std::string databaseName = getDatabaseName(application->getName());
    auto found = names.find(databaseName);
    return found == names.end() ? databaseName : found->second;
}

} // namespace

// Returns 0, -1 when a check made here fails, or the code of runSQLScript. The script covers the
// whole list, so one unusable name or unmapped path means that no database is attached.
// setPermissionOnFiles is called while the script is being built, so files handled before such a
// refusal have already been through it.
int SQLAppService::attachMountedDatabase(const ApplicationList& applications,
                                         const std::map<std::string, std::string>& nameMap,
                                         const std::map<std::string, std::string>& pathMapping,
                                         const std::string& targetInstance, const std::string& userName,
                                         const std::string& password)
{
    // The first batch puts the session's messages into English whatever the login's default
    // language, and makes master the current database for the statements that follow.
    std::string script = "SET LANGUAGE us_english;\nUSE master;\nGO\n";
    std::vector<std::string> names;
    // One set serves every setPermissionOnFiles call of this run, across all the databases.
    std::set<std::string> treated;
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application)
            continue;
        const std::string name = newName(application, nameMap);
        // Quoting does not cover this case: GO is recognised by the line it stands on, so a name
        // with a line break could end the batch in the middle of the statement.
        if (!fitsSqlScriptLine(name)) {
            LOG_WARN("attachMountedDatabase: the database name %s holds a line break or control character\n", name);
            return -1;
        }
        names.push_back(name);
        std::string fileList;
        bool fileStream = false;
        for (const std::shared_ptr<LogicalComponent>& logical : application->getLogicalComponents()) {
            // A null logical component yields an empty list, so the loop body does not run for it.
            for (const std::shared_ptr<PhysicalComponent>& physical :
                 logical ? logical->getPhysicalComponents() : std::vector<std::shared_ptr<PhysicalComponent>>()) {
                const std::shared_ptr<FilesetDesc> fileSet = physical ? physical->getFilesetDesc() : nullptr;
                if (!fileSet)
                    continue;
                const std::string path = mappingKey(fileSet->getFullPath());
                const std::string spec = fileSet->getSpec();
                // A spec of * stands for the whole folder. The folder itself then becomes the
                // FILENAME, and the database is attached with the FILESTREAM clause.
                const bool container = spec == "*";
                // FILENAME has to name one file, so a pattern such as Sales*.ndf cannot be
                // attached and ends the call.
                if (!container && spec.find_first_of("*?") != std::string::npos) {
                    LOG_WARN("attachMountedDatabase: Found a wildchar in path %s file %s for database %s\n", path, spec,
                             application->getName());
                    return -1;
                }
                // A folder maps to a folder; a file-level mapping names the file itself.
                std::string target;
                // With path E:\Data and spec Sales.mdf, a mapping of E:\Data to M:\Img gives
                // M:\Img\Sales.mdf. Without that entry, the key E:\Data\Sales.mdf is tried and its
                // value is used as it stands. The folder entry wins when both exist. Keys are
                // compared exactly, including letter case.
                auto folder = pathMapping.find(path);
                auto file = pathMapping.find(path + "\\" + spec);
                if (folder != pathMapping.end())
                    target = container ? folder->second : folder->second + "\\" + spec;
                else if (file != pathMapping.end())
                    target = file->second;
                else {
                    LOG_WARN("attachMountedDatabase: Mapping path not found for %s for databse %s\n", path,
                             application->getName());
                    return -1;
                }
                // Checked after joining, so that both the mapped folder and the file name from the
                // backup are covered.
                if (!fitsSqlScriptLine(target)) {
                    LOG_WARN("attachMountedDatabase: the path %s holds a line break or control character\n", target);
                    return -1;
                }
                fileStream = fileStream || container;
                setPermissionOnFiles({target}, treated);
                fileList += "(FILENAME = " + quoteSqlLiteral(target) + "),";
            }
        }
        // Each entry was added with a comma after it and the last one must go. The test is needed
        // because pop_back on an empty string is undefined.
        if (!fileList.empty())
            fileList.pop_back();
        script += "CREATE DATABASE " + quoteSqlIdentifier(name) + "\nON " + fileList + "\nFOR ATTACH";
        // SQL Server wants this directory name to be unique within the instance. Deriving it from
        // the new name, such as Sales_Copy_FS for Sales_Copy, keeps a mounted copy from claiming
        // the directory of its source.
        if (fileStream)
            script += " WITH FILESTREAM ( DIRECTORY_NAME = " + quoteSqlLiteral(name + "_FS") + " )";
        script += "\nGO\n";
    }

    const std::string scriptPath = writeSqlScript(script, userName);
    if (scriptPath.empty()) {
        LOG_WARN("attachMountedDatabase: failed to open script file to write");
        return -1;
    }
    LOG_INFO("attachMountedDatabase: launching script %s Content: %s\n", scriptPath, script);
    std::string output;
    const int result = runSQLScript(scriptPath, getServerName(targetInstance), userName, password, output);
    // Deleted before the result is looked at, so that no return below leaves the script on disk.
    platform::deleteFileW(platform::fromUtf8(scriptPath));
    if (result != kSqlSucceeded) {
        if (result == kSqlRefused)
            LOG_DEBUG("attachMountedDatabase: authentication failed while attaching databases\n");
        LOG_WARN("attachMountedDatabase: failed to attach databases, error %d\n", result);
        return result;
    }
    // Remaining text is not taken as failure by itself. It leads to a lookup of each database
    // under its new name, and the first one not found fails the whole call. When no text remains,
    // the attach counts as done without a lookup.
    const std::string remainder = scriptMessages(output);
    if (remainder.empty())
        return 0;
    LOG_INFO("attachMountedDatabase: attach script returned %s\n", remainder);
    for (const std::string& name : names) {
        bool found = false;
        const int discovered = discoverDatabase(name, targetInstance, userName, password, found);
        if (discovered != kSqlSucceeded || !found) {
            LOG_WARN("attachMountedDatabase: discoverDatabase for %s returned %d. Failed to attach the database\n",
                     name, discovered);
            return -1;
        }
    }
    return 0;
}

int SQLAppService::restoreMountedDatabases(const std::string& document, const ApplicationList& applications,
                                           const std::map<std::string, std::string>& nameMap,
                                           const std::map<std::string, std::string>& pathMapping, bool recover,
                                           const std::string& targetInstance, const std::string& userName,
                                           const std::string& password, bool fileLevel)
{
    // Held until the function returns, so the attach and both cleanup loops also run under it.
    std::lock_guard<std::mutex> hold(getRestoreLock());
    LOG_TRACE("Restoring SQL Server databases\n");
    VssRequestor* requestor = getRequestor();
    if (!requestor) {
        setErrorMsg("No VSS requestor to restore the SQL Server databases with.");
        return kValidationFailed;
    }
    // The requestor is driven in a fixed order: the document, initializeRestore, prepareRestore,
    // then completeRestore.
    requestor->setBackupConfigXmlDoc(document);
    std::vector<BackupApplication> records;
    for (const std::shared_ptr<Application>& application : applications)
        if (application)
            records.push_back(backupApplicationOf(*application));
    int32_t hr = requestor->initializeRestore(records, true);
    if (hr < 0) {
        LOG_ERROR("Failed to validate applications for restore. Error - %s\n", vssErrorName(hr));
        setErrorMsg(requestor->getVssErrorMessage(hr));
        return kValidationFailed;
    }

    // Without an owner, the restore counts as not relocated, which rules out the dropping of
    // databases further down.
    const RestoreLocations locations = getOwner() ? getOwner()->ownerRestoreLocations() : RestoreLocations();
    const bool relocated = locations.isSet();
    int result = 0;
    // A remount skips the writer and its cleanup. The attach below then does the work if recover
    // is set; otherwise the call ends with 0 after validation.
    if (!(getOwner() && getOwner()->ownerRemount())) {
        hr = requestor->prepareRestore(recover, records, nameMap, pathMapping, fileLevel);
        if (hr >= 0) {
            // completeRestore is called on both paths: with true after a successful
            // prepareRestore, and with false after a failed one, where its own result is ignored.
            hr = requestor->completeRestore(true);
            if (hr >= 0) {
                LOG_DEBUG("Finished restoring SQL Server databases");
                // Success here ends the call even when recover is set, so the attach is a fallback
                // and does not follow a restore by the writer.
                return 0;
            }
            LOG_ERROR("Failed to mark restore complete. Error - %s\n", vssErrorName(hr));
            result = kMountFailed;
        } else {
            LOG_ERROR("Failed to prepare applications for restore. Error - %s\n", vssErrorName(hr));
            setErrorMsg(requestor->getVssErrorMessage(hr));
            requestor->completeRestore(false);
            result = kCreateFailed;
        }
        // Whatever the writer may have made goes again: detached first, dropped only when its files are copies.
        for (const std::shared_ptr<Application>& application : applications) {
            auto named = application ? nameMap.find(getDatabaseName(application->getName())) : nameMap.end();
            if (named == nameMap.end())
                continue;
            LOG_INFO("Trying to delete any created database. name %s path %s\n", named->second, targetInstance);
            // With recover set, the attach below still needs the database files, and dropping a
            // database deletes its files. The drop is therefore held back here and left to the
            // cleanup after a failed attach.
            if (!deleteDatabase(named->second, targetInstance, userName, password, false, false) && relocated &&
                !recover) {
                LOG_INFO("Trying to drop any created database. name %s path %s\n", named->second, targetInstance);
                deleteDatabase(named->second, targetInstance, userName, password, false, true);
            }
        }
    }

    if (recover) {
        const int attached =
            attachMountedDatabase(applications, nameMap, pathMapping, targetInstance, userName, password);
        // The attach decides the final result. If prepareRestore failed with 5481 but the attach
        // succeeds, the call returns 0; if the attach fails, its own code is only logged and 5481
        // is returned.
        if (attached != 0) {
            LOG_WARN("Failed to attach databases, error %d\n", attached);
            for (const std::shared_ptr<Application>& application : applications) {
                auto named = application ? nameMap.find(getDatabaseName(application->getName())) : nameMap.end();
                if (named == nameMap.end())
                    continue;
                LOG_INFO("Trying to delete any attached database. name %s path %s\n", named->second, targetInstance);
                // No later step needs the files now, so being relocated is enough to allow the
                // drop.
                if (!deleteDatabase(named->second, targetInstance, userName, password, false, false) && relocated) {
                    LOG_INFO("Trying to drop any created database. name %s path %s\n", named->second, targetInstance);
                    deleteDatabase(named->second, targetInstance, userName, password, false, true);
                }
            }
            result = kCreateFailed;
        } else {
            result = 0;
        }
    }
    LOG_DEBUG("Finished restoring SQL Server databases, return %d\n", result);
    return result;
}
