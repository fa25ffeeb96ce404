// The command table and its handlers' common form.
#pragma once

#include <cstdint>

#include "driver/abi/records.h"

namespace qel {

using Handler = Result (*)(DriverRequest* request);

inline constexpr int kCommandSlots = 16;

// Slot n holds the handler of command code n; empty slots hold nullptr.
extern const Handler (&CommandTable)[kCommandSlots];

// Command 4: answers 1 at once.
Result RefuseAtOnce(DriverRequest* request);

}  // namespace qel
