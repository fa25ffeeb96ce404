#include "driver/protocol/echo.h"

#include <cstring>

#include "driver/protocol/scan.h"

namespace qel {

bool EchoAnswersRequest(const char* before, std::size_t count, const char* request,
                        std::size_t request_length) {
  // CR, LF and NUL at the end are set aside.
  while (count > 0 &&
         (before[count - 1] == kCr || before[count - 1] == '\n' || before[count - 1] == '\0')) {
    --count;
  }
  if (count < request_length) return false;
  const char* echo = before + (count - request_length);
  // The name (up to '=') without regard to case, the rest as sent.
  std::size_t name_length = 0;
  while (name_length < request_length && request[name_length] != '=') ++name_length;
  for (std::size_t k = 0; k < name_length; ++k) {
    if (UpperAscii(echo[k]) != UpperAscii(request[k])) return false;
  }
  return std::memcmp(echo + name_length, request + name_length, request_length - name_length) == 0;
}

}  // namespace qel
