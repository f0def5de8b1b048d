/*
 * Builds one logical component from a writer's component: it settles the label and the type, fills
 * in physical components from the three file lists, and only then hands the result to the
 * application together with the error text. The application is thus not touched until the logical
 * component is complete.
 */
#include "hostagents/zurozira/model/vss_component_conversion.h"

#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/vss/vss_writer_component.h"

void addWriterComponentToApplication(VssApplication& application, const VssWriterComponent& component)
{
    // The duplicate flag is tested first, so a component marked as duplicate gets its full path
    // even when its caption is empty.
    const std::string& label = component.hasDuplicateCaption ? component.fullPath
                               : component.caption.empty()   ? component.name
                                                             : component.caption;
    const std::string& applicationType = application.getType();
    std::string type = applicationType == "SqlInstance" || applicationType == "SQLServerAvailabilityGroup"
                           ? std::string("SqlServerWriter")
                           : applicationType;
    auto logicalComponent = std::make_shared<LogicalComponent>(label, label, type, type, 0, 0);
    // All three lists end up in the same logical component; afterwards only the kind text tells
    // their entries apart.
    addPhysicalComponents(component.files, "VSS Application Data File", *logicalComponent);
    addPhysicalComponents(component.databaseFiles, "Database File", *logicalComponent);
    addPhysicalComponents(component.logFiles, "Database Log File", *logicalComponent);
    application.addLogicalComponent(logicalComponent);
    application.addUnprotectableReason(component.errors);
}

void addPhysicalComponents(const std::vector<VssFileDescriptor>& descriptors, const std::string& kind,
                           LogicalComponent& logicalComponent)
{
    for (const VssFileDescriptor& descriptor : descriptors) {
        // Path and recursion flag travel only in the file set, so two entries of one list with the
        // same file spec in different folders differ by nothing else.
        auto fileSet =
            std::make_shared<FilesetDesc>(descriptor.path, descriptor.fileSpec.c_str(), descriptor.isRecursive, false);
        logicalComponent.addPhysicalComponent(std::make_shared<PhysicalComponent>(
            descriptor.fileSpec, descriptor.fileSpec, kind, std::string(), 0, 0, fileSet));
    }
}
