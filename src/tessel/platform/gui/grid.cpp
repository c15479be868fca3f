/*
 * Keeps the state of a browse grid and works out the colours of its rows, with nothing drawn here.
 * A row's colour is found by putting the grid's server on the record, trying the colour conditions
 * in the order they were added, and taking the first that holds; the grid's own colour is the
 * fallback. Positions of columns and conditions count from 1, and a position out of range gives
 * null instead of an error. The static initialisers at the end make the classes known to the
 * runtime's registry, so programs can use them by name.
 */
#include "tessel/platform/gui/grid.hpp"

#include <algorithm>

#include "tessel/runtime/registry.hpp"

namespace tessel::platform {

namespace {

// Built on the first call and then shared, so evaluating a condition does not make the symbol
// again for each row.
const Symbol& ServerName() {
    static const Symbol name("Server");
    return name;
}

}  // namespace

// The expression is compiled once here, since it is evaluated again for each row asked about. Text
// that does not compile raises nothing at this point: compiled_ stays empty and Holds then answers
// false.
ColorCondition::ColorCondition(std::string_view expression, const Value& server,
                               const Value& foreground, const Value& background)
    : expression_(expression),
      compiled_(GridExpression::Compile(expression)),
      server_(server.AsObject()) {
    AssignObject(foreground_, foreground);
    AssignObject(background_, background);
}

// Tests the record on which the condition's own server stands now, so the caller must position
// that server first, as FirstHolding does. Names other than "Server" evaluate to an empty value.
bool ColorCondition::Holds() const {
    if (!compiled_) return false;
    const Value result = compiled_->Evaluate(
        [this](Symbol name) { return name == ServerName() ? Value(server_) : Value(); });
    // A number or a string does not count as true, even if it is not zero or empty.
    return result.IsLogical() && result.AsBool();
}

// Position 1 is conditions_[0]. Zero, negative numbers and Count() + 1 give null, which also keeps
// the cast to an unsigned index from wrapping.
ColorConditionPtr ColorConditionList::Get(std::int64_t n) const {
    if (n < 1 || n > Count()) return nullptr;
    return conditions_[static_cast<std::size_t>(n - 1)];
}

const ColorPtr& GridLines::Foreground(const Value& v) {
    AssignObject(foreground_, v);
    return foreground_;
}

const BrushPtr& CaptionView::Background(const Value& v) {
    AssignObject(background_, v);
    return background_;
}

// Control takes one more argument than the grid does, between dimension and style; it is passed as
// an empty value.
BrowseGrid::BrowseGrid(const Value& owner, const Value& id, const Value& point,
                       const Value& dimension, const Value& style)
    : Control(owner, id, point, dimension, Value(), style) {}

// Replaces the grid's server only. Conditions already added keep the server they were built with,
// and RowBackground and RowForeground move this one, so both must be the same object for a
// condition to see the row's record.
const DataServerPtr& BrowseGrid::Server(const Value& v) {
    AssignObject(server_, v);
    return server_;
}

// A null column is skipped. The same column added twice takes two positions.
void BrowseGrid::AddColumn(const BrowseColumnPtr& column) {
    if (column) columns_.push_back(column);
}

BrowseColumnPtr BrowseGrid::Column(std::int64_t n) const {
    if (n < 1 || n > ColumnCount()) return nullptr;
    return columns_[static_cast<std::size_t>(n - 1)];
}

// Takes the column out and puts it at position `to`, shifting those between by one. With A B C D,
// moving 1 to 3 gives B C A D, and moving 3 to 1 gives C A B D.
bool BrowseGrid::MoveColumn(std::int64_t from, std::int64_t to) {
    if (!column_move_ || !Column(from) || !Column(to)) return false;
    const auto first = columns_.begin();
    if (from < to) {
        // For 1 to 3 this rotates the range [0, 3) so that index 1 comes first: A B C becomes B C
        // A.
        std::rotate(first + (from - 1), first + from, first + to);
    } else {
        // Equal positions also come here; the range is then a single column and the order stays
        // the same, but the result is true.
        std::rotate(first + (to - 1), first + (from - 1), first + from);
    }
    return true;
}

// A value that is not a number, or is negative, leaves the setting as it was, and the return value
// tells which number is in force. The number is not compared with ColumnCount, so it can be set
// before the columns are added.
std::int64_t BrowseGrid::AutoWidthColumn(const Value& v) {
    if (v.IsNumber() && v.AsInt() >= 0) auto_width_column_ = v.AsInt();
    return auto_width_column_;
}

// Asking for the colour before Holds lets a condition without it be passed over. If the first
// condition has only a foreground and the second only a background, and both hold, the row takes
// its text colour from the first and its background from the second.
ColorConditionPtr BrowseGrid::FirstHolding(std::int64_t record,
                                           bool (*has_colour)(const platform::ColorCondition&)) {
    const std::int64_t saved = server_ ? server_->RecNo() : 0;
    if (server_) server_->GoTo(record);
    ColorConditionPtr found;
    for (const ColorConditionPtr& condition : conditions_->All()) {
        if (has_colour(*condition) && condition->Holds()) {
            found = condition;
            // Leaves only the loop, so that the server is still put back on its record below.
            break;
        }
    }
    if (server_) server_->GoTo(saved);
    return found;
}

// The fallback may itself be null, which stands for the system's default background.
BrushPtr BrowseGrid::RowBackground(std::int64_t record) {
    const auto condition = FirstHolding(
        record, [](const platform::ColorCondition& c) { return c.Background() != nullptr; });
    return condition ? condition->Background() : Background();
}

ColorPtr BrowseGrid::RowForeground(std::int64_t record) {
    const auto condition = FirstHolding(
        record, [](const platform::ColorCondition& c) { return c.Foreground() != nullptr; });
    return condition ? condition->Foreground() : TextColor();
}

// The initialiser does the registering; the flag only gives it a place to run. Arguments count
// from 1: field number, caption and width, where a width that is not a number becomes 10.
const bool BrowseColumn::kRegistered =
    ClassDef<BrowseColumn>("BrowseColumn")
        .Factory([](Array& a) -> ObjectPtr {
            return std::make_shared<BrowseColumn>(Arg(a, 1).AsInt(), Arg(a, 2).AsString(),
                                                  Arg(a, 3).IsNumber() ? Arg(a, 3).AsInt() : 10);
        })
        .Property("FieldNo", [](const BrowseColumn& self) { return Value(self.FieldNo()); })
        .Property("Caption", [](const BrowseColumn& self) { return Value(self.Caption()); })
        .Property("Width", [](const BrowseColumn& self) { return Value(self.Width()); })
        .Register();

// Arguments are the expression, the server, the foreground and the background. The properties have
// no setters, so a program changes a condition by making a new one.
const bool ColorCondition::kRegistered =
    ClassDef<ColorCondition>("ColorCondition")
        .Factory([](Array& a) -> ObjectPtr {
            return std::make_shared<ColorCondition>(Arg(a, 1).AsString(), Arg(a, 2), Arg(a, 3),
                                                    Arg(a, 4));
        })
        .Property("Expression", [](const ColorCondition& self) { return Value(self.Expression()); })
        .Property("Foreground", [](const ColorCondition& self) { return Value(self.Foreground()); })
        .Property("Background", [](const ColorCondition& self) { return Value(self.Background()); })
        .Method("Holds", [](ColorCondition& self, Array&) { return Value(self.Holds()); })
        .Register();

// Has no factory: a program reaches the list through a grid's ColorCondition property.
const bool ColorConditionList::kRegistered =
    ClassDef<ColorConditionList>("ColorConditionList")
        .Property("Count", [](const ColorConditionList& self) { return Value(self.Count()); })
        .Method("Add",
                [](ColorConditionList& self, Array& a) {
                    self.Add(Arg(a, 1).As<ColorCondition>());
                    // The count after adding; it is unchanged when the argument gave a null
                    // condition, as Add skips that.
                    return Value(self.Count());
                })
        .Method("Get", [](ColorConditionList& self,
                          Array& a) { return Value(self.Get(Arg(a, 1).AsInt())); })
        .Register();

const bool GridLines::kRegistered =
    ClassDef<GridLines>("GridLines")
        .Property(
            "Foreground", [](const GridLines& self) { return Value(self.Foreground()); },
            [](GridLines& self, const Value& v) { self.Foreground(v); })
        .Register();

const bool CaptionView::kRegistered =
    ClassDef<CaptionView>("CaptionView")
        .Property(
            "Background", [](const CaptionView& self) { return Value(self.Background()); },
            [](CaptionView& self, const Value& v) { self.Background(v); })
        .Register();

// The second name is the base class, whose members the grid builds on. The list, the grid lines
// and the caption view have no setters here: a program changes those objects but cannot put others
// in their place.
const bool BrowseGrid::kRegistered =
    ClassDef<BrowseGrid>("BrowseGrid", "Control")
        .Factory(CreateFromArgs<BrowseGrid, 5>)
        .Property(
            "Server", [](const BrowseGrid& self) { return Value(self.Server()); },
            [](BrowseGrid& self, const Value& v) { self.Server(v); })
        .Property("ColorCondition",
                  [](const BrowseGrid& self) { return Value(self.ColorConditions()); })
        .Property("Grid", [](const BrowseGrid& self) { return Value(self.GridObject()); })
        .Property("CaptionView",
                  [](const BrowseGrid& self) { return Value(self.CaptionViewObject()); })
        .Property(
            "AutoWidthColumn", [](const BrowseGrid& self) { return Value(self.AutoWidthColumn()); },
            [](BrowseGrid& self, const Value& v) { self.AutoWidthColumn(v); })
        .Property("ColumnCount", [](const BrowseGrid& self) { return Value(self.ColumnCount()); })
        .Method("AddColumn",
                [](BrowseGrid& self, Array& a) {
                    self.AddColumn(Arg(a, 1).As<BrowseColumn>());
                    return Value(self.ColumnCount());
                })
        .Method("GetColumn",
                [](BrowseGrid& self, Array& a) { return Value(self.Column(Arg(a, 1).AsInt())); })
        .Method("EnableColumnMove",
                [](BrowseGrid& self, Array& a) {
                    // Only a logical false turns moving off; a missing argument or one of another
                    // type turns it on.
                    self.EnableColumnMove(!Arg(a, 1).IsLogical() || Arg(a, 1).AsBool());
                    return Value(self.ColumnMoveEnabled());
                })
        .Method(
            "RowBackground",
            [](BrowseGrid& self, Array& a) { return Value(self.RowBackground(Arg(a, 1).AsInt())); })
        .Register();

}  // namespace tessel::platform
