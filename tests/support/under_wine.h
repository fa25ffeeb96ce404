// Whether a Windows test program runs under Wine (whose ntdll exports wine_get_version) or on a
// real Windows. Where the two differ (a second open of an open COM port succeeds under Wine, and
// CancelIoEx does not end another thread's waiting read there), a test expects what Windows does
// and reports the check as skipped under Wine.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace qel::test {

inline bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace qel::test
#endif
