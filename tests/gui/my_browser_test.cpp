/*
 * Runs the grid's Setup against a five-row in-memory server and checks the shading condition, the
 * fixed colours, the locked column order and the automatic width. The base fixture installs the
 * shared brush, and shaded rows must hand back that same object. One case repeats the calls by
 * name through the runtime and expects the same results.
 */
#include "tessel/gui/my_browser.hpp"

#include <gtest/gtest.h>

#include "gui_test_support.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

class MyBBrowserTest : public testing::GuiTest {
  protected:
    // The grid is a member, so it exists before the base SetUp installs the shared brush. The
    // brush in the row condition is therefore picked up after construction.
    void SetUp() override {
        GuiTest::SetUp();
        Array rows;
        for (int i = 1; i <= 5; ++i) rows.push_back(Array{i});
        server_ = std::make_shared<platform::DataServer>(std::move(rows));
        grid_->Server(server_);
        grid_->AddColumn(std::make_shared<platform::BrowseColumn>(1, "No"));
        // Both columns are built on number 1, so after a move only the caption tells them apart.
        grid_->AddColumn(std::make_shared<platform::BrowseColumn>(1, "Again"));
    }
    std::shared_ptr<platform::DataServer> server_;
    std::shared_ptr<MyBBrowser> grid_ = std::make_shared<MyBBrowser>();
};

void ExpectColor(const platform::ColorPtr& color, int red, int green, int blue) {
    ASSERT_TRUE(color);
    EXPECT_EQ(*color,
              platform::Color(static_cast<std::uint8_t>(red), static_cast<std::uint8_t>(green),
                              static_cast<std::uint8_t>(blue)));
}

TEST_F(MyBBrowserTest, ModeOneShadesEverySecondRow) {
    EXPECT_EQ(grid_->Setup("1", false), grid_);

    ASSERT_EQ(grid_->ColorCondition().Count(), 1);
    const auto condition = grid_->ColorCondition().Get(1);
    EXPECT_EQ(condition->Expression(), "Server:Orderinfo(3)%2=0");
    EXPECT_EQ(condition->Server(), server_);
    EXPECT_FALSE(condition->Foreground());
    EXPECT_EQ(condition->Background(), brush_);

    // Parks the server on row 3, so the last check shows that asking for row colours leaves the
    // record position alone.
    server_->GoTo(3);
    for (std::int64_t row = 1; row <= 5; ++row) {
        SCOPED_TRACE(row);
        const auto background = grid_->RowBackground(row);
        if (row % 2 == 0) {
            EXPECT_EQ(background, brush_);
        } else {
            ASSERT_TRUE(background);
            ExpectColor(background->Colour(), 240, 250, 255);
        }
    }
    EXPECT_EQ(server_->RecNo(), 3);
}

TEST_F(MyBBrowserTest, SetupSetsTheColoursAndFixesTheColumns) {
    // This move succeeds and puts "Again" first. Setup then locks the order, so the same move
    // fails later and "Again" stays in column 1.
    ASSERT_TRUE(grid_->MoveColumn(1, 2));
    grid_->Setup("0", true);

    ASSERT_TRUE(grid_->Background());
    ExpectColor(grid_->Background()->Colour(), 240, 250, 255);
    ExpectColor(grid_->Grid().Foreground(), 220, 220, 220);
    ASSERT_TRUE(grid_->CaptionView().Background());
    ExpectColor(grid_->CaptionView().Background()->Colour(), 200, 220, 240);
    EXPECT_FALSE(grid_->ColumnMoveEnabled());
    EXPECT_FALSE(grid_->MoveColumn(1, 2));
    EXPECT_EQ(grid_->Column(1)->Caption(), "Again");
    EXPECT_EQ(grid_->AutoWidthColumn(), 65535);
}

TEST_F(MyBBrowserTest, OnlyTheTextOneAddsTheConditionAndOnlyTrueSetsTheAutoWidth) {
    struct Case {
        Value mode;
        Value auto_width;
        std::int64_t conditions;
        std::int64_t auto_width_column;
    };
    // A text beginning with "1" is enough, as "10" shows, while the number 1 adds no condition.
    // For the width, "yes" and the number 1 do not count as true and leave the preset 7.
    const Case cases[] = {
        {"1", true, 1, 65535}, {"10", Value(), 1, 7}, {"0", false, 0, 7},
        {"", true, 0, 65535},  {1, "yes", 0, 7},      {Value(), 1, 0, 7},
    };
    for (const Case& c : cases) {
        auto grid = std::make_shared<MyBBrowser>();
        grid->AutoWidthColumn(7);
        grid->Setup(c.mode, c.auto_width);
        EXPECT_EQ(grid->ColorCondition().Count(), c.conditions);
        EXPECT_EQ(grid->AutoWidthColumn(), c.auto_width_column);
        ASSERT_TRUE(grid->Background());  // the colours are set whatever the mode
    }
}

TEST_F(MyBBrowserTest, LateBoundSetupReturnsTheGrid) {
    const ObjectPtr grid = CreateInstance(Symbol("MyBBrowser"));
    IVarPut(grid, Symbol("Server"), server_);
    EXPECT_EQ(Send(grid, Symbol("Setup"), {"1", true}).AsObject(), grid);
    EXPECT_EQ(Send(IVarGet(grid, Symbol("ColorCondition")).AsObject(), Symbol("Count")), Value(1));
    EXPECT_EQ(Send(grid, Symbol("RowBackground"), {4}).AsObject(), brush_);
}

}  // namespace
}  // namespace tessel
