#include "hostagents/zurozira/storage/optim_ops.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/xml_nodes.h"
#include "hostagents/zurozira/common/path_component.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"

#include <algorithm>
#include <vector>

namespace {

constexpr const char* kMaskingSetExtension = ".txt";

// The masking-set name of a folder entry's name: the name without its ".txt" extension (exactly so written);
// empty for any other name.
std::string maskingSetName(const std::string& fileName)
{
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || dot == 0 || fileName.compare(dot, std::string::npos, kMaskingSetExtension) != 0)
        return std::string();
    return fileName.substr(0, dot);
}

// Whether an attribute value carries the name exactly: XML text without tab, line feed or carriage return, which
// an attribute turns into blanks, so that the appliance would ask for a set by a name that is not there.
bool travelsInXml(const std::string& name)
{
    return name.find_first_of("\t\n\r") == std::string::npos && platform::isXmlAttributeText(name);
}

} // namespace

OptimOps::OptimOps(StorageMgmtController& controller)
    : StorageMgmtState(controller, 19, "sendOptimScripts: Sending XML response to Mev engine: %s")
{}

ExecutionResult OptimOps::execute()
{
    const int sent = step();
    return sent != 0 ? failed(sent) : done();
}

std::string OptimOps::optimFolder()
{
    std::string folder = InstallationPaths::instance()->installDir;
    appendPathComponent(folder, "scripts");
    appendPathComponent(folder, "optim");
    return folder;
}

int OptimOps::sendOptimScripts()
{
    const std::string folder = optimFolder();
    std::string message;
    std::vector<std::string> names;
    platform::FileStatus status;
    if (!platform::files().getStatus(folder, status) || !status.isDirectory) {
        message = "No Optim Masking Sets are defined, the " + folder + " directory does not exist";
    } else {
        std::vector<platform::FolderEntry> entries;
        if (!platform::files().listFolder(folder, entries))
            LOG_WARN("sendOptimScripts: Failed to list the folder %s", folder);
        for (const platform::FolderEntry& entry : entries) {
            const std::string name = maskingSetName(entry.name);
            if (name.empty())
                continue;
            std::string path = folder;
            appendPathComponent(path, entry.name);
            // A link counts for what it leads to.
            platform::FileStatus target;
            if (!entry.isRegular && !(entry.isLink && platform::files().getStatus(path, target) && target.isRegular))
                continue;
            if (!travelsInXml(name)) {
                LOG_WARN("sendOptimScripts: The masking set %s is not listed: its name cannot be sent as it is", path);
                continue;
            }
            names.push_back(name);
        }
        if (names.empty())
            message = "No Optim Masking Sets were found in " + folder;
    }

    XmlCommand reply(StorageMgmtNames::kStorageMgmt);
    fillStorageMgmtReply(reply, StorageMgmtNames::kOpOptimList, message.empty() ? 0 : 1, false);
    if (!message.empty()) {
        LOG_WARN("%s", message);
        reply.setAttribute(StorageMgmtNames::kMessage, message);
    }
    std::sort(names.begin(), names.end());
    // Children are linked at the head: the last name first, so that they are written in ascending order.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        auto* entry = new XmlCommand(StorageMgmtNames::kEntry);
        entry->setAttribute(StorageMgmtNames::kValue, *name);
        reply.addChild(entry);
    }
    return sendStorageMgmtReply(storageController(), reply, "sendOptimScripts: Sending XML response to Mev engine: %s");
}
