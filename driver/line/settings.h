// The line settings file "QELPRV<nn>.INT" and its keys: MSG_TRAILER_TIMEOUT (the process-wide
// trailer timeout) and MSG_CONFIRM_VALUES (the line's own state, driver/line/line_state.h).
#pragma once

#include <cstdint>

#include "driver/abi/records.h"

namespace qel {

// Sets TrailerTimeout to 10 and the line's own state to its defaults, then applies the settings
// file of the request's line from the current directory. It has no result: the start-up goes on
// whatever happened. Only a regular file is read, and at most 64 KiB of it; at most 20 illegal
// lines are logged one by one.
void ReadLineSettings(const DriverRequest* request);

// Matches one line against "KEY = %i": the key in capitals from the first column, '=' with any
// blanks around it, an integer as %i reads it. True and *value when an integer in the 32-bit
// signed range is read.
bool MatchKeyLine(const char* line, const char* key, int32_t* value);
bool MatchTrailerTimeoutLine(const char* line, int32_t* value);  // KEY = MSG_TRAILER_TIMEOUT

}  // namespace qel
