#include "tessel/dispatch/ole_interface.hpp"

#include <memory>
#include <string>

#include "tessel/dispatch/com.hpp"
#include "tessel/runtime/error.hpp"
#include "tessel/runtime/recovery.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {

namespace {

constexpr std::uint32_t kDataTypeError = 33;

template <class T>
ObjectPtr CreateWrapper(Array& args) {
    return std::make_shared<T>(InterfaceArgument(Arg(args, 1)));
}

Value WrapperValue(IUnknown& self) {
    return Value(self.weak_from_this().lock());
}

const bool kOleInterfaceRegistered =
    ClassDef<OleInterface>("OleInterface")
        .Property(
            "pInterface", [](const OleInterface& self) { return Value::Pointer(self.pInterface); },
            [](OleInterface& self, const Value& v) {
                if (v.IsPointer()) self.pInterface = v.AsPointer();
            })
        .Register();

const bool kIUnknownRegistered =
    ClassDef<IUnknown>("IUnknown", "OleInterface")
        .Factory(&CreateWrapper<IUnknown>)
        .Method("AddRef", [](IUnknown& self, Array&) { return Value(self.AddRef()); })
        .Method("Release", [](IUnknown& self, Array&) { return Value(self.Release()); })
        .Method("Destroy", [](IUnknown& self, Array&) { return WrapperValue(self.Destroy()); })
        .Register();

const bool kIDispatchRegistered =
    ClassDef<IDispatch>("IDispatch", "IUnknown").Factory(&CreateWrapper<IDispatch>).Register();

}  // namespace

void* InterfaceArgument(const Value& v) {
    if (v.IsPointer()) return v.AsPointer();
    if (const auto skeleton = v.As<CIUnknown>()) return skeleton->AsInterface();
    return nullptr;
}

IUnknown::IUnknown(void* interface) {
    pInterface = interface;
    IUnknown::AddRef();
}

IUnknown::~IUnknown() {
    // No unwind can leave a finaliser: a quit chosen for the error of Release ends the program
    // as it does outside a recovery point, instead of being swallowed here.
    const FinaliserScope finaliser;
    try {
        if (pInterface) IUnknown::Release();
    } catch (...) {
        // Whatever else an error block throws cannot leave a destructor either.
    }
}

std::uint32_t IUnknown::AddRef() {
    CheckInterface("AddRef");
    return 0;
}

std::uint32_t IUnknown::Release() {
    CheckInterface("Release");
    return 0;
}

IUnknown& IUnknown::Destroy() {
    if (!pInterface) return *this;
    // Let go even when the error of Release unwinds, so that Release runs once.
    struct LetGo {
        void*& held;
        ~LetGo() { held = nullptr; }
    } let_go{pInterface};
    Release();
    return *this;
}

void IUnknown::CheckInterface(std::string_view operation) const {
    if (!pInterface || CIUnknown::IsLiveInterface(pInterface)) return;
    const ErrorPtr record = RuntimeErrorRecord(
        kDataTypeError, operation, "pInterface does not designate an object of class CIUnknown");
    record->CanDefault = true;
    record->Args = {Value::Pointer(pInterface)};
    record->FuncSym = Symbol(operation);
    record->ArgType = static_cast<std::uint32_t>(TypeCode::Pointer);
    record->ArgTypeReq = static_cast<std::uint32_t>(TypeCode::Object);
    record->Throw();
}

}  // namespace tessel
