#pragma once
// A small COM layer of our own: 16-byte interface identifiers, result codes and interface
// tables in COM's slot order (the object pointer first). On it, the object skeletons CIUnknown
// and CIDispatch: objects that can be handed out as an interface and answer every call with a
// fixed result, implementing no interface of their own.

#include <array>
#include <cstdint>

#include "tessel/runtime/value.hpp"

namespace tessel::com {

// An interface identifier.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);

inline constexpr Guid kIidIUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidIDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

using HResult = std::int32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001u);
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);

using LocaleId = std::uint32_t;
using DispatchId = std::int32_t;

// The parameter blocks of Invoke; nothing here looks into them.
struct DispatchParameters;
struct Variant;
struct ExceptionInfo;

struct Interface;

// Slots 0 to 2 of every interface table.
struct UnknownTable {
    HResult (*QueryInterface)(Interface* self, const Guid& iid, void** result);
    std::uint32_t (*AddRef)(Interface* self);
    std::uint32_t (*Release)(Interface* self);
};

// Slots 0 to 6: the IUnknown slots, then the IDispatch ones.
struct DispatchTable {
    UnknownTable unknown;
    HResult (*GetTypeInfoCount)(Interface* self, std::uint32_t* count);
    HResult (*GetTypeInfo)(Interface* self, std::uint32_t index, LocaleId locale, void** result);
    HResult (*GetIDsOfNames)(Interface* self, const Guid& iid, char16_t** names,
                             std::uint32_t name_count, LocaleId locale, DispatchId* ids);
    HResult (*Invoke)(Interface* self, DispatchId member, const Guid& iid, LocaleId locale,
                      std::uint16_t flags, DispatchParameters* parameters, Variant* result,
                      ExceptionInfo* exception, std::uint32_t* arg_error);
};

// What an interface pointer designates: an object that starts with a pointer to its table.
struct Interface {
    const UnknownTable* table = nullptr;
};

// The table of an interface whose table is a DispatchTable.
inline const DispatchTable* DispatchTableOf(const Interface& object) {
    return reinterpret_cast<const DispatchTable*>(object.table);
}

}  // namespace tessel::com

namespace tessel {

// A skeleton with slots 0 to 2: QueryInterface answers E_NOINTERFACE with a null result
// pointer, AddRef and Release count nothing and answer 0. The object lives as long as the
// program keeps it; its interface is valid until then.
class CIUnknown : public Object {
  public:
    CIUnknown();
    CIUnknown(const CIUnknown&) = delete;
    CIUnknown& operator=(const CIUnknown&) = delete;
    ~CIUnknown() override;

    // The object as an interface to hand out.
    com::Interface* AsInterface() { return &interface_; }
    // True when `pointer` is the interface of a skeleton that still lives.
    static bool IsLiveInterface(const void* pointer);

  protected:
    explicit CIUnknown(const com::UnknownTable* table);

  private:
    com::Interface interface_;
};

// A skeleton with slots 0 to 6; slots 3 to 6 answer E_NOTIMPL (GetTypeInfo with a null result
// pointer).
class CIDispatch : public CIUnknown {
  public:
    CIDispatch();
};

}  // namespace tessel
