/*
 * Gives the skeleton objects their fixed answers and keeps track of which of them exist. Two
 * constant tables of function pointers are shared by all instances; a constructor puts the
 * matching table into the object's interface and enters the interface's address in one
 * mutex-guarded set. The destructor takes the address out again, and IsLiveInterface looks
 * pointers up in that set.
 */
#include "tessel/dispatch/com.hpp"

#include <mutex>
#include <unordered_set>

#include "tessel/runtime/registry.hpp"

namespace tessel {

namespace {

using com::DispatchId;
using com::HResult;
using com::Interface;
using com::LocaleId;

HResult NoInterface(Interface*, const com::Guid&, void** result) {
    if (result) *result = nullptr;
    return com::kNoInterface;
}
std::uint32_t CountNothing(Interface*) {
    return 0;
}

HResult NoTypeInfoCount(Interface*, std::uint32_t*) {
    return com::kNotImplemented;
}
HResult NoTypeInfo(Interface*, std::uint32_t, LocaleId, void** result) {
    if (result) *result = nullptr;
    return com::kNotImplemented;
}
HResult NoIDsOfNames(Interface*, const com::Guid&, char16_t**, std::uint32_t, LocaleId,
                     DispatchId*) {
    return com::kNotImplemented;
}
HResult NoInvoke(Interface*, DispatchId, const com::Guid&, LocaleId, std::uint16_t,
                 com::DispatchParameters*, com::Variant*, com::ExceptionInfo*, std::uint32_t*) {
    return com::kNotImplemented;
}

constexpr com::UnknownTable kUnknownTable{&NoInterface, &CountNothing, &CountNothing};
// The IUnknown slots are the first member, so a pointer to them is also the address of the whole
// table, which DispatchTableOf relies on when it casts back.
constexpr com::DispatchTable kDispatchTable{kUnknownTable, &NoTypeInfoCount, &NoTypeInfo,
                                            &NoIDsOfNames, &NoInvoke};

// The interfaces of the skeletons alive now.
struct LiveInterfaces {
    std::mutex lock;
    std::unordered_set<const void*> addresses;
};

LiveInterfaces& TheLiveInterfaces() {
    static LiveInterfaces live;
    return live;
}

// Initialisers within one source run from top to bottom, so CIUnknown is registered before the
// entry that names it.
const bool kCIUnknownRegistered = ClassDef<CIUnknown>("CIUnknown").Register();
const bool kCIDispatchRegistered = ClassDef<CIDispatch>("CIDispatch", "CIUnknown").Register();

}  // namespace

CIUnknown::CIUnknown() : CIUnknown(&kUnknownTable) {}

CIUnknown::CIUnknown(const com::UnknownTable* table) : interface_{table} {
    LiveInterfaces& live = TheLiveInterfaces();
    std::lock_guard guard(live.lock);
    // The key is the address of the member, not of the object, because AsInterface hands out
    // exactly that pointer.
    live.addresses.insert(&interface_);
}

CIUnknown::~CIUnknown() {
    LiveInterfaces& live = TheLiveInterfaces();
    std::lock_guard guard(live.lock);
    live.addresses.erase(&interface_);
}

// Only the address is compared and the pointer is not followed, so a pointer to a destroyed
// skeleton can be asked about.
bool CIUnknown::IsLiveInterface(const void* pointer) {
    LiveInterfaces& live = TheLiveInterfaces();
    std::lock_guard guard(live.lock);
    return live.addresses.contains(pointer);
}

CIDispatch::CIDispatch() : CIUnknown(&kDispatchTable.unknown) {}

}  // namespace tessel
