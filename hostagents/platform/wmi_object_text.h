#pragma once
// The XML text of a WMI object, as IWbemObjectTextSrc gives it: the CIM DTD 2.0 form (<INSTANCE> or <CLASS> with
// <PROPERTY>, <PROPERTY.ARRAY>, <PROPERTY.REFERENCE> and, for classes, <METHOD> elements) and the WMI DTD 2.0 form,
// which adds the system properties (__CLASS, __RELPATH ...) as properties of class origin "___SYSTEM".
#include "hostagents/platform/wmi_object.h"

#include <string>

namespace platform {

// Text for XML content or a quoted attribute value: markup characters as entities, control characters that XML
// cannot hold as U+FFFD.
std::wstring escapeXml(const std::wstring& text);

// Empty for a format other than WMI_OBJ_TEXT_CIM_DTD_2_0 and WMI_OBJ_TEXT_WMI_DTD_2_0.
std::wstring wmiObjectXml(const WbemClassObject& object, uint32_t format);

} // namespace platform
