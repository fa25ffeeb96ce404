// Which port names Windows opens only through the device path.
#pragma once

namespace qel::platform {

// True for "COM10" and above, in any letter case ("com12"), with nothing but decimal digits
// after "COM": those open only as "\\.\COM10". The digits count by their value, so "COM010"
// is 10 and above too. "COM1" to "COM9", "COM" alone, names with other characters after "COM"
// and every other name open as they are given.
inline bool IsHighComPort(const char* name) {
  if ((name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'm') return false;
  const char* p = name + 3;
  if (*p == '\0') return false;
  unsigned value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (value < 1000) value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  return value >= 10;
}

}  // namespace qel::platform
