// Gate values as qelhost takes them from the command line and gives them to the driver.
#pragma once

#include <cstdint>
#include <string>

#include "tools/qelhost/line.h"

namespace qelhost {

// The type of a gate: --type when given, else by the name's first character ($ float, @ word).
int32_t TypeFor(const std::string& gate, const std::string& forced);
// A value as text for a gate of this type. False when it is none.
bool ParseValue(int32_t type, const std::string& text, ValueArea* out);
// What a value area holds, as a number.
double ValueOf(int32_t type, const ValueArea& v);

}  // namespace qelhost
