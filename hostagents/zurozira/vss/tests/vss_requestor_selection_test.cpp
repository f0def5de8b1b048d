/*
 * Checks how a restore matches writer components to applications and which writers and components
 * it then marks as included. The metadata is built in memory by small helpers, so no document or
 * VSS session is involved. One test asks sameApplications about single pairs; the other fills
 * restoreWriters, runs discoverExcludedWritersForRestore and reads the marks back. Writers start
 * out excluded, so a cleared mark can only come from the call under test.
 */
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "hostagents/zurozira/constants/vss_writer_names.h"

#include <gtest/gtest.h>

namespace {

// Makes restoreWriters public, so that a test can put writers in place directly instead of loading
// them from a backup document.
class SelectionRequestor : public VssRequestor {
public:
    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }
    using VssRequestor::restoreWriters;
};

VssWriterComponent component(const std::string& name, const std::string& logicalPath, const std::string& caption = "")
{
    VssWriterComponent c;
    c.name = name;
    c.logicalPath = logicalPath;
    c.caption = caption;
    // Builds the full path in the form applications use: SRV and Sales give \SRV\Sales, and an
    // empty logical path gives \Sales without a doubled backslash.
    c.fullPath = "\\" + (logicalPath.empty() ? name : logicalPath + "\\" + name);
    return c;
}

VssWriterMetadata writer(const std::string& name, const std::string& id, bool userData,
                         std::vector<VssWriterComponent> components)
{
    VssWriterMetadata w;
    w.writerName = name;
    w.writerId = id;
    w.isUserData = userData;
    w.participatesInRestore = true;
    w.isExcluded = true;
    w.components = std::move(components);
    return w;
}

BackupApplication application(const std::string& name, const std::string& type, const std::string& fullPath = "")
{
    BackupApplication a;
    a.name = name;
    a.type = type;
    a.fullPath = fullPath;
    return a;
}

// Lists components with their logical path, because two of them share the name Sales and would
// otherwise look alike. The writer's own mark is not considered.
std::vector<std::string> included(const VssWriterMetadata& w)
{
    std::vector<std::string> names;
    for (const VssWriterComponent& c : w.components)
        if (!c.isExcluded)
            names.push_back(c.logicalPath + "\\" + c.name);
    return names;
}

TEST(SameApplicationsTest, SqlServerComparesTheLastPartOfTheNameAndThePath)
{
    VssWriterMetadata sql = writer(VssWriterNames::kSqlServerWriter, "{s}", true, {});
    // A name with a leading backslash is cut to its last part, so \SRV\INST becomes INST; without
    // one, SRV\INST is compared whole and fails. Each case passes the same SQL Server metadata, so
    // it is the application's type that switches the last one to a comparison by name alone.
    struct Case {
        const char* label;
        BackupApplication app;
        VssWriterComponent comp;
        bool expected;
    } cases[] = {
        {"leading backslash cut", application("\\SRV\\INST", VssWriterNames::kSqlServerWriter, "\\SRV\\INST"),
         component("INST", "SRV"), true},
        {"whole name without backslash", application("SRV\\INST", VssWriterNames::kSqlServerWriter, "\\SRV\\INST"),
         component("INST", "SRV"), false},
        {"other path", application("INST", VssWriterNames::kSqlServerWriter, "\\OTHER\\INST"), component("INST", "SRV"),
         false},
        {"other writer by name ignoring case", application("sales", "Some Writer"), component("Sales", "x"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sameApplications(sql, c.comp, c.app), c.expected);
    }
    // The full path points to ELSE and would not match. Being mapped, the application is compared
    // by its path instead, where srv equals SRV ignoring case.
    BackupApplication mapped = application("INST", VssWriterNames::kSqlServerWriter, "\\ELSE\\INST");
    mapped.mapped = true;
    mapped.path = "srv";
    EXPECT_TRUE(sameApplications(sql, component("INST", "SRV"), mapped)) << "a mapped application by its path";
}

TEST(RestoreSelectionTest, WritersAndComponentsServingTheApplicationsAreIncluded)
{
    auto writers = [] {
        return std::vector<VssWriterMetadata>{
            writer(VssWriterNames::kSqlServerWriter, "{s}", true,
                   {component("Sales", "SRV"), component("Hr", "SRV"), component("Sales", "OTHER")}),
            writer("System Writer", "{y}", false, {component("a", "x"), component("b", "x")}),
            writer("Dep Writer", "{d}", true, {component("X", "p1"), component("X", "p2"), component("Y", "p1")}),
        };
    };
    {
        SelectionRequestor requestor;
        requestor.restoreWriters = writers();
        // An empty list includes each writer but leaves the component marks as they were.
        EXPECT_EQ(requestor.discoverExcludedWritersForRestore({}), 0);
        for (const VssWriterMetadata& w : requestor.restoreWriters) {
            EXPECT_FALSE(w.isExcluded);
            EXPECT_TRUE(included(w).empty()) << "no component mark changes";
        }
    }
    SelectionRequestor requestor;
    requestor.restoreWriters = writers();
    VssComponentDependency dependency;
    dependency.writerId = "{d}";
    dependency.componentName = "X";
    // Attached to SRV\Sales alone. It names writer and component but no logical path, which is why
    // X is later expected under both p1 and p2, while Y stays out.
    requestor.restoreWriters[0].components[0].dependencies.push_back(dependency);
    std::vector<BackupApplication> applications = {
        application("Sales", VssWriterNames::kSqlServerWriter, "\\SRV\\Sales"),
        application("files", "System Writer"),
        application("E:\\", "FileSystem"),
    };
    EXPECT_EQ(requestor.discoverExcludedWritersForRestore(applications), 0);
    // The Sales under OTHER has the right name but the wrong path.
    EXPECT_EQ(included(requestor.restoreWriters[0]), std::vector<std::string>{"SRV\\Sales"});
    // No component here is called "files". The application's type equals the writer's name, and
    // for a writer without user data that brings in its components as a whole.
    EXPECT_EQ(included(requestor.restoreWriters[1]), (std::vector<std::string>{"x\\a", "x\\b"}));
    EXPECT_FALSE(requestor.restoreWriters[2].isExcluded) << "included through the dependency";
    EXPECT_EQ(included(requestor.restoreWriters[2]), (std::vector<std::string>{"p1\\X", "p2\\X"}));
}

} // namespace
