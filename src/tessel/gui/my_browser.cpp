/*
 * Sets up a browse grid with the program's colours and registers it with the run-time, so that a
 * grid can be created by name and `Setup` called late-bound with two optional arguments.
 */
#include "tessel/gui/my_browser.hpp"

#include "tessel/gui/shared.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {

namespace {

constexpr std::int64_t kAllColumnsAutoWidth = 65535;
// The condition holds for even values: 4 % 2 is 0 and matches, 5 % 2 is 1 and does not.
constexpr std::string_view kEverySecondRow = "Server:Orderinfo(3)%2=0";

platform::BrushPtr SolidBrush(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return std::make_shared<platform::Brush>(std::make_shared<platform::Color>(red, green, blue));
}

}  // namespace

ObjectPtr MyBBrowser::Setup(const Value& mode, const Value& auto_width) {
    // The type test comes first, so a mode given as the number 1 adds no condition.
    if (mode.IsString() && NonExactEquals(mode.AsString(), "1")) {
        ColorCondition().Add(std::make_shared<platform::ColorCondition>(
            kEverySecondRow, Value(Server()), Value(), Value(SharedBackgroundBrush())));
    }
    Background(SolidBrush(240, 250, 255));
    Grid().Foreground(std::make_shared<platform::Color>(220, 220, 220));
    CaptionView().Background(SolidBrush(200, 220, 240));
    EnableColumnMove(false);
    if (auto_width.IsLogical() && auto_width.AsBool()) AutoWidthColumn(kAllColumnsAutoWidth);
    // Gives null, where `shared_from_this` would throw, if no shared pointer owns the grid.
    return weak_from_this().lock();
}

const bool MyBBrowser::kRegistered =
    ClassDef<MyBBrowser>("MyBBrowser", "BrowseGrid")
        .Factory(platform::CreateFromArgs<MyBBrowser, 5>)
        .Method("Setup",
                [](MyBBrowser& self, Array& a) { return Value(self.Setup(Arg(a, 1), Arg(a, 2))); })
        .Register();

}  // namespace tessel
