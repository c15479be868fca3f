/*
 * Keeps one stack of open frames for each thread; a level of 0 or beyond the stack's depth gives
 * an empty record, and frames must close in reverse order of opening.
 */
#include "tessel/runtime/callstack.hpp"

#include <vector>

namespace tessel {

namespace {
thread_local std::vector<CallerInfo> frames;
}  // namespace

CallFrame::CallFrame(std::string_view name, int line) {
    frames.push_back(CallerInfo{std::string(name), line});
}

CallFrame::~CallFrame() {
    frames.pop_back();
}

CallerInfo CallerAt(std::size_t level) {
    if (level == 0 || level > frames.size()) return {};
    return frames[frames.size() - level];
}

}  // namespace tessel
