#pragma once
// Value-to-text conversions that follow the program-wide settings.

#include <string>

#include "tessel/runtime/value.hpp"

namespace tessel {

// The text of a value as the run-time shows it: numbers and dates in the program-wide formats,
// logicals ".T."/".F.", nil "NIL", an object its class name, an array "{...}".
std::string ValueToText(const Value& v);

}  // namespace tessel
