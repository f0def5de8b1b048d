#pragma once
// Copies an encrypted file raw (never decrypted) and then applies its metadata; with metadataOnly, only the
// metadata.
#include "hostagents/velmor/src/work_item.h"

#include <cstdint>
#include <memory>

class CopyEncryptedFileWorkItem : public WorkItem {
public:
    CopyEncryptedFileWorkItem(std::shared_ptr<WorkItemData> data, int32_t metadataOnly);

    void execute() override;

private:
    int32_t metadataOnly_;
};
