// From an application back to its writer's components: the component's logical path, and the files of the
// components it depends on.
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"

#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/vss/backup_application.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

namespace {

constexpr const char* kFileSystemType = "FileSystem";
constexpr const char* kMasterDatabase = "master";

// The instance's master database standing in for any of its databases: found by the instance's path alone, which
// the selection compares only for a mapped application.
BackupApplication masterOfInstance(const Application& application)
{
    BackupApplication record;
    record.name = kMasterDatabase;
    record.type = VssWriterNames::kSqlServerWriter;
    record.friendlyType = VssWriterNames::kTypeSqlServer;
    record.path = application.getPath();
    record.mapped = true;
    return record;
}

// How an application names the component it stands for: its full path when the caption is shared, else its
// caption, else its name.
const std::string& componentLabel(const VssWriterComponent& component)
{
    if (component.hasDuplicateCaption)
        return component.fullPath;
    return component.caption.empty() ? component.name : component.caption;
}

} // namespace


std::string ApplicationVssRequestor::getApplicationPath(const std::shared_ptr<Application>& application,
                                                       bool queryIfNeeded)
{
    if (!application)
        return std::string();
    // Such an application stands for a volume, and its name already is the mount path, so no
    // writer is consulted.
    if (application->getType() == kFileSystemType)
        return application->getName();
    // The order of the conditions matters: writers are queried only when none are gathered and the
    // caller allows it. If the caller does not, the loop below has nothing to go through and the
    // result is empty.
    if (gatheredWriters.empty() && queryIfNeeded && queryWriterMetadata(false) < 0) {
        LOG_INFO("getApplicationPath: Failed to query writer metadata\n");
        return std::string();
    }
    // With queryIfNeeded, a database "Sales" is looked up as "master" with the same instance path,
    // so each database of an instance gets the same answer. Without it, the application's own
    // record is used.
    const BackupApplication record = queryIfNeeded && application->getType() == VssWriterNames::kSqlServerWriter
                                         ? masterOfInstance(*application)
                                         : backupApplicationOf(*application);
    for (const VssWriterMetadata& writer : gatheredWriters) {
        // A writer lacking its name or id cannot be recognised reliably by type, so its
        // application is also accepted by the name that addWriterLevelApplication gave it.
        const bool writerLevel = writer.writerName.empty() || writer.writerId.empty();
        if (application->getType() != writer.writerName &&
            !(writerLevel && application->getName() == applicationNameOfWriter(writer.writerName, writer.writerId)))
            continue;
        for (const VssWriterComponent& component : writer.components)
            if (sameApplications(writer, component, record))
                return component.logicalPath;
    }
    return std::string();
}

// Works on the writers gathered so far and does not query them; with none gathered it adds nothing
// and returns 0. Every component whose label equals the application's name contributes its
// dependencies.
int32_t ApplicationVssRequestor::addDependencyFiles(std::vector<std::shared_ptr<FilesetDesc>>& fileSets,
                                                   const std::shared_ptr<Application>& application)
{
    if (!application)
        return 0;
    for (const VssWriterMetadata& writer : gatheredWriters) {
        if (writer.writerName != application->getType())
            continue;
        for (const VssWriterComponent& component : writer.components) {
            if (componentLabel(component) != application->getName())
                continue;
            for (const VssComponentDependency& dependency : component.dependencies) {
                // The call is virtual, so an override may report a failure. That ends the walk,
                // and file sets appended before it stay in the list.
                int32_t result = collectComponentFiles(dependency.writerId, dependency.componentName, fileSets);
                if (result != 0)
                    return result;
            }
        }
    }
    return 0;
}

// Finds the writer by id and the component by its plain name, not by its caption. Only the
// component's own files are added; its dependencies are not followed further.
int32_t ApplicationVssRequestor::collectComponentFiles(const std::string& writerId, const std::string& componentName,
                                                       std::vector<std::shared_ptr<FilesetDesc>>& fileSets)
{
    for (const VssWriterMetadata& writer : gatheredWriters) {
        if (writer.writerId != writerId)
            continue;
        for (const VssWriterComponent& component : writer.components) {
            if (component.name != componentName)
                continue;
            // Nothing checks for entries already present, so two dependencies on the same
            // component add its files twice. An id or name that matches nothing adds none and
            // still gives 0.
            for (const VssFileDescriptor& file : component.files)
                fileSets.push_back(std::make_shared<FilesetDesc>(file.path, file.fileSpec.c_str(), true, true));
        }
    }
    return 0;
}
