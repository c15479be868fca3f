#pragma once
// Wrappers that hold an interface pointer and tie its reference to the life of a program
// object: OleInterface holds the pointer, IUnknown takes the reference on construction and
// gives it back on Destroy or finalisation, IDispatch is the IUnknown of a dispatch interface.
// The calls check the interface and are not passed on to it; the wrapper never frees it.

#include <cstdint>
#include <string_view>

#include "tessel/runtime/value.hpp"

namespace tessel {

class OleInterface : public Object {
  public:
    // The wrapped interface; null when none.
    void* pInterface = nullptr;
};

class IUnknown : public OleInterface {
  public:
    // Holds `interface` and calls AddRef. Finalisation (the destructor) calls Release while an
    // interface is held.
    explicit IUnknown(void* interface = nullptr);
    IUnknown(const IUnknown&) = delete;
    IUnknown& operator=(const IUnknown&) = delete;
    ~IUnknown() override;

    // While an interface is held, check that it is a live CIUnknown's (a run-time error when
    // not); 0 either way.
    virtual std::uint32_t AddRef();
    virtual std::uint32_t Release();
    // Calls Release and lets go of the interface, when one is held.
    virtual IUnknown& Destroy();

  protected:
    // Raises the run-time error of `operation` when pInterface is set and is no live
    // CIUnknown's interface.
    void CheckInterface(std::string_view operation) const;
};

class IDispatch : public IUnknown {
  public:
    using IUnknown::IUnknown;
};

// The interface pointer a late-bound argument stands for: a pointer as it is, a CIUnknown
// object its interface, anything else null.
void* InterfaceArgument(const Value& v);

}  // namespace tessel
