// The six line commands: start a line, flush its input, close, reopen and reconfigure its port.
// Each takes the DriverRequest and returns 0 or 2; a request without the work area or argument
// record it needs answers 2.
#pragma once

#include <cstdint>

#include "driver/abi/records.h"

namespace qel {

Result LineStart(DriverRequest* request);   // 1
Result LineFlush(DriverRequest* request);   // 2
Result LineStop(DriverRequest* request);    // 11
Result PortClose(DriverRequest* request);   // 12
Result PortOpen(DriverRequest* request);    // 13
Result PortUpdate(DriverRequest* request);  // 15

// The start-up line: when the driver was built.
extern const char kBuildLine[];

}  // namespace qel
