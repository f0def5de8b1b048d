#pragma once
// The restore side of the VSS stand-in (vss_service.h): the backup-components document that InitializeForRestore
// reads back (the stand-in's own SaveAsXML form), and the record of what the requestor asks of the writers.
//
// Every restore call (SetSelectedForRestore, SetAdditionalRestores, SetRestoreOptions, AddNewTarget, PreRestore,
// SetFileRestoreStatus, PostRestore) appends one line to vss/restore.log under the platform root, in the order
// made: the call's name and its arguments, separated by tabs; GUIDs in their braced text, component types and
// restore statuses as numbers, booleans as true/false. In texts, "%", tabs and other control characters are
// written as "%" and two hexadecimal digits, so that a line is always one call.
#include "hostagents/platform/com.h"
#include "hostagents/platform/guid.h"

#include <string>
#include <vector>

namespace platform {

constexpr HRESULT VSS_E_INVALID_XML_DOCUMENT = static_cast<HRESULT>(0x80042311);

struct VssDocumentComponent {
    int32_t type = 0;
    std::wstring logicalPath;
    std::wstring name;
};

// One writer of the document, with its components in document order.
struct VssDocumentWriter {
    GUID instanceId{};
    GUID writerId{};
    std::vector<VssDocumentComponent> components;
};

// The writers of a document that SaveAsXML of the stand-in wrote, in the order of their first component; false
// for anything else.
bool parseVssBackupDocument(const std::wstring& xml, std::vector<VssDocumentWriter>& writers);

// Appends the line of one call to vss/restore.log; 0 or the errno of the failed write.
int recordVssRestoreCall(const std::vector<std::wstring>& fields);

} // namespace platform
