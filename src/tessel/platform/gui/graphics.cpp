/*
 * Supplies the predefined colours, the lookup of module resources by name, and the runtime
 * registration of the drawing classes. Module stores its names in upper case and converts each
 * name it is asked for in the same way. Images and accelerator tables consult a Module only while
 * they are constructed, so resources must be added first; later additions do not reach existing
 * objects. The registrations at the end turn runtime arguments into constructor calls and expose
 * the state through properties.
 */
#include "tessel/platform/gui/graphics.hpp"

#include <algorithm>
#include <array>

#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::platform {

namespace {

// Clamps before narrowing, because the cast alone would wrap: 300 becomes 255 here, not 44, and -5
// becomes 0.
std::uint8_t ColorComponent(const Value& v) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v.AsInt(), 0, 255));
}

}  // namespace

std::shared_ptr<Color> Color::Predefined(std::int64_t number) {
    struct Rgb {
        std::uint8_t red, green, blue;
    };
    // The position in the array is the colour number. Entry 1, blue, has a ColorRef of 0x00FF0000,
    // since blue is the high component there.
    static constexpr std::array<Rgb, 8> kColors{{{0, 0, 0},
                                                 {0, 0, 255},
                                                 {0, 128, 0},
                                                 {0, 255, 255},
                                                 {255, 0, 0},
                                                 {255, 0, 255},
                                                 {255, 255, 0},
                                                 {255, 255, 255}}};
    // The negative test has to come before the cast to std::size_t, which would turn -1 into a
    // huge index.
    if (number < 0 || number >= static_cast<std::int64_t>(kColors.size()))
        return std::make_shared<Color>();
    const Rgb& rgb = kColors[static_cast<std::size_t>(number)];
    return std::make_shared<Color>(rgb.red, rgb.green, rgb.blue);
}

// Adding a name again, in whatever case, changes nothing. The returned reference lets the Add
// calls be chained.
Module& Module::AddIcon(std::string_view name) {
    icons_.insert(text::Upper(name));
    return *this;
}

Module& Module::AddBitmap(std::string_view name) {
    bitmaps_.insert(text::Upper(name));
    return *this;
}

Module& Module::AddAccelerators(std::string_view name, std::vector<Accelerator> entries) {
    // A table already stored under the name is replaced as a whole; its entries are not merged
    // with the new ones.
    accelerators_[text::Upper(name)] = std::move(entries);
    return *this;
}

bool Module::HasIcon(std::string_view name) const {
    return icons_.contains(text::Upper(name));
}

bool Module::HasBitmap(std::string_view name) const {
    return bitmaps_.contains(text::Upper(name));
}

// Returns a copy, so the caller's entries stay as they are when the module changes. A table
// without entries gives an empty vector, which differs from nullopt for a missing name.
std::optional<std::vector<Accelerator>> Module::Accelerators(std::string_view name) const {
    const auto it = accelerators_.find(text::Upper(name));
    if (it == accelerators_.end()) return std::nullopt;
    return it->second;
}

// A missing table and an empty one look the same from here on: CommandOf finds nothing in either.
AcceleratorTable::AcceleratorTable(const Module& module, std::string_view name)
    : entries_(module.Accelerators(name).value_or(std::vector<Accelerator>{})) {}

// Searches in table order, so the first entry wins when a key is listed twice.
std::optional<std::uint16_t> AcceleratorTable::CommandOf(std::uint16_t virtual_key) const {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Accelerator& a) {
        return a.virtual_key == virtual_key;
    });
    if (it == entries_.end()) return std::nullopt;
    return it->command;
}

const bool Color::kRegistered =
    ClassDef<Color>("Color")
        .Factory([](Array& a) -> ObjectPtr {
            // One argument is a predefined colour number; three are red, green and blue.
            if (a.size() == 1) return Predefined(Arg(a, 1).AsInt());
            return std::make_shared<Color>(ColorComponent(Arg(a, 1)), ColorComponent(Arg(a, 2)),
                                           ColorComponent(Arg(a, 3)));
        })
        .Property("Red", [](const Color& self) { return Value(self.Red()); })
        .Property("Green", [](const Color& self) { return Value(self.Green()); })
        .Property("Blue", [](const Color& self) { return Value(self.Blue()); })
        .Property("ColorRef", [](const Color& self) { return Value(self.ColorRef()); })
        .Register();

const bool Brush::kRegistered =
    ClassDef<Brush>("Brush")
        .Factory([](Array& a) -> ObjectPtr {
            // Accepts either a Color object, which the brush then shares, or a predefined colour
            // number. Brush(4) is red, and a number outside 0-7 gives black.
            auto color = Arg(a, 1).As<Color>();
            if (!color) color = Color::Predefined(Arg(a, 1).AsInt());
            return std::make_shared<Brush>(std::move(color));
        })
        .Property("Color", [](const Brush& self) { return Value(self.Colour()); })
        .Register();

const bool Font::kRegistered =
    ClassDef<Font>("Font")
        .Factory([](Array& a) -> ObjectPtr {
            // An argument of another kind falls back to the default face or to size 8. The same
            // defaults stand in the Font constructor, so change both together.
            const Value& face = Arg(a, 1);
            const Value& size = Arg(a, 2);
            return std::make_shared<Font>(
                face.IsString() ? face.AsString() : "MS Sans Serif",
                size.IsNumber() ? static_cast<std::int32_t>(size.AsInt()) : 8, Arg(a, 3).AsBool(),
                Arg(a, 4).AsBool());
        })
        .Property("FaceName", [](const Font& self) { return Value(self.Face()); })
        .Property("PointSize", [](const Font& self) { return Value(self.PointSize()); })
        .Property("Bold", [](const Font& self) { return Value(self.Bold()); })
        .Property("Underline", [](const Font& self) { return Value(self.Underline()); })
        .Register();

// No factory is registered for icons or bitmaps: the constructor that loads one takes a Module,
// which is not a runtime Object.
const bool Icon::kRegistered =
    ClassDef<Icon>("Icon")
        .Property("ResourceName", [](const Icon& self) { return Value(self.ResourceName()); })
        .Property("IsLoaded", [](const Icon& self) { return Value(self.IsLoaded()); })
        .Register();

const bool Bitmap::kRegistered =
    ClassDef<Bitmap>("Bitmap")
        .Property("ResourceName", [](const Bitmap& self) { return Value(self.ResourceName()); })
        .Property("IsLoaded", [](const Bitmap& self) { return Value(self.IsLoaded()); })
        .Register();

// The runtime name is "Accelerator", although the C++ struct Accelerator is just one entry of such
// a table.
const bool AcceleratorTable::kRegistered =
    ClassDef<AcceleratorTable>("Accelerator")
        .Method("CommandOf",
                [](AcceleratorTable& self, Array& a) {
                    const auto command =
                        self.CommandOf(static_cast<std::uint16_t>(Arg(a, 1).AsInt()));
                    // An unknown key gives nil, which keeps it apart from an entry whose command
                    // is 0.
                    return command ? Value(*command) : Value();
                })
        .Register();

}  // namespace tessel::platform
