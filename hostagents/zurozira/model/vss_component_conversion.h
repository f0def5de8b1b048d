#pragma once
// A writer's component as the application model shows it: one logical component named by the component's label,
// with one physical component per file list entry, and the component's file problems on the application.
#include <memory>
#include <string>
#include <vector>

class LogicalComponent;
class VssApplication;
class VssFileDescriptor;
class VssWriterComponent;

// The label is the full path when the caption is shared with another component of the writer, else the caption,
// else the name. The logical component's type is "SqlServerWriter" for SQL Server instances and availability
// groups, else the application's type.
void addWriterComponentToApplication(VssApplication& application, const VssWriterComponent& component);

// One physical component of the given kind per descriptor, named by its file spec and holding its file set.
void addPhysicalComponents(const std::vector<VssFileDescriptor>& descriptors, const std::string& kind,
                           LogicalComponent& logicalComponent);
