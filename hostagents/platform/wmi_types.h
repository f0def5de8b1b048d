/*
 * Gives the WMI constants fixed compile-time values, so callers can return, compare and combine
 * them without Windows headers. Success codes are zero or positive, while failure codes have the
 * top bit set and are negative as a signed HRESULT. Type numbers leave the array bit clear, so a
 * type and that bit can share one CIMTYPE.
 */
#pragma once
// WMI's numbers: result codes, CIM types and call flags, with their Windows values.
#include "hostagents/platform/com.h"

#include <cstdint>

namespace platform {

constexpr HRESULT WBEM_S_NO_ERROR = 0;
// Positive, so a test for failure alone lets it through: an enumerator's Next returns it when it
// delivers fewer objects than asked.
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
// The literal does not fit a signed 32-bit integer, hence the cast; the result is -2147217407.
constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008);
constexpr HRESULT WBEM_E_NOT_SUPPORTED = static_cast<HRESULT>(0x8004100C);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010);
constexpr HRESULT WBEM_E_INVALID_OPERATION = static_cast<HRESULT>(0x80041016);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018);
constexpr HRESULT WBEM_E_READ_ONLY = static_cast<HRESULT>(0x80041023);
constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102E);
constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = static_cast<HRESULT>(0x8004103A);
constexpr HRESULT WBEM_E_NOT_EVENT_CLASS = static_cast<HRESULT>(0x80041059);
constexpr HRESULT WBEM_E_LOCAL_CREDENTIALS = static_cast<HRESULT>(0x80041064);
// Win32 error 1722 (0x6BA) wrapped as an HRESULT, so it lies outside the 0x80041xxx range of the
// WMI failures.
constexpr HRESULT RPC_E_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BA);

using CIMTYPE = int32_t;
constexpr CIMTYPE CIM_ILLEGAL = 0xFFF;
constexpr CIMTYPE CIM_EMPTY = 0;
// The numbers follow neither width nor signedness, so test types one by one, not by range.
constexpr CIMTYPE CIM_SINT8 = 16;
constexpr CIMTYPE CIM_UINT8 = 17;
constexpr CIMTYPE CIM_SINT16 = 2;
constexpr CIMTYPE CIM_UINT16 = 18;
constexpr CIMTYPE CIM_SINT32 = 3;
constexpr CIMTYPE CIM_UINT32 = 19;
constexpr CIMTYPE CIM_SINT64 = 20;
constexpr CIMTYPE CIM_UINT64 = 21;
constexpr CIMTYPE CIM_REAL32 = 4;
constexpr CIMTYPE CIM_REAL64 = 5;
constexpr CIMTYPE CIM_BOOLEAN = 11;
constexpr CIMTYPE CIM_STRING = 8;
constexpr CIMTYPE CIM_DATETIME = 101;
constexpr CIMTYPE CIM_REFERENCE = 102;
constexpr CIMTYPE CIM_CHAR16 = 103;
constexpr CIMTYPE CIM_OBJECT = 13;
// Combined by OR with an element type: a string array is 0x2000 | 8 = 0x2008. Mask it off before
// comparing element types.
constexpr CIMTYPE CIM_FLAG_ARRAY = 0x2000;

// Separate bits: both flags together make 0x30.
constexpr int32_t WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr int32_t WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr int32_t WBEM_INFINITE = -1;

// The object text formats of IWbemObjectTextSrc.
constexpr uint32_t WMI_OBJ_TEXT_CIM_DTD_2_0 = 1;
constexpr uint32_t WMI_OBJ_TEXT_WMI_DTD_2_0 = 2;

} // namespace platform
