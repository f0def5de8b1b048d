#include "hostagents/zurozira/disk/records/lun_descriptor.h"

#include "rux/common/utils/string_utils.h"

namespace {

// Every disk that reports no page-0x83 data carries this same text, so it says nothing about which LUN it is.
constexpr const char* kNoPage83 = "inquiry_vpd_page_83_not_supported";

bool namesALun(const std::string& id) { return !id.empty() && id != kNoPage83; }

bool sameId(const std::string& a, const std::string& b) { return namesALun(a) && namesALun(b) && equalsNoCase(a, b); }

bool isLocalForm(int32_t type) { return type == 1 || type == 2; }
bool isIdForm(int32_t type) { return type == 0 || type == 2; }

} // namespace

bool LunDescriptor::isSameLun(const LunDescriptor& a, const LunDescriptor& b)
{
    if (isLocalForm(a.lunIdType) && isLocalForm(b.lunIdType) && !a.scsiAddrs.empty())
        return a.scsiAddrs == b.scsiAddrs;
    if (!(isIdForm(a.lunIdType) && isIdForm(b.lunIdType))) {
        if (a.lunIdType == b.lunIdType)
            return sameId(a.lunLocalId, b.lunLocalId);
        return sameId(a.lunId, b.lunId);
    }
    return sameId(a.lunId, b.lunId);
}
