#pragma once
// The program's browse grid with its colour scheme.

#include "tessel/platform/gui/grid.hpp"

namespace tessel {

class MyBBrowser : public platform::BrowseGrid {
  public:
    using BrowseGrid::BrowseGrid;
    // The program's colour scheme: with the mode "1" every second row on the shared
    // background; light blue rows, light grey grid lines, a blue caption area, columns fixed
    // in place; with `auto_width` the columns share the grid's width. Returns the grid.
    ObjectPtr Setup(const Value& mode, const Value& auto_width);

  private:
    static const bool kRegistered;
};

}  // namespace tessel
