/*
 * Checks how a writer component is turned into a logical component of an application: which label
 * and type it gets, how its three file lists become physical components, and where its error text
 * ends up. The same component is converted once per table row, each time into a fresh application,
 * so a row sees only its own result. The rows vary the application type and the duplicate caption
 * flag.
 */
#include "hostagents/zurozira/model/vss_component_conversion.h"

#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/vss/vss_writer_component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

VssFileDescriptor descriptor(const std::string& path, const std::string& spec, bool recursive)
{
    VssFileDescriptor file;
    file.path = path;
    file.fileSpec = spec;
    file.isRecursive = recursive;
    return file;
}

TEST(VssComponentConversionTest, ComponentBecomesALogicalComponentWithItsFiles)
{
    VssWriterComponent component;
    component.name = "DB";
    component.caption = "Same";
    component.fullPath = "\\SQL1\\DB";
    component.files = {descriptor("C:\\data\\", "*.ndf", true)};
    component.databaseFiles = {descriptor("C:\\data\\", "db.mdf", false)};
    component.logFiles = {descriptor("L:\\logs\\", "db.ldf", false)};
    component.errors = "underlying volume for file L:\\logs\\db.ldf not found";

    // With a duplicate caption the full path becomes the label, otherwise the caption does. Both
    // SQL application types are expected to give SqlServerWriter, while the Exchange type passes
    // through as it is.
    struct Case {
        const char* applicationType;
        bool duplicateCaption;
        const char* label;
        const char* componentType;
    } cases[] = {
        {"SqlInstance", true, "\\SQL1\\DB", "SqlServerWriter"},
        {"SQLServerAvailabilityGroup", false, "Same", "SqlServerWriter"},
        {"Microsoft Exchange Writer", false, "Same", "Microsoft Exchange Writer"},
    };
    for (const Case& c : cases) {
        VssApplication application("app", "app", c.applicationType, "", "", "");
        component.hasDuplicateCaption = c.duplicateCaption;
        addWriterComponentToApplication(application, component);
        // Has to stop the test on failure, because the next line takes the first element.
        ASSERT_EQ(application.getLogicalComponents().size(), 1u) << c.applicationType;
        LogicalComponent& logical = *application.getLogicalComponents()[0];
        std::string name, displayName, type;
        logical.getIdentity(name, displayName, type);
        EXPECT_EQ(name, c.label) << c.applicationType;
        EXPECT_EQ(displayName, c.label) << c.applicationType;
        EXPECT_EQ(type, c.componentType) << c.applicationType;

        std::vector<std::string> physical;
        for (const auto& file : logical.getPhysicalComponents()) {
            std::string fileName, fileDisplay, kind;
            file->getIdentity(fileName, fileDisplay, kind);
            physical.push_back(kind + ":" + file->getFilesetDesc()->getFullPath() + file->getFilesetDesc()->getSpec());
            EXPECT_EQ(fileName, file->getFilesetDesc()->getSpec());
        }
        // Compared as an ordered list: the component's plain files come first, then its database
        // files, then its log files.
        EXPECT_EQ(physical,
                  (std::vector<std::string>{"VSS Application Data File:C:\\data\\*.ndf",
                                            "Database File:C:\\data\\db.mdf", "Database Log File:L:\\logs\\db.ldf"}));
        EXPECT_EQ(application.getUnprotectableReason(), component.errors);
    }
}

} // namespace
