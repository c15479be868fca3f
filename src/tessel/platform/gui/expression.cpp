/*
 * Turns expression text into a tree of closures that is evaluated later against a name lookup.
 * Parser descends by precedence, from Or through And, Not, Comparison, Sum, Product, Unary and
 * Postfix to Primary; each level gets its operands from the next and wraps them in a new Node. A
 * syntax error travels up as nullopt and makes Compile give nothing, while a wrong operand kind
 * shows only on evaluation, as nil. Arithmetic and Compare do the operators' work when a Node
 * runs, so the text is parsed once however often it is evaluated.
 */
#include "tessel/platform/gui/expression.hpp"

#include <cctype>
#include <cmath>
#include <type_traits>

#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::platform {

namespace {

using Node = GridExpression::Node;
using Lookup = GridExpression::Lookup;

// The cast matters because std::isalpha is undefined for negative char values. Digits are left out
// here, so the first character tells Primary a number from a name.
bool IsNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IsNameChar(char c) {
    return IsNameStart(c) || std::isdigit(static_cast<unsigned char>(c));
}

// Computes on two operands of one type. Arithmetic calls it with integers only for % and for
// divisions that come out even; sums, differences and products reach it as doubles.
template <class N>
Value Apply(char op, N x, N y) {
    switch (op) {
        case '+':
            return x + y;
        case '-':
            return x - y;
        case '*':
            return x * y;
        case '%':
            if (y == 0) return Value();
            if constexpr (std::is_integral_v<N>) {
                return x % y;
            } else {
                return std::fmod(x, y);
            }
        default:
            return y == 0 ? Value() : Value(x / y);
    }
}

// Whole numbers stay whole unless a division leaves a remainder.
Value Arithmetic(char op, const Value& a, const Value& b) {
    if (op == '+' && a.IsString() && b.IsString()) return a.AsString() + b.AsString();
    if (!a.IsNumber() || !b.IsNumber()) return Value();
    // Tries for a whole result first; each break leads to the floating calculation at the end. 6 /
    // 2 gives the whole number 3, while 7 / 2 leaves remainder 1 and becomes 3.5.
    if (a.IsInteger() && b.IsInteger()) {
        const std::int64_t x = a.AsInt();
        const std::int64_t y = b.AsInt();
        std::int64_t exact = 0;
        switch (op) {
            // An overflow falls back to floating numbers.
            case '+':
                if (!__builtin_add_overflow(x, y, &exact)) return exact;
                break;
            case '-':
                if (!__builtin_sub_overflow(x, y, &exact)) return exact;
                break;
            case '*':
                if (!__builtin_mul_overflow(x, y, &exact)) return exact;
                break;
            default:
                if (y == -1) break;  // the one quotient that can overflow
                // The zero test must precede x % y, as an integer remainder by zero is undefined.
                // For % a zero divisor goes through to Apply, which gives nil; for / it falls to
                // the floating path, which gives nil too.
                if (op == '%' || (y != 0 && x % y == 0)) return Apply(op, x, y);
                break;
        }
    }
    return Apply(op, a.AsDouble(), b.AsDouble());
}

// -1, 0 or 1; nothing for values that do not compare.
std::optional<int> Order(const Value& a, const Value& b) {
    if (a.IsNumber() && b.IsNumber()) {
        const double x = a.AsDouble();
        const double y = b.AsDouble();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.IsString() && b.IsString()) {
        const int c = a.AsString().compare(b.AsString());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // Here 1 means only "different", not "greater"; Compare turns down the ordering operators for
    // logicals.
    if (a.IsLogical() && b.IsLogical()) return a.AsBool() == b.AsBool() ? 0 : 1;
    return std::nullopt;
}

Value Compare(std::string_view op, const Value& a, const Value& b) {
    // Has to come before Order, which compares whole texts: 'Smith' = 'Sm' holds, but 'Smith' ==
    // 'Sm' does not.
    if (op == "=" && a.IsString() && b.IsString())
        return NonExactEquals(a.AsString(), b.AsString());
    const auto order = Order(a, b);
    // Values that do not compare give nil for != as well, not .T.
    if (!order) return Value();
    if (op == "=" || op == "==") return *order == 0;
    if (op == "!=" || op == "<>" || op == "#") return *order != 0;
    if (a.IsLogical()) return Value();
    if (op == "<") return *order < 0;
    if (op == "<=") return *order <= 0;
    if (op == ">") return *order > 0;
    return *order >= 0;
}

// Recursive descent over one text, for a single Parse call. Each level returns nullopt on a syntax
// error, and the levels above pass it on without trying another reading.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<Node> Parse() {
        auto node = Or();
        Skip();
        // Unread text is an error as well: in "1 2" the 2 is left over, so nothing is returned.
        if (!node || pos_ != text_.size()) return std::nullopt;
        return node;
    }

  private:
    void Skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    // Consumes the token when it comes next (dotted words without regard to case).
    bool Take(std::string_view token) {
        // The blanks stay skipped even when the token does not match; Primary relies on this when
        // it looks at text_[pos_] directly.
        Skip();
        if (!text::StartsWithNoCase(text_.substr(pos_), token)) return false;
        // "<" must not take the start of "<=" or "<>", "=" not the start of "==".
        const std::string_view rest = text_.substr(pos_ + token.size());
        if ((token == "<" || token == ">") && !rest.empty() && (rest[0] == '=' || rest[0] == '>'))
            return false;
        if ((token == "=" || token == "!") && !rest.empty() && rest[0] == '=') return false;
        pos_ += token.size();
        return true;
    }

    std::optional<Node> Or() { return Junction(".OR.", &Parser::And, true); }
    std::optional<Node> And() { return Junction(".AND.", &Parser::Not, false); }

    // A chain of logical operands joined by `op`, evaluated left to right until an operand
    // gives the `decisive` value (.T. for .OR., .F. for .AND.).
    std::optional<Node> Junction(std::string_view op, std::optional<Node> (Parser::*operand)(),
                                 bool decisive) {
        auto left = (this->*operand)();
        while (left && Take(op)) {
            auto right = (this->*operand)();
            if (!right) return std::nullopt;
            // The closure copies the old left node before left is replaced, so a .OR. b .OR. c
            // nests as (a .OR. b) .OR. c.
            left = [decisive, l = *left, r = *right](const Lookup& names) -> Value {
                const Value a = l(names);
                // A left operand that is not logical gives nil without a look at the right one, so
                // the order counts: .T. .OR. nil is .T., but nil .OR. .T. is nil.
                if (!a.IsLogical()) return Value();
                if (a.AsBool() == decisive) return decisive;
                const Value b = r(names);
                return b.IsLogical() ? b : Value();
            };
        }
        return left;
    }

    // Takes a whole comparison as its operand, so .NOT. a = b negates the result of a = b. The
    // call to itself admits repeated negation.
    std::optional<Node> Not() {
        if (Take(".NOT.") || Take("!")) {
            auto operand = Not();
            if (!operand) return std::nullopt;
            return [o = *operand](const Lookup& names) -> Value {
                const Value v = o(names);
                return v.IsLogical() ? Value(!v.AsBool()) : Value();
            };
        }
        return Comparison();
    }

    std::optional<Node> Comparison() {
        auto left = Sum();
        if (!left) return std::nullopt;
        // At most one comparison per level: in a < b < c the second "<" stays unread and Parse
        // fails, unless parentheses group the operands.
        for (std::string_view op : {"==", "!=", "<>", "<=", ">=", "=", "#", "<", ">"}) {
            if (!Take(op)) continue;
            auto right = Sum();
            if (!right) return std::nullopt;
            // op can be kept as a view because it refers to a string literal, which lives as long
            // as the program.
            return [op, l = *left, r = *right](const Lookup& names) {
                return Compare(op, l(names), r(names));
            };
        }
        return left;
    }

    // Builds a left-associative chain in which each character of `ops` is an operator of equal
    // rank: 10 - 3 - 2 becomes (10 - 3) - 2 and gives 5.
    std::optional<Node> Binary(std::optional<Node> (Parser::*operand)(), std::string_view ops) {
        auto left = (this->*operand)();
        while (left) {
            Skip();
            if (pos_ >= text_.size() || ops.find(text_[pos_]) == std::string_view::npos) break;
            const char op = text_[pos_++];
            auto right = (this->*operand)();
            if (!right) return std::nullopt;
            left = [op, l = *left, r = *right](const Lookup& names) {
                return Arithmetic(op, l(names), r(names));
            };
        }
        return left;
    }
    std::optional<Node> Sum() { return Binary(&Parser::Product, "+-"); }
    std::optional<Node> Product() { return Binary(&Parser::Unary, "*/%"); }

    std::optional<Node> Unary() {
        if (Take("-")) {
            auto operand = Unary();
            if (!operand) return std::nullopt;
            // Negation is evaluated as 0 - x, so it shares Arithmetic's overflow handling and its
            // nil for operands that are not numbers.
            return
                [o = *operand](const Lookup& names) { return Arithmetic('-', Value(0), o(names)); };
        }
        return Postfix();
    }

    // Parses sends after a primary; a:B:C sends C to the result of a:B.
    std::optional<Node> Postfix() {
        auto target = Primary();
        while (target && Take(":")) {
            const auto method = Name();
            if (!method) return std::nullopt;
            std::vector<Node> args;
            // Without parentheses, or with empty ones, args stays empty, so object:Name and
            // object:Name() build the same send.
            if (Take("(") && !Take(")")) {
                do {
                    auto arg = Or();
                    if (!arg) return std::nullopt;
                    args.push_back(std::move(*arg));
                } while (Take(","));
                if (!Take(")")) return std::nullopt;
            }
            target = [t = *target, m = Symbol(*method), args](const Lookup& names) {
                Array values;
                // The arguments are evaluated from left to right, and before the target object.
                for (const Node& arg : args) values.push_back(arg(names));
                return Send(t(names).AsObject(), m, std::move(values));
            };
        }
        return target;
    }

    std::optional<std::string_view> Name() {
        Skip();
        if (pos_ >= text_.size() || !IsNameStart(text_[pos_])) return std::nullopt;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    std::optional<Node> Primary() {
        if (Take("(")) {
            auto inner = Or();
            if (!inner || !Take(")")) return std::nullopt;
            return inner;
        }
        if (Take(".T.")) return Constant(true);
        if (Take(".F.")) return Constant(false);
        // Both tests need pos_ on a non-blank character, which the Take calls above have seen to.
        if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) return String();
        if (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
            return Number();
        if (const auto name = Name()) {
            // The Symbol is made once, at compile time; the value is looked up afresh on each
            // evaluation. An empty Lookup gives nil for names.
            return [symbol = Symbol(*name)](const Lookup& names) {
                return names ? names(symbol) : Value();
            };
        }
        return std::nullopt;
    }

    std::optional<Node> String() {
        const char quote = text_[pos_];
        // The text ends at the next quote of the same kind. There is no escape, but the other kind
        // may appear inside, as in "it's".
        const std::size_t end = text_.find(quote, pos_ + 1);
        if (end == std::string_view::npos) return std::nullopt;
        std::string value(text_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end + 1;
        return Constant(std::move(value));
    }

    std::optional<Node> Number() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        // A dot belongs to the number only when a digit follows, so in 1.OR.2 it is left for the
        // operator.
        const bool fraction = pos_ + 1 < text_.size() && text_[pos_] == '.' &&
                              std::isdigit(static_cast<unsigned char>(text_[pos_ + 1]));
        if (!fraction)
            return Constant(TextValueAs<std::int64_t>(text_.substr(start, pos_ - start)));
        ++pos_;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        return Constant(TextValue(text_.substr(start, pos_ - start)));
    }

    static Node Constant(Value value) {
        return [value = std::move(value)](const Lookup&) { return value; };
    }

    // Not owned: the caller's text must stay alive while the parser runs.
    std::string_view text_;
    // Index of the next unread character. It only moves forward and never exceeds text_.size().
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<GridExpression> GridExpression::Compile(std::string_view text) {
    auto root = Parser(text).Parse();
    if (!root) return std::nullopt;
    return GridExpression(std::move(*root));
}

}  // namespace tessel::platform
