#pragma once
// The browse grid of the GUI model: columns over a data server, colour conditions evaluated
// per row, the grid lines, the column caption area and the display options.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/platform/gui/controls.hpp"
#include "tessel/platform/gui/expression.hpp"

namespace tessel::platform {

class BrowseColumn : public Object {
  public:
    BrowseColumn(std::int64_t field, std::string caption, std::int64_t width = 10)
        : field_(field), caption_(std::move(caption)), width_(width) {}
    std::int64_t FieldNo() const { return field_; }
    const std::string& Caption() const { return caption_; }
    std::int64_t Width() const { return width_; }

  private:
    std::int64_t field_;
    std::string caption_;
    std::int64_t width_;

    static const bool kRegistered;
};
using BrowseColumnPtr = std::shared_ptr<BrowseColumn>;

// Colours for the rows for which an expression holds. The expression is evaluated against the
// condition's server, known in it by the name "Server".
class ColorCondition : public Object {
  public:
    ColorCondition(std::string_view expression, const Value& server, const Value& foreground,
                   const Value& background);
    const std::string& Expression() const { return expression_; }
    bool IsValid() const { return compiled_.has_value(); }
    const ObjectPtr& Server() const { return server_; }
    const ColorPtr& Foreground() const { return foreground_; }
    const BrushPtr& Background() const { return background_; }
    // True when the expression gives .T. for the server's current record; false for an
    // invalid expression or any other result.
    bool Holds() const;

  private:
    std::string expression_;
    std::optional<GridExpression> compiled_;
    ObjectPtr server_;
    ColorPtr foreground_;
    BrushPtr background_;

    static const bool kRegistered;
};
using ColorConditionPtr = std::shared_ptr<ColorCondition>;

class ColorConditionList : public Object {
  public:
    void Add(const ColorConditionPtr& condition) {
        if (condition) conditions_.push_back(condition);
    }
    std::int64_t Count() const { return static_cast<std::int64_t>(conditions_.size()); }
    // The condition at a 1-based position; null past the end.
    ColorConditionPtr Get(std::int64_t n) const;
    const std::vector<ColorConditionPtr>& All() const { return conditions_; }

  private:
    std::vector<ColorConditionPtr> conditions_;

    static const bool kRegistered;
};

// The grid lines.
class GridLines : public Object {
  public:
    const ColorPtr& Foreground() const { return foreground_; }
    const ColorPtr& Foreground(const Value& v);

  private:
    ColorPtr foreground_ = std::make_shared<Color>(192, 192, 192);

    static const bool kRegistered;
};

// The column caption area.
class CaptionView : public Object {
  public:
    const BrushPtr& Background() const { return background_; }
    const BrushPtr& Background(const Value& v);

  private:
    BrushPtr background_;

    static const bool kRegistered;
};

class BrowseGrid : public Control {
  public:
    BrowseGrid(const Value& owner = {}, const Value& id = {}, const Value& point = {},
               const Value& dimension = {}, const Value& style = {});

    const DataServerPtr& Server() const { return server_; }
    const DataServerPtr& Server(const Value& v);

    void AddColumn(const BrowseColumnPtr& column);
    std::int64_t ColumnCount() const { return static_cast<std::int64_t>(columns_.size()); }
    // The column at a 1-based position; null past the end.
    BrowseColumnPtr Column(std::int64_t n) const;
    // Moves a column as the user drags it; false when column moving is off or a position is
    // out of range.
    bool MoveColumn(std::int64_t from, std::int64_t to);

    ColorConditionList& ColorCondition() { return *conditions_; }
    const std::shared_ptr<ColorConditionList>& ColorConditions() const { return conditions_; }
    GridLines& Grid() { return *grid_; }
    const std::shared_ptr<GridLines>& GridObject() const { return grid_; }
    platform::CaptionView& CaptionView() { return *caption_view_; }
    const std::shared_ptr<platform::CaptionView>& CaptionViewObject() const {
        return caption_view_;
    }

    void EnableColumnMove(bool enable) { column_move_ = enable; }
    bool ColumnMoveEnabled() const { return column_move_; }
    // The column that takes the width left over; 0 for none.
    std::int64_t AutoWidthColumn() const { return auto_width_column_; }
    std::int64_t AutoWidthColumn(const Value& v);

    // The background of a row: that of the first colour condition that holds for the record
    // and has a background, else the grid's. The server's record pointer is restored after.
    BrushPtr RowBackground(std::int64_t record);
    // The text colour of a row the same way; null for the default.
    ColorPtr RowForeground(std::int64_t record);

  private:
    // The first condition that has the colour asked for and holds for the record.
    ColorConditionPtr FirstHolding(std::int64_t record,
                                   bool (*has_colour)(const platform::ColorCondition&));

    DataServerPtr server_;
    std::vector<BrowseColumnPtr> columns_;
    std::shared_ptr<ColorConditionList> conditions_ = std::make_shared<ColorConditionList>();
    std::shared_ptr<GridLines> grid_ = std::make_shared<GridLines>();
    std::shared_ptr<platform::CaptionView> caption_view_ =
        std::make_shared<platform::CaptionView>();
    bool column_move_ = true;
    std::int64_t auto_width_column_ = 0;

    static const bool kRegistered;
};

}  // namespace tessel::platform
