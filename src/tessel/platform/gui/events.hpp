#pragma once
// Window messages of the GUI model and the event object that carries one to a window's or a
// control's event handling. Message numbers keep their Windows values.

#include <cstdint>

#include "tessel/runtime/value.hpp"

namespace tessel::platform {

namespace msg {
inline constexpr std::uint32_t kSetFocus = 0x0007;
inline constexpr std::uint32_t kKillFocus = 0x0008;
inline constexpr std::uint32_t kClose = 0x0010;
inline constexpr std::uint32_t kKeyDown = 0x0100;
inline constexpr std::uint32_t kCommand = 0x0111;
inline constexpr std::uint32_t kLButtonDown = 0x0201;
inline constexpr std::uint32_t kLButtonUp = 0x0202;
inline constexpr std::uint32_t kMouseWheel = 0x020A;
// Combo box messages.
inline constexpr std::uint32_t kCbGetCurSel = 0x0147;
inline constexpr std::uint32_t kCbSetCurSel = 0x014E;
inline constexpr std::uint32_t kCbShowDropDown = 0x014F;
inline constexpr std::uint32_t kCbGetDroppedState = 0x0157;
// Combo box notification (high word of a WM_COMMAND): the edit text changed.
inline constexpr std::uint16_t kCbnEditChange = 5;
// High word of a WM_COMMAND sent by an accelerator.
inline constexpr std::uint16_t kFromAccelerator = 1;
// One notch of the mouse wheel.
inline constexpr std::int16_t kWheelDelta = 120;
}  // namespace msg

constexpr std::uint32_t MakeLong(std::uint16_t low, std::uint16_t high) {
    return static_cast<std::uint32_t>(low) | static_cast<std::uint32_t>(high) << 16;
}
constexpr std::uint16_t LowWord(std::uint64_t value) {
    return static_cast<std::uint16_t>(value & 0xFFFF);
}
constexpr std::uint16_t HighWord(std::uint64_t value) {
    return static_cast<std::uint16_t>((value >> 16) & 0xFFFF);
}

class Event : public Object {
  public:
    explicit Event(std::uint32_t message, std::uint64_t wparam = 0, std::int64_t lparam = 0)
        : message_(message), wparam_(wparam), lparam_(lparam) {}
    std::uint32_t Message() const { return message_; }
    std::uint64_t WParam() const { return wparam_; }
    std::int64_t LParam() const { return lparam_; }

  private:
    std::uint32_t message_;
    std::uint64_t wparam_;
    std::int64_t lparam_;

    static const bool kRegistered;
};

}  // namespace tessel::platform
