// A program outside the project that links the installed library.
#include <tessel/runtime/registry.hpp>
#include <tessel/runtime/text.hpp>

#include <cstdio>

int main() {
    const bool found = tessel::text::At("b", "abc") == 2;
    std::puts(found ? "tessel package found and linked" : "tessel package misbehaves");
    return found ? 0 : 1;
}
