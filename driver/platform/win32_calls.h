// The Win32 functions behind the back-end's open, write and close, in one table that the unit
// tests replace: a test plays what an adapter's driver returns (ERROR_SEM_TIMEOUT from a write
// that ran out of its timeouts, a refused open) where Wine never would.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace qel::platform {

struct Win32Calls {
  HANDLE(WINAPI* create_file)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* write_file)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* close_handle)(HANDLE);
};

// Replaces the table (tests only; a test that replaces it while a port is open must put it back
// before the port is closed); nullptr goes back to the real functions.
void SetWin32Calls(const Win32Calls* calls);

}  // namespace qel::platform
#endif
