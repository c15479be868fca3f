#pragma once
// The dynamic value of the run-time: nil, logical, number, byte string, date, array, object,
// symbol, code block or pointer.

#include <atomic>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tessel {

class Value;
class Object;
using Array = std::vector<Value>;
using ObjectPtr = std::shared_ptr<Object>;

// An interned identifier, stored upper-cased; names compare without regard to case.
class Symbol {
  public:
    Symbol() = default;
    explicit Symbol(std::string_view name);
    Symbol(const char* name) : Symbol(std::string_view(name)) {}

    // The upper-cased name; empty for the null symbol.
    const std::string& Name() const;
    bool IsNull() const { return name_ == nullptr; }

    friend bool operator==(Symbol a, Symbol b) { return a.name_ == b.name_; }
    friend std::strong_ordering operator<=>(Symbol a, Symbol b) {
        return std::compare_three_way{}(a.name_, b.name_);
    }
    std::size_t Hash() const { return std::hash<const void*>{}(name_); }

  private:
    const std::string* name_ = nullptr;
};

// A calendar date as a day number; day number 0 is the empty date.
class Date {
  public:
    Date() = default;
    static Date Empty() { return Date(); }
    static Date FromDayNumber(std::int64_t day_number);
    // Year, month 1-12, day 1-31; an impossible date gives the empty date.
    static Date FromYMD(int year, int month, int day);
    static Date Today();

    bool IsEmpty() const { return day_number_ == 0; }
    std::int64_t DayNumber() const { return day_number_; }
    int Year() const;
    int Month() const;
    int Day() const;
    // 1 = Sunday ... 7 = Saturday; 0 for the empty date.
    int DayOfWeek() const;

    Date operator+(std::int64_t days) const;
    std::int64_t operator-(Date other) const { return day_number_ - other.day_number_; }
    friend bool operator==(Date, Date) = default;
    friend auto operator<=>(Date, Date) = default;

  private:
    std::int64_t day_number_ = 0;  // Julian day number
};

// A code block: a callable that receives its arguments as an array.
struct CodeBlock {
    std::function<Value(const Array& args)> body;
};
using CodeBlockPtr = std::shared_ptr<const CodeBlock>;
CodeBlockPtr MakeCodeBlock(std::function<Value(const Array& args)> body);

// A text that others may read parts of without copying them (see Value::Slice). Text() may
// shrink or change while the source lives; a part is always read within its current bounds.
class TextSource {
  public:
    virtual ~TextSource() = default;
    virtual std::string_view Text() const = 0;
    // A copy of the part [offset, offset + length), cut to the text's current bounds; a source
    // whose text may change under another thread makes it while that cannot happen.
    virtual std::string CopyOf(std::size_t offset, std::size_t length) const;
};

enum class Kind {
    Nil,
    Logical,
    Integer,
    Float,
    String,
    Date,
    Array,
    Object,
    Symbol,
    CodeBlock,
    Pointer
};

class Value {
  public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T n) : data_(static_cast<std::int64_t>(n)) {}
    Value(double d) : data_(d) {}
    Value(const char* s) : data_(std::string(s ? s : "")) {}
    // Any other pointer would silently become a logical: use Value::Pointer or an object.
    template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>) Value(T*)
    = delete;
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(Date d) : data_(d) {}
    Value(Array a) : data_(std::make_shared<Array>(std::move(a))) {}
    Value(std::shared_ptr<Array> a) : data_(std::move(a)) {}
    template <class T>
    requires std::derived_from<T, Object> Value(std::shared_ptr<T> o)
        : data_(ObjectPtr(std::move(o))) {}
    Value(Symbol s) : data_(s) {}
    Value(CodeBlockPtr b) : data_(std::move(b)) {}
    // A string that is the part [offset, offset + length) of `source`'s text, kept as a
    // reference: it is copied out only when AsString is asked for it, and then kept.
    static Value Slice(std::shared_ptr<const TextSource> source, std::size_t offset,
                       std::size_t length) {
        auto state = std::make_shared<SliceState>();
        state->source = std::move(source);
        state->offset = offset;
        state->length = length;
        Value v;
        v.data_ = TextSlice{std::move(state)};
        return v;
    }
    static Value Pointer(void* p) {
        Value v;
        v.data_ = PointerBox{p};
        return v;
    }

    Kind kind() const {
        return std::holds_alternative<TextSlice>(data_) ? Kind::String
                                                        : static_cast<Kind>(data_.index());
    }
    bool IsNil() const { return kind() == Kind::Nil; }
    bool IsLogical() const { return kind() == Kind::Logical; }
    bool IsInteger() const { return kind() == Kind::Integer; }
    bool IsFloat() const { return kind() == Kind::Float; }
    bool IsNumber() const { return IsInteger() || IsFloat(); }
    bool IsString() const { return kind() == Kind::String; }
    bool IsDate() const { return kind() == Kind::Date; }
    bool IsArray() const { return kind() == Kind::Array; }
    bool IsObject() const { return kind() == Kind::Object; }
    bool IsSymbol() const { return kind() == Kind::Symbol; }
    bool IsCodeBlock() const { return kind() == Kind::CodeBlock; }
    bool IsPointer() const { return kind() == Kind::Pointer; }

    // Readers give the kind's neutral value (false, 0, "", empty date, empty array, null) when
    // the value is of another kind; numbers convert between integer and floating (a floating
    // number beyond the integer range gives the nearest limit, a NaN 0).
    bool AsBool() const;
    std::int64_t AsInt() const;
    double AsDouble() const;
    // A slice is copied out on the first call (safe from several threads at once).
    const std::string& AsString() const;
    // The text without copying a slice; valid while the value (and a slice's source) is.
    std::string_view AsStringView() const;
    Date AsDate() const;
    const Array& AsArray() const;
    // The array itself (shared, as arrays are references); a non-array value becomes an empty
    // array first.
    Array& MutableArray();
    ObjectPtr AsObject() const;
    template <class T>
    std::shared_ptr<T> As() const {
        return std::dynamic_pointer_cast<T>(AsObject());
    }
    Symbol AsSymbol() const;
    CodeBlockPtr AsCodeBlock() const;
    void* AsPointer() const;

    // Same kind and same content; arrays, objects and code blocks compare by identity.
    friend bool operator==(const Value& a, const Value& b);

  private:
    struct PointerBox {
        void* p = nullptr;
        friend bool operator==(PointerBox, PointerBox) = default;
    };
    // A slice's state, shared by the copies of its value; AsString copies the text out once,
    // whichever copy asks and from however many threads.
    struct SliceState {
        std::shared_ptr<const TextSource> source;
        std::size_t offset = 0;
        std::size_t length = 0;
        std::once_flag copying;
        std::atomic<bool> copied{false};
        std::string copy;
        std::string_view Text() const;
        const std::string& Copy();
    };
    struct TextSlice {
        std::shared_ptr<SliceState> state;
        friend bool operator==(const TextSlice& a, const TextSlice& b) {
            return a.state->Text() == b.state->Text();
        }
    };
    // The alternatives follow the order of Kind, the slice last.
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Date,
                 std::shared_ptr<Array>, ObjectPtr, Symbol, CodeBlockPtr, PointerBox, TextSlice>
        data_;
};

// Evaluates a code block; a value that is not a code block gives nil.
Value Eval(const Value& block, const Array& args = {});

// The base of every class of the system. Objects live in std::shared_ptr; finalisation is the
// destructor.
class Object : public std::enable_shared_from_this<Object> {
  public:
    Object() = default;
    Object(const Object&) = default;
    Object& operator=(const Object&) = default;
    virtual ~Object() = default;
    // The registered class name (upper-cased symbol); for a class derived without registration
    // the name of its nearest registered base; the null symbol when it derives from none.
    Symbol ClassName() const;
};

}  // namespace tessel

template <>
struct std::hash<tessel::Symbol> {
    std::size_t operator()(tessel::Symbol s) const noexcept { return s.Hash(); }
};
