#pragma once
// The call-stack query: code that wants to be named in error reports opens a frame; the query
// gives the name and source line of the caller at a level above the asker.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

// A named frame for the lifetime of the object (per thread).
class CallFrame {
  public:
    CallFrame(std::string_view name, int line);
    ~CallFrame();
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;
};

struct CallerInfo {
    std::string name;  // empty: no caller at that level
    int line = 0;
};

// The frame at `level` counted from the innermost (level 1 is the innermost open frame).
CallerInfo CallerAt(std::size_t level);

}  // namespace tessel
