/*
 * Steps through the results of a WMI query, wrapping each object it receives. A null return covers
 * the end of the results, a time-out and a failure alike; the result code stored by each step is
 * what tells them apart.
 */
#include "hostagents/zurozira/common/wmi_enumerator.h"

#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {

// Results that are part of the normal life of an enumeration over a provider and are not worth a log line.
bool isQuietFailure(platform::HRESULT hr)
{
    return hr == static_cast<platform::HRESULT>(0x800706D9) || hr == platform::WBEM_E_INVALID_CLASS ||
           hr == platform::WBEM_E_NOT_SUPPORTED;
}

} // namespace

// The stored result starts as a failure, so it cannot be taken for success before the first step.
WmiEnumerator::WmiEnumerator(platform::WbemEnumeratorPtr enumerator, std::string queryText)
    : enumerator(std::move(enumerator)), lastResult_(platform::E_FAIL), queryText_(std::move(queryText))
{}

WmiEnumerator::~WmiEnumerator() = default;

std::shared_ptr<WmiInstance> WmiEnumerator::next(int32_t timeoutMs)
{
    platform::WbemObjectPtr object;
    lastResult_ = enumerator ? enumerator->next(timeoutMs, &object) : platform::E_POINTER;
    if (!platform::succeeded(lastResult_)) {
        if (!isQuietFailure(lastResult_))
            TAL_LOG(LogChannel::GENERIC, LogLevel::DEBUG, "Failed to retrieve next object from enumerator '%s': %s",
                    queryText_, wbemErrorName(lastResult_));
        return nullptr;
    }
    // The end of the results and a time-out are success codes in WMI, so passing the failure test
    // does not prove that an object arrived.
    if (lastResult_ != platform::WBEM_S_NO_ERROR || !object)
        return nullptr;
    return std::make_shared<WmiInstance>(object);
}
