#pragma once
// The GUI model's drawing objects and module resources: colours, brushes, fonts, icons,
// bitmaps and accelerator tables. The model holds state only; nothing is drawn.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/runtime/value.hpp"

namespace tessel::platform {

// Takes an object of class T from a property value: an object of that class replaces the
// target, nil or a null object clears it, any other value leaves it alone.
template <class T>
void AssignObject(std::shared_ptr<T>& target, const Value& v) {
    if (v.IsNil() || (v.IsObject() && !v.AsObject())) {
        target.reset();
    } else if (auto object = v.As<T>()) {
        target = std::move(object);
    }
}

class Color : public Object {
  public:
    Color() = default;
    Color(std::uint8_t red, std::uint8_t green, std::uint8_t blue)
        : red_(red), green_(green), blue_(blue) {}
    // The library's predefined colours 0-7: black, blue, green, cyan, red, magenta, yellow,
    // white. Any other number gives black.
    static std::shared_ptr<Color> Predefined(std::int64_t number);

    std::uint8_t Red() const { return red_; }
    std::uint8_t Green() const { return green_; }
    std::uint8_t Blue() const { return blue_; }
    // The colour as 0x00BBGGRR.
    std::uint32_t ColorRef() const {
        return red_ | static_cast<std::uint32_t>(green_) << 8 |
               static_cast<std::uint32_t>(blue_) << 16;
    }
    friend bool operator==(const Color& a, const Color& b) { return a.ColorRef() == b.ColorRef(); }

  private:
    std::uint8_t red_ = 0;
    std::uint8_t green_ = 0;
    std::uint8_t blue_ = 0;

    static const bool kRegistered;
};
using ColorPtr = std::shared_ptr<Color>;

// A solid brush of one colour.
class Brush : public Object {
  public:
    explicit Brush(ColorPtr color = std::make_shared<Color>()) : color_(std::move(color)) {}
    const ColorPtr& Colour() const { return color_; }

  private:
    ColorPtr color_;

    static const bool kRegistered;
};
using BrushPtr = std::shared_ptr<Brush>;

class Font : public Object {
  public:
    explicit Font(std::string face = "MS Sans Serif", std::int32_t point_size = 8,
                  bool bold = false, bool underline = false)
        : face_(std::move(face)), point_size_(point_size), bold_(bold), underline_(underline) {}
    const std::string& Face() const { return face_; }
    std::int32_t PointSize() const { return point_size_; }
    bool Bold() const { return bold_; }
    bool Underline() const { return underline_; }

  private:
    std::string face_;
    std::int32_t point_size_;
    bool bold_;
    bool underline_;

    static const bool kRegistered;
};
using FontPtr = std::shared_ptr<Font>;

// One accelerator: a virtual key and the command it sends.
struct Accelerator {
    std::uint16_t virtual_key = 0;
    std::uint16_t command = 0;
};

// The resources of one program module: icon groups, bitmaps and accelerator tables by name.
// Names compare without regard to case.
class Module {
  public:
    Module& AddIcon(std::string_view name);
    Module& AddBitmap(std::string_view name);
    Module& AddAccelerators(std::string_view name, std::vector<Accelerator> entries);

    bool HasIcon(std::string_view name) const;
    bool HasBitmap(std::string_view name) const;
    // The table's entries; nothing when the module holds no table of that name.
    std::optional<std::vector<Accelerator>> Accelerators(std::string_view name) const;

  private:
    std::set<std::string> icons_;
    std::set<std::string> bitmaps_;
    std::map<std::string, std::vector<Accelerator>> accelerators_;
};

// An image loaded from a module's resource. A resource the module lacks gives the empty image:
// it keeps the name and reports that nothing was loaded.
class ResourceImage : public Object {
  public:
    const std::string& ResourceName() const { return name_; }
    bool IsLoaded() const { return loaded_; }

  protected:
    ResourceImage(std::string_view name, bool loaded) : name_(name), loaded_(loaded) {}

  private:
    std::string name_;
    bool loaded_;
};

class Icon : public ResourceImage {
  public:
    Icon() : ResourceImage({}, false) {}
    // The icon group of that name from the module.
    Icon(const Module& module, std::string_view name) : ResourceImage(name, module.HasIcon(name)) {}

  private:
    static const bool kRegistered;
};
using IconPtr = std::shared_ptr<Icon>;

class Bitmap : public ResourceImage {
  public:
    Bitmap() : ResourceImage({}, false) {}
    Bitmap(const Module& module, std::string_view name)
        : ResourceImage(name, module.HasBitmap(name)) {}

  private:
    static const bool kRegistered;
};
using BitmapPtr = std::shared_ptr<Bitmap>;

class AcceleratorTable : public Object {
  public:
    AcceleratorTable() = default;
    explicit AcceleratorTable(std::vector<Accelerator> entries) : entries_(std::move(entries)) {}
    // The table of that name from the module; an empty table when the module lacks it.
    AcceleratorTable(const Module& module, std::string_view name);

    const std::vector<Accelerator>& Entries() const { return entries_; }
    // The command of a virtual key, nothing when the table has no entry for it.
    std::optional<std::uint16_t> CommandOf(std::uint16_t virtual_key) const;

  private:
    std::vector<Accelerator> entries_;

    static const bool kRegistered;
};
using AcceleratorTablePtr = std::shared_ptr<AcceleratorTable>;

}  // namespace tessel::platform
