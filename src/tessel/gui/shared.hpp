#pragma once
// What the program's window and control classes share: the program-wide brush and font, the
// program's own resources and its information icon.

#include <cstdint>

#include "tessel/platform/gui/window.hpp"

namespace tessel {

// The background brush of the program's windows, labels, buttons, group boxes and grid rows.
// Empty until the program assigns one; a value that is not a brush (nil excepted) is ignored.
platform::BrushPtr SharedBackgroundBrush();
platform::BrushPtr SharedBackgroundBrush(const Value& v);
// The font of the program's link controls; empty until the program assigns one.
platform::FontPtr SharedLinkFont();
platform::FontPtr SharedLinkFont(const Value& v);

// The resources of the program's own module: the icon group "QUENDIXINFOICON" and the
// accelerator table "WindowClose" (Escape sends command 14465).
const platform::Module& ProgramModule();

inline constexpr std::uint16_t kEscapeKey = 27;
inline constexpr std::uint16_t kWindowCloseCommand = 14465;

// True for the command the "WindowClose" accelerator sends: WM_COMMAND whose first parameter
// holds the command in the low word and 1 (from an accelerator) in the high word.
bool IsWindowCloseCommand(const platform::Event& event);

// The program's information icon.
class QuendixInfoIcon : public platform::Icon {
  public:
    QuendixInfoIcon();

  private:
    static const bool kRegistered;
};

// The common look of the program's windows: the background and the information icon as the
// small icon; with `escape_closes` also the "WindowClose" accelerator.
void ApplyWindowLook(platform::Window& window, bool escape_closes);

}  // namespace tessel
