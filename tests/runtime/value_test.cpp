#include "tessel/runtime/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

TEST(Value, ReadersConvertNumbersAndGiveNeutralValuesForOtherKinds) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Fractions are cut towards zero, and numbers out of range stop at the nearest limit. 2 to the
    // power of 63 is one more than kMax and so becomes kMax, while its negative is exactly kMin.
    // Not-a-number gives 0.
    const std::pair<double, std::int64_t> floats[] = {
        {2.9, 2},        {-2.9, -2},       {1e300, kMax},     {-1e300, kMin},    {0x1p63, kMax},
        {-0x1p63, kMin}, {HUGE_VAL, kMax}, {-HUGE_VAL, kMin}, {std::nan(""), 0},
    };
    for (const auto& [number, integer] : floats)
        EXPECT_EQ(Value(number).AsInt(), integer) << number;
    EXPECT_DOUBLE_EQ(Value(7).AsDouble(), 7.0);

    const Value text("12");
    EXPECT_EQ(text.AsInt(), 0);
    EXPECT_FALSE(text.AsBool());
    EXPECT_TRUE(text.AsDate().IsEmpty());
    EXPECT_TRUE(text.AsArray().empty());
    EXPECT_FALSE(text.AsObject());
    EXPECT_TRUE(text.AsSymbol().IsNull());
    EXPECT_EQ(Value(12).AsString(), "");
    // Equal only within one kind.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_EQ(Value("a"), Value(std::string("a")));
}

TEST(Value, ArraysAreSharedReferences) {
    Value list(Array{1, 2});
    Value same = list;
    // The copy refers to the same array, so the third element appears in the original as well.
    same.MutableArray().push_back(3);
    EXPECT_EQ(list.AsArray().size(), 3u);
    EXPECT_EQ(list, same);
    EXPECT_NE(list, Value(Array{1, 2, 3}));  // compared by identity, not content

    Value number(5);
    // A value that is not an array turns into a new empty one first. The 5 is dropped, so the size
    // is 1 and not 2.
    number.MutableArray().push_back("x");
    EXPECT_TRUE(number.IsArray());
    EXPECT_EQ(number.AsArray().size(), 1u);
}

// A text that a test can change under the slices that read it.
struct ChangingText : TextSource {
    std::string text;
    std::string_view Text() const override { return text; }
};

TEST(Value, SliceIsAStringReadInItsSourceUntilCopiedOut) {
    auto source = std::make_shared<ChangingText>();
    source->text = "header|attachment|trailer";
    const Value slice = Value::Slice(source, 7, 10);
    EXPECT_TRUE(slice.IsString());
    EXPECT_EQ(slice.kind(), Kind::String);
    EXPECT_EQ(slice.AsStringView().data(), source->text.data() + 7);
    EXPECT_EQ(slice, Value("attachment"));
    EXPECT_NE(slice, Value("attachmenT"));
    EXPECT_NE(slice, Value(10));

    // The slice is read within the source's current bounds.
    source->text = "header|ATTACH";
    EXPECT_EQ(slice.AsStringView(), "ATTACH");
    source->text = "short";
    EXPECT_EQ(slice.AsStringView(), "");
    EXPECT_EQ(Value::Slice(nullptr, 0, 3).AsString(), "");

    // Copies share one text: once AsString has copied it out, the source no longer matters to
    // any of them.
    source->text = "header|attachment|trailer";
    const Value copy = slice;
    EXPECT_EQ(copy.AsString(), "attachment");
    source->text = "header|ATTACH";
    EXPECT_EQ(copy.AsStringView(), "attachment");
    EXPECT_EQ(slice.AsStringView(), "attachment");
    EXPECT_EQ(&slice.AsString(), &copy.AsString());
}

// Reading is const: one slice and its copies read in several threads at once, some copying the
// text out while others read it in place, all see the same text.
TEST(Value, SliceReadFromSeveralThreadsAtOnce) {
    auto source = std::make_shared<ChangingText>();
    source->text = "header|" + std::string(1 << 16, 'a') + "|trailer";
    const Value slice = Value::Slice(source, 7, 1 << 16);
    std::vector<std::string> seen(8);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        readers.emplace_back([&, i, copy = slice] {
            switch (i % 3) {
                case 0:
                    seen[i] = slice.AsString();
                    break;
                case 1:
                    seen[i] = slice.AsStringView();
                    break;
                default:
                    seen[i] = copy.AsString();
                    break;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    for (const std::string& text : seen) EXPECT_EQ(text, std::string(1 << 16, 'a'));
}

TEST(Symbol, InternedWithoutRegardToCase) {
    EXPECT_EQ(Symbol("sendMail"), Symbol("SENDMAIL"));
    EXPECT_EQ(Symbol("sendMail").Name(), "SENDMAIL");
    EXPECT_NE(Symbol("send"), Symbol("sendmail"));
    EXPECT_TRUE(Symbol().IsNull());
    // A symbol with an empty name differs from the null symbol, although the null symbol's name is
    // also empty.
    EXPECT_FALSE(String2Symbol("").IsNull());
    EXPECT_EQ(Symbol().Name(), "");
}

TEST(Date, CalendarFieldsWeekdaysAndImpossibleDates) {
    struct Case {
        int year, month, day;
        int weekday;  // 1 Sunday ... 7 Saturday; 0 for an impossible date
    };
    // 2000 is a leap year because it divides by 400, but 1900 is not, so 29 February is valid only
    // in the former. Months 0 and 13 and day 0 are refused, not carried over into a neighbouring
    // month.
    const Case cases[] = {
        {2024, 3, 7, 5},  {2000, 2, 29, 3}, {1970, 1, 1, 5},  {1900, 1, 1, 2},
        {2024, 2, 29, 5}, {1900, 2, 29, 0}, {2023, 2, 29, 0}, {2024, 4, 31, 0},
        {2024, 13, 1, 0}, {2024, 0, 1, 0},  {2024, 1, 0, 0},
    };
    for (const Case& c : cases) {
        const Date date = Date::FromYMD(c.year, c.month, c.day);
        EXPECT_EQ(date.DayOfWeek(), c.weekday) << c.year << "-" << c.month << "-" << c.day;
        if (c.weekday == 0) {
            EXPECT_TRUE(date.IsEmpty());
            continue;
        }
        EXPECT_EQ(date.Year(), c.year);
        EXPECT_EQ(date.Month(), c.month);
        EXPECT_EQ(date.Day(), c.day);
    }
    EXPECT_EQ(Date().Year(), 0);
    // An empty date has no day to count from, so adding to it leaves it empty.
    EXPECT_TRUE((Date() + 5).IsEmpty());
}

TEST(Date, ConsecutiveDayNumbersWalkTheCalendar) {
    Date date = Date::FromYMD(1899, 12, 31);
    // 80,000 days lead from the end of 1899 into January 2119, across the years 1900 and 2100
    // without a leap day and 2000 with one.
    for (int step = 0; step < 80'000; ++step) {
        const Date next = date + 1;
        ASSERT_EQ(next - date, 1);
        const bool same_month = next.Month() == date.Month() && next.Year() == date.Year();
        if (same_month) {
            ASSERT_EQ(next.Day(), date.Day() + 1) << date.DayNumber();
        } else {
            ASSERT_EQ(next.Day(), 1) << date.DayNumber();
            // The remainder turns December into January: 12 % 12 + 1 is 1, while 4 % 12 + 1 is 5.
            // The weekday below wraps from 7 to 1 in the same way.
            ASSERT_EQ(next.Month(), date.Month() % 12 + 1);
            ASSERT_EQ(next.Year(), date.Year() + (date.Month() == 12 ? 1 : 0));
        }
        ASSERT_EQ(Date::FromYMD(next.Year(), next.Month(), next.Day()), next);
        ASSERT_EQ(next.DayOfWeek(), date.DayOfWeek() % 7 + 1);
        date = next;
    }
}

class Shape : public Object {
  public:
    int sides = 0;
    std::string Describe() const { return "shape"; }
};
class Square : public Shape {
  public:
    Square() { sides = 4; }
};
// The base is registered before the class that names it, and the && keeps that order and skips the
// second step if the first fails. "Area" is given to both so that an override can be seen, and
// "Label" has a reader but no writer.
const bool kShapesRegistered =
    ClassDef<Shape>("TestShape")
        .Field("Sides", &Shape::sides)
        .Property("Label", [](const Shape&) { return Value("read only"); })
        .Method("Describe", [](Shape& s, Array&) { return Value(s.Describe()); })
        .Method("Area", [](Shape&, Array&) { return Value(0); })
        .Register() &&
    ClassDef<Square>("TestSquare", "TestShape")
        .Method("Area", [](Square&, Array& args) { return Value(Arg(args, 1).AsInt() * 2); })
        .Register();

TEST(ClassRegistry, MembersAreFoundAlongTheBaseChain) {
    ASSERT_TRUE(kShapesRegistered);
    const ObjectPtr square = CreateInstance("testsquare");
    ASSERT_TRUE(std::dynamic_pointer_cast<Square>(square));
    EXPECT_EQ(square->ClassName(), Symbol("TESTSQUARE"));
    // The search starts at the object's own class and goes on to its base, so Square's "Area"
    // hides the one from Shape, and 3 gives 6 instead of 0.
    EXPECT_EQ(Send(square, "describe"), Value("shape"));  // inherited
    EXPECT_EQ(Send(square, "Area", {3}), Value(6));       // overridden
    EXPECT_EQ(Send(CreateInstance("TestShape"), "Area", {3}), Value(0));
    EXPECT_TRUE(IsInstanceOf(square, "TestShape"));
    EXPECT_TRUE(IsInstanceOf(square, "TestSquare"));
    EXPECT_FALSE(IsInstanceOf(CreateInstance("TestShape"), "TestSquare"));
    EXPECT_FALSE(IsInstanceOf(nullptr, "TestShape"));
    EXPECT_TRUE(IsMethod(square, "Describe"));
    // A field can be sent to like a method, but it does not count as one.
    EXPECT_FALSE(IsMethod(square, "Sides"));

    // A property answers a send of its name; a wrong kind leaves it unchanged.
    EXPECT_EQ(IVarGet(square, "sides"), Value(4));
    // Sending a field's name with an argument stores it and answers with the new value.
    EXPECT_EQ(Send(square, "Sides", {6}), Value(6));
    EXPECT_EQ(IVarPut(square, "Sides", "eight"), Value(6));
    // Sending to a read-only property ignores the argument. IVarPut on the same property is a
    // failure, as the next test shows.
    EXPECT_EQ(Send(square, "Label", {"new"}), Value("read only"));
}

TEST(ClassRegistry, MissingTargetsGoToTheFailureHandler) {
    ASSERT_TRUE(kShapesRegistered);
    std::vector<std::string> failures;
    // The handler is program-wide and captures a local list, so the previous one must be restored
    // before the list is destroyed.
    const LateBoundFailureHandler previous =
        SetLateBoundFailureHandler([&](const LateBoundFailure& failure) {
            failures.push_back(failure.operation + " " + failure.target.Name());
            return Value("answer");
        });
    const ObjectPtr shape = CreateInstance("TestShape");
    EXPECT_EQ(IVarPut(shape, "Label", "x"), Value("answer"));  // read-only
    EXPECT_EQ(IVarGet(shape, "Colour"), Value("answer"));
    EXPECT_EQ(Send(shape, "Rotate"), Value("answer"));
    // The handler's text answer cannot stand for an object, so the caller gets null, though the
    // failure is still reported.
    EXPECT_FALSE(CreateInstance("NoSuchShape"));
    SetLateBoundFailureHandler(previous);
    // Targets are symbols and so appear in upper case, in the order of the calls.
    EXPECT_EQ(failures, (std::vector<std::string>{"IVarPut LABEL", "IVarGet COLOUR", "Send ROTATE",
                                                  "CreateInstance NOSUCHSHAPE"}));
}

}  // namespace
}  // namespace tessel
