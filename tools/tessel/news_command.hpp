#pragma once
// `tessel news`: lists groups, reads, walks and posts articles over CNntp.

#include "options.hpp"

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace tessel::tool {

// What the command line parser keeps for `news` until the line is parsed.
struct NewsArguments {
    CLI::App* command = nullptr;
    std::string server;
    std::vector<std::pair<CLI::App*, NewsCommand>> subcommands;
};

void AddNewsCommand(CLI::App& app, NewsOptions& options, NewsArguments& arguments);
// True when `news` was given; then the options are complete.
bool FinishNewsOptions(NewsOptions& options, const NewsArguments& arguments,
                       const GlobalOptions& global);

int RunNews(const NewsOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tessel::tool
