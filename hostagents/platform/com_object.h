#pragma once
// The reference counting and QueryInterface that every COM object of the layer's stand-ins shares: an object starts
// with the one reference its creator hands out and deletes itself when the last one goes.
#include "hostagents/platform/com_classes.h"
#include "hostagents/platform/com_values.h"

#include <atomic>
#include <cstdint>

namespace platform {

template <typename Interface>
class ComObject : public Interface {
public:
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override
    {
        uint32_t left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    // QueryInterface for IUnknown and the object's own interface; E_NOINTERFACE (and a null object) for others.
    HRESULT answer(const GUID& iid, const GUID& own, void** object)
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == own) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

private:
    std::atomic<uint32_t> references_{1};
};

} // namespace platform
