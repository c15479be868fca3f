#pragma once
// The row expressions of the browse grid's colour conditions: numbers, texts ('...' or "..."),
// .T. and .F., names, sends (object:Method(args) or object:Property), unary minus, + - * / %,
// the comparisons = (texts: the left one begins with the right one), ==, !=, <>, #, <, <=, >,
// >=, and .NOT. (or !), .AND., .OR. with parentheses. An operator given values of the wrong
// kind, and a division by zero, give nil.

#include <functional>
#include <optional>
#include <string_view>

#include "tessel/runtime/value.hpp"

namespace tessel::platform {

class GridExpression {
  public:
    // Gives the value of a name the expression uses.
    using Lookup = std::function<Value(Symbol name)>;

    // The compiled expression; nothing when the text is no valid expression.
    static std::optional<GridExpression> Compile(std::string_view text);
    Value Evaluate(const Lookup& names) const { return root_(names); }

    using Node = std::function<Value(const Lookup& names)>;

  private:
    explicit GridExpression(Node root) : root_(std::move(root)) {}
    Node root_;
};

}  // namespace tessel::platform
