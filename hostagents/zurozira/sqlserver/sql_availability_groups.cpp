// Taking a database out of its Always On availability group before a restore overwrites it, and putting it back
// after a restore that ends with recovery. Membership comes from the details file that the cluster discovery
// leaves in tmpdata; the change itself is the agent's script's, never a statement of ours.
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/powershell_command.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/sqlserver/sql_scripts.h"

#include "rux/common/utils/string_utils.h"

#include <memory>

namespace {

// Changes availability group membership around a restore, for SQL Server databases only.
// prepareApplicationsForRestore takes databases out and processApplicationsPostRestore puts them
// back, both through addOrRemoveAvailabilityGroupDatabase. That method looks up each database's
// group in the details file, builds a PowerShell command line and runs it. Databases without a
// matching group are passed over without error. The first failure ends the list with 1, and the
// databases handled before it stay as they were changed.
bool isSqlDatabase(const std::shared_ptr<Application>& application)
{
    return application && equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter);
}

std::string localHostName()
{
    Host host;
    host.initialize();
    return host.getHostName();
}

} // namespace

// The application must not be null, and its path is taken as the group name. The outputs count
// only when true is returned, since groupName is overwritten for each group examined. True means
// that the group was found; databaseName is filled only if the group also lists the database, so
// callers must be ready to find it empty.
bool SQLAppService::isAvaiabilityGroupDatabase(const std::shared_ptr<Application>& application, std::string& groupName,
                                               std::string& instanceName, std::string& databaseName)
{
    const std::string expectedGroup = application->getPath();
    const std::string database = getDatabaseName(application->getName());

    std::string text;
    readFileIntoString(platform::fromUtf8(sqlScriptInstallFolder() + "\\tmpdata\\SqlAGDetails.xml"), text);
    // Empty text, a document that does not parse and a different root element all end in the same
    // answer as a database without a group.
    if (!text.empty()) {
        std::unique_ptr<XmlCommand> document(XmlCommand::create(text));
        if (document && document->name == "AvailabilityGroups") {
            for (XmlCommand* group = document->firstChild; group; group = group->nextSibling) {
                if (group->name != "AvailabilityGroup")
                    continue;
                groupName = group->getAttribute("name");
                if (!equalsNoCase(groupName, expectedGroup))
                    continue;
                group->lookupAttribute("instanceName", instanceName);
                for (XmlCommand* list = group->firstChild; list; list = list->nextSibling) {
                    if (list->name != "Databases")
                        continue;
                    for (XmlCommand* entry = list->firstChild; entry; entry = entry->nextSibling) {
                        // The spelling in the details file is the one handed back: an application
                        // named SALES that is listed as Sales yields Sales.
                        const std::string name = entry->getAttribute("name");
                        if (entry->name == "Database" && equalsNoCase(name, database))
                            databaseName = name;
                    }
                }
                return true;
            }
        }
    }
    LOG_DEBUG("SQLAppService::isAvaiabilityGroupDatabase - app %s is not a member of AG\n", database);
    return false;
}

int SQLAppService::addOrRemoveAvailabilityGroupDatabase(const ApplicationList& applications, bool add)
{
    const char* operation = add ? "Add" : "Remove";
    std::string hostName;
    // Every member of the list is handled, in order, until one fails: a restore of two group databases must not
    // leave the second one in its group while its files are overwritten.
    for (const std::shared_ptr<Application>& application : applications) {
        if (!isSqlDatabase(application))
            continue;
        // Looked up once, for the first SQL Server database, and reused for the rest of the list.
        if (hostName.empty())
            hostName = localHostName();
        std::string group, instance, database;
        if (!isAvaiabilityGroupDatabase(application, group, instance, database))
            continue;
        // The group was found but did not list the database, so the application's own database
        // name goes to the script.
        if (database.empty())
            database = getDatabaseName(application->getName());

        const std::string install = sqlScriptInstallFolder();
        const std::string logFile = install + "\\tmpdata\\AddOrRemoveDbToAvailabilityGroup.log";
        // Keeping the values in one table sends each of them through the same check and the same
        // quoting below.
        const std::pair<const char*, std::string> arguments[] = {
            {"-server", hostName}, {"-inst", instance},  {"-ag", group},
            {"-app", database},    {"-op", operation},   {"-logFile", logFile},
        };
        const std::string script = install + "\\tal_scripts\\AddOrRemoveDbToAvailabilityGroup.ps1";
        // The policy switch applies to this one PowerShell process and leaves the machine's
        // setting alone.
        std::string commandLine = "powershell.exe -ExecutionPolicy Bypass -File \"" + script + "\"";
        bool fits = fitsQuotedArgument(script);
        for (const auto& [name, value] : arguments) {
            // A double quote inside a value would close its argument early, and the rest would be
            // read as further parameters. The loop runs on after a bad value, but the finished
            // command line is then discarded.
            fits = fits && fitsQuotedArgument(value);
            commandLine += std::string(" ") + name + " \"" + value + "\"";
        }
        if (!fits) {
            LOG_WARN("SQLAppService::addOrRemoveAvailabilityGroupDatabase - refusing %s of group %s: a name holds a "
                     "double quote or a control character\n",
                     database, group);
            setErrorMsg("The availability group database " + database +
                        " has a name that cannot be handed to the availability group script.");
            // Nothing has been run for this database yet, though earlier ones in the list may
            // already have been changed.
            return 1;
        }
        LOG_DEBUG("wsCmdLin: %s\n", commandLine);
        std::string output;
        if (runPowershellCommand(platform::fromUtf8(commandLine), output) != 0) {
            LOG_DEBUG("Failed to %s the database to availability group\n", add ? "add" : "remove");
            return 1;
        }
        LOG_DEBUG("Database %sed to availability group\n", add ? "add" : "remov");
    }
    return 0;
}

// Removal does not depend on the restore options, while the matching add does. A restore without
// recovery therefore leaves the database out of its group as far as these two methods go.
int SQLAppService::prepareApplicationsForRestore(const ApplicationList& applications)
{
    return addOrRemoveAvailabilityGroupDatabase(applications, false);
}

int SQLAppService::processApplicationsPostRestore(const ApplicationList& applications, const std::string&,
                                                  const std::string& restoreOptions, const OpenFiles&)
{
    std::string recoveryTime, recover;
    getOptionValue(restoreOptions, "recoverytime", recoveryTime);
    getOptionValue(restoreOptions, "recover", recover);
    // After a restore to a point in time the log restore puts the database back once its logs are in.
    if (!recoveryTime.empty())
        return 0;
    // The recovery time is tested first and wins even when recover is yes. Any other value of
    // recover leaves the database out, because one that is still restoring cannot be added to a
    // group on its primary.
    if (equalsNoCase(recover, "yes"))
        return addOrRemoveAvailabilityGroupDatabase(applications, true);
    return 0;
}
