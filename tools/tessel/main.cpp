/*
 * Hands the parsed command to the runner; when parsing yields none, the process ends with the
 * parser's exit code.
 */
#include "commands.hpp"
#include "options.hpp"

#include "tessel/runtime/startup.hpp"

#include <iostream>

int main(int argc, char** argv) {
    tessel::Startup();
    const auto parsed = tessel::tool::ParseCommandLine(argc, argv, std::cout, std::cerr);
    if (!parsed.command) return parsed.exit_code;
    return tessel::tool::RunCommand(*parsed.command, std::cout, std::cerr);
}
