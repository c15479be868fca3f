/*
 * Exercises the model behind the windows and controls without a screen: grid expressions, windows
 * with accelerator keys, data servers, grid colours and columns, a combo box and the application's
 * exit code. The expression tests come first because colour conditions are built on them: a
 * condition compiles its text, evaluates it against a data server for a row, and the grid takes
 * its colours from the conditions that hold. Record, column and item numbers count from 1, while
 * combo box messages count from 0.
 */
#include <gtest/gtest.h>

#include "gui_test_support.hpp"
#include "tessel/platform/gui/grid.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel::platform {
namespace {

// Only the name Server is resolved, to the object passed in; any other name gives an empty value.
// Text that does not compile is reported as a failure and also gives an empty value, so the caller
// can go on.
Value Evaluate(std::string_view text, const ObjectPtr& server = nullptr) {
    const auto expression = GridExpression::Compile(text);
    EXPECT_TRUE(expression) << text;
    if (!expression) return Value();
    return expression->Evaluate(
        [&](Symbol name) { return name == Symbol("Server") ? Value(server) : Value(); });
}

TEST(GridExpressionTest, EvaluatesTheOperatorsWithTheirPrecedence) {
    struct Case {
        const char* text;
        Value expected;
    };
    // "=" compares strings only over the length of the right side, so 'abc'='ab' holds and
    // 'ab'='abc' does not, while "==" wants them equal. The remainder takes the sign of the left
    // side: -7%3 is -1. A true left side of .OR. decides alone, so 1/0 behind it does no harm.
    // Integer results that no longer fit in 64 bits turn into floating-point numbers, and a
    // division by zero or mismatched types gives an empty value.
    const Case cases[] = {
        {"1+2*3", 7},
        {"(1+2)*3", 9},
        {"7%3", 1},
        {"-7%3", -1},
        {"10/4", 2.5},
        {"8/4", 2},
        {"1.5*2", 3.0},
        {"2-3-4", -5},
        {"1+2*3==7", true},
        {"'abc'='ab'", true},
        {"'ab'='abc'", false},
        {"'abc'=='ab'", false},
        {"\"a\"+'b'", "ab"},
        {"3<>3", false},
        {"3#4", true},
        {"3!=3", false},
        {"4>=4 .and. 3<4 .AND. 5>4 .and. 4<=3", false},
        {".NOT. (2>3) .AND. 4>=4", true},
        {"!.F. .OR. 1/0", true},
        {".F. .OR. 2>1", true},
        {"5%0", Value()},
        {"1/0", Value()},
        {"'a'+1", Value()},
        {".T. .AND. 1", Value()},
        {"1=.T.", Value()},
        {"Unknown", Value()},
        {"9223372036854775807+1", 9223372036854775808.0},
        {"-9223372036854775807-1-1", -9223372036854775809.0},
        {"4611686018427387904*4", 18446744073709551616.0},
        {"7%-1", 0.0},
    };
    for (const Case& c : cases) EXPECT_EQ(Evaluate(c.text), c.expected) << c.text;
}

TEST(GridExpressionTest, SendsReachTheServerPerRecord) {
    auto server = std::make_shared<DataServer>(Array{Array{"a", 10}, Array{"b", 20}});
    EXPECT_EQ(Evaluate("Server:OrderInfo(3)", server), Value(1));
    // Arguments are expressions themselves: 1+1 selects field 2, which holds 10 in the first
    // record, and twice that is 20. After GoTo(2) the same kind of text sees the second record,
    // since sends are answered at evaluation time.
    EXPECT_EQ(Evaluate("Server:FieldGet(1+1)*2", server), Value(20));
    EXPECT_EQ(Evaluate("server:RecCount", server), Value(2));
    server->GoTo(2);
    EXPECT_EQ(Evaluate("Server:Orderinfo(3)%2=0", server), Value(true));
    EXPECT_EQ(Evaluate("Server:FieldGet(1) = 'b' .and. Server:FieldGet(2) > 15", server),
              Value(true));
    EXPECT_EQ(Evaluate("Server:OrderInfo(1)", server), Value());
}

TEST(GridExpressionTest, RejectsMalformedText) {
    for (const char* text : {"", "1+", "(1", "1)", "Server:", "Server:F(1", "'open", "1 2", "3 <",
                             ".AND. 1", "Server:F(1,)"}) {
        EXPECT_FALSE(GridExpression::Compile(text)) << text;
    }
}

TEST(GridExpressionTest, AConditionOnAMalformedExpressionNeverHolds) {
    auto server = std::make_shared<DataServer>(Array{Value(Array{1})});
    const ColorCondition broken("Server:OrderInfo(3", server, Value(), Value());
    EXPECT_FALSE(broken.IsValid());
    EXPECT_FALSE(broken.Holds());
    // This text compiles, but its result is the number 1 and not a logical value, so the condition
    // does not hold either.
    const ColorCondition not_logical("Server:OrderInfo(3)", server, Value(), Value());
    EXPECT_FALSE(not_logical.Holds());
}

TEST(GuiWindowTest, KeysBecomeAcceleratorCommandsOrKeyDowns) {
    Window window;
    window.KeyPress(27);
    window.Accelerator(
        std::make_shared<AcceleratorTable>(std::vector<Accelerator>{{27, 14465}, {112, 200}}));
    window.KeyPress(27);
    window.KeyPress(65);
    window.KeyPress(112);
    // The first 27 arrives as a key-down because no table is set yet. With the table, 27 and 112
    // become commands, and 65, which has no entry, stays a key-down.
    EXPECT_EQ(window.HandledEvents(), (std::vector<std::uint32_t>{msg::kKeyDown, msg::kCommand,
                                                                  msg::kKeyDown, msg::kCommand}));

    // The Escape entry arrives with the command in the low word and 1 in the high word.
    struct Recorder : Window {
        std::uint64_t wparam = 0;
        std::int64_t Dispatch(const Event& e) override {
            wparam = e.WParam();
            return Window::Dispatch(e);
        }
    } recorder;
    recorder.Accelerator(window.Accelerator());
    recorder.KeyPress(27);
    // The high word 1 counts 65536, and 65536 + 14465 = 80001.
    EXPECT_EQ(recorder.wparam, 80001u);
}

TEST(GuiWindowTest, CloseRequestsAndTheAcceleratorTableOfAModule) {
    struct Stubborn : Window {
        bool QueryClose() override { return false; }
    } stubborn;
    stubborn.Show();
    stubborn.UserClose();
    EXPECT_TRUE(stubborn.IsVisible());

    Window window;
    window.Show();
    window.UserClose();
    EXPECT_TRUE(window.IsClosed());
    // Closing is final: a later Show() does not make the window visible again.
    window.Show();
    EXPECT_FALSE(window.IsVisible());

    Module module;
    // Resource names ignore letter case, but each kind has its own names: "Info" is found as an
    // icon and not as a bitmap.
    module.AddAccelerators("Keys", {{27, 1}}).AddIcon("Info");
    EXPECT_EQ(AcceleratorTable(module, "KEYS").CommandOf(27), 1);
    EXPECT_TRUE(AcceleratorTable(module, "Other").Entries().empty());
    EXPECT_TRUE(Icon(module, "info").IsLoaded());
    EXPECT_FALSE(Bitmap(module, "Info").IsLoaded());
}

TEST(GuiWindowTest, DataServerEditsStayPendingUntilCommittedOrRolledBack) {
    auto server = std::make_shared<DataServer>(Array{Array{"a"}, Array{"b"}});
    DataWindow window(Value(), Value(), server);
    // A pending edit can be read back at once, yet Cancel() on the window returns the field to
    // "a". A data window stays open after that, whereas the dialog further down closes with result
    // 0.
    ASSERT_TRUE(server->FieldPut(1, "x"));
    EXPECT_EQ(server->FieldGet(1), Value("x"));
    EXPECT_TRUE(window.Cancel());
    EXPECT_EQ(server->FieldGet(1), Value("a"));
    EXPECT_FALSE(window.IsClosed());

    server->FieldPut(2, "new field");
    server->Skip();  // moving commits
    server->GoTop();
    EXPECT_EQ(server->FieldGet(2), Value("new field"));
    // There are only two records, so going to the third fails and leaves the server at the end,
    // where no field can be written and the position is 0.
    EXPECT_FALSE(server->GoTo(3));
    EXPECT_TRUE(server->EoF());
    EXPECT_FALSE(server->FieldPut(1, "y"));
    EXPECT_EQ(server->OrderInfo(DataServer::kOrderPosition), Value(0));

    DataDialog dialog(Value(), Value(), server);
    dialog.Show();
    dialog.Cancel();
    EXPECT_TRUE(dialog.IsClosed());
    EXPECT_EQ(dialog.Result(), 0);
}

TEST(GuiGridTest, TheFirstConditionWithAColourThatHoldsWins) {
    auto server = std::make_shared<DataServer>(Array{Array{1}, Array{2}, Array{3}, Array{4}});
    BrowseGrid grid;
    grid.Server(server);
    auto even = std::make_shared<Brush>(Color::Predefined(2));
    auto third = std::make_shared<Brush>(Color::Predefined(4));
    auto red_text = Color::Predefined(4);
    // The order of adding decides, separately for text and background. Row 3 meets the first
    // condition, which has only a text colour, so its background comes from the second. Row 4
    // meets the second and the third, and the second wins. Row 2 meets only the third.
    grid.ColorCondition().Add(
        std::make_shared<ColorCondition>("Server:FieldGet(1)=3", server, red_text, Value()));
    grid.ColorCondition().Add(
        std::make_shared<ColorCondition>("Server:FieldGet(1)>2", server, Value(), third));
    grid.ColorCondition().Add(
        std::make_shared<ColorCondition>("Server:OrderInfo(3)%2=0", server, Value(), even));
    EXPECT_EQ(grid.RowBackground(1), nullptr);
    EXPECT_EQ(grid.RowBackground(2), even);
    EXPECT_EQ(grid.RowBackground(3), third);  // the first holds but has no background
    EXPECT_EQ(grid.RowBackground(4), third);
    EXPECT_EQ(grid.RowForeground(3), red_text);
    EXPECT_EQ(grid.RowForeground(4), nullptr);
    // Asking for the colours of other rows must not move the server's current record.
    EXPECT_EQ(server->RecNo(), 1);
}

TEST(GuiGridTest, ColumnsMoveLikeDraggedColumns) {
    BrowseGrid grid;
    for (const char* caption : {"A", "B", "C", "D"})
        grid.AddColumn(std::make_shared<BrowseColumn>(1, caption));
    auto order = [&] {
        std::string captions;
        for (std::int64_t n = 1; n <= grid.ColumnCount(); ++n)
            captions += grid.Column(n)->Caption();
        return captions;
    };
    // The target is the position after the column has been taken out: A leaves BCD and goes in as
    // third, giving BCAD. Positions outside 1 to 4 are refused and the order stays.
    EXPECT_TRUE(grid.MoveColumn(1, 3));
    EXPECT_EQ(order(), "BCAD");
    EXPECT_TRUE(grid.MoveColumn(4, 1));
    EXPECT_EQ(order(), "DBCA");
    EXPECT_FALSE(grid.MoveColumn(0, 2));
    EXPECT_FALSE(grid.MoveColumn(2, 5));
    EXPECT_EQ(order(), "DBCA");
}

TEST(GuiComboBoxTest, SelectionMessagesTakeZeroBasedIndexes) {
    struct Case {
        std::uint64_t index;
        std::int64_t result;
        std::int64_t selection;  // 1-based afterwards; the box starts on item 2
    };
    // An index of -1 clears the selection and also returns -1, the same result as for an index out
    // of range, which leaves item 2 selected. The largest signed value checks that the step from
    // 0-based to 1-based does not overflow into a valid item.
    const Case cases[] = {
        {0, 0, 1},
        {2, 2, 3},
        {3, -1, 2},
        {static_cast<std::uint64_t>(-1), -1, 0},
        {static_cast<std::uint64_t>(-2), -1, 2},
        {0x7FFFFFFFFFFFFFFFu, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ComboBox box;
        for (const char* item : {"a", "b", "c"}) box.AddItem(item);
        box.CurrentItemNo(2);
        EXPECT_EQ(box.SendMessage(msg::kCbSetCurSel, c.index), c.result);
        EXPECT_EQ(box.CurrentItemNo(), c.selection);
        EXPECT_EQ(box.SendMessage(msg::kCbGetCurSel), c.selection - 1);
    }
}

TEST(GuiAppTest, TheApplicationResultIsTheExitCode) {
    struct Program : App {
        int Start() override { return 3; }
    } program;
    EXPECT_EQ(RunApp(program), 3);
}

}  // namespace
}  // namespace tessel::platform
