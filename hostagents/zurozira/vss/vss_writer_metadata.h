#pragma once
// What the requestor knows of one writer: its identity and restore behaviour, its excluded files, its components
// from the writer's metadata (with sub-components folded into their ancestors and duplicate captions marked) and
// its components in a backup-components document.
#include "hostagents/zurozira/vss/vss_writer_component.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class VssExamineWriterMetadata;
class VssWriterComponents;
} // namespace platform

// GetIdentity of a writer before anything else is read of it: name, writer id as GUID text, whether it is a
// user-data writer and whether its data is a transacted database. 0 or the failing HRESULT (logged).
int32_t getWriterIdentity(const std::shared_ptr<platform::VssExamineWriterMetadata>& metadata, std::string& name,
                          std::string& writerId, bool& isUserData, bool& isTransactedDatabase);

class VssWriterMetadata {
public:
    VssWriterMetadata() = default;
    virtual ~VssWriterMetadata() = default;
    // Copies share the metadata interface.
    VssWriterMetadata(const VssWriterMetadata&) = default;
    VssWriterMetadata& operator=(const VssWriterMetadata&) = default;

    // Reads the writer (with `full`: files, excluded files, folding and duplicate captions). The caller's reference
    // is consumed; on success the object holds one of its own. 0 or the failing HRESULT.
    virtual int32_t load(std::shared_ptr<platform::VssExamineWriterMetadata> metadata, bool full);
    // The writer's components in a backup-components document, appended to backupComponents.
    virtual int32_t loadBackupComponents(const std::shared_ptr<platform::VssWriterComponents>& writerComponents);
    virtual void logStatistics() const;
    // SaveAsXML of the held metadata; E_UNEXPECTED when no load succeeded.
    virtual int32_t getWriterDocument(std::string& document) const;
    virtual void setWantedComponents(const ComponentNameSet& names) { wantedComponents = names; }

    const std::shared_ptr<platform::VssExamineWriterMetadata>& metadataInterface() const { return metadata_; }

    std::string writerName;
    std::string writerId;
    std::string instanceId;
    ComponentNameSet wantedComponents;
    bool isUserData = false;
    bool isExcluded = false;
    bool isDatabase = false;
    bool isTransactedDatabase = false;
    int32_t restoreMethod = 0;
    int32_t writerRestore = 0;
    bool participatesInRestore = false;
    bool rebootRequiredAfterRestore = false;
    bool matchByApplication = false;
    uint32_t backupSchema = 0;
    std::vector<VssFileDescriptor> excludeFiles;
    std::vector<VssWriterComponent> components;
    std::vector<VssWriterComponent> backupComponents;
    std::vector<std::string> dependencyWriterIds;
    int32_t loadState = 0;

private:
    int32_t loadHeader(const std::shared_ptr<platform::VssExamineWriterMetadata>& metadata);
    int32_t loadComponents(const std::shared_ptr<platform::VssExamineWriterMetadata>& metadata, bool full,
                           uint32_t componentCount);
    void foldSubComponents();
    void markDuplicateCaptions();

    std::shared_ptr<platform::VssExamineWriterMetadata> metadata_;
};
