/*
 * Gives the verification items read access to the file's shared record and builds the description
 * of a differing block from it.
 */
#include "hostagents/velmor/src/verify_work_item.h"

#include "hostagents/velmor/src/block_description.h"
#include "hostagents/velmor/src/work_item_data.h"

#include <utility>

VerifyWorkItem::VerifyWorkItem(std::shared_ptr<WorkItemData> itemData) : WorkItem(std::move(itemData)) {}

const ChangedBlocks& VerifyWorkItem::changes() const { return data->changedBlocks; }

bool VerifyWorkItem::hasRctInfo() const { return data->rctInfo != nullptr; }

uint64_t VerifyWorkItem::virtualSize() const { return data->rctVirtualSize(); }

std::string VerifyWorkItem::describeBlock(uint64_t offset, const uint8_t* source, const uint8_t* target,
                                          size_t length) const
{
    WrittenBlockQuery written;
    if (data->hasBlockMap()) {
        // The query holds its own shared pointer, so it stays valid apart from this item; without
        // a block map it stays empty.
        std::shared_ptr<WorkItemData> file = data;
        written = [file](uint64_t block) { return file->isBlockMarked(block); };
    }
    return ::describeBlock(changes(), written, offset, source, target, length);
}
