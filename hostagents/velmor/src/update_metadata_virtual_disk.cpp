#include "hostagents/velmor/src/update_metadata_work_item.h"

#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"

// Finishing a virtual disk copied through its attached devices is not built yet: such a copy must fail rather than
// leave a disk whose first block is hidden.
void UpdateMetadataWorkItem::virtualDiskUpdate()
{
    ApiErrorMessage message(0);
    message.formatText("virtualDiskUpdate is not available in this build");
    throw VL_ExcT<0>(message, "src\\UpdateMetadataWorkItem", __LINE__);
}
