// What the DLL needs of Windows beyond Windows XP SP3, looked up when it runs.
//
// The 32-bit DLL loads on Windows XP SP3 and later (the 64-bit one on XP x64 and Server 2003
// SP2 and later): every function it imports exists there, and tests/module/check_pe.sh holds
// every build to that against tests/module/winxp_exports.txt. A function of a newer Windows is
// looked up at run time with a fallback for the older ones.
//
// The thread library (winpthreads, linked in statically for std::mutex and
// std::condition_variable) imports GetTickCount64, which Windows has only from Vista on, for its
// timed waits. This file defines that import's pointer itself, so the linker takes it from here
// and never from KERNEL32.dll's import library: it leads to the real GetTickCount64 where
// Windows has one, and to a count made from GetTickCount elsewhere.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "driver/platform/tick_count.h"

namespace {

using TickCount64Fn = ULONGLONG(WINAPI*)();

std::atomic<uint64_t> g_last_ticks{0};

ULONGLONG WINAPI TicksFromGetTickCount() {
  return qel::platform::ExtendTickCount(g_last_ticks, GetTickCount());
}

// Looked up on the first call (no function-local static: the lock behind one would wait
// through the thread library, which calls here).
std::atomic<TickCount64Fn> g_tick_count64{nullptr};

ULONGLONG WINAPI TickCount64() {
  TickCount64Fn fn = g_tick_count64.load(std::memory_order_acquire);
  if (fn == nullptr) {
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "GetTickCount64") : nullptr;
    fn = found != nullptr ? reinterpret_cast<TickCount64Fn>(reinterpret_cast<void*>(found))
                          : TicksFromGetTickCount;
    g_tick_count64.store(fn, std::memory_order_release);
  }
  return fn();
}

}  // namespace

namespace qel::platform {
uint64_t TickCount64Ms() {
  return TickCount64();
}
}  // namespace qel::platform

// The import pointer that the thread library calls through, by its linker name.
#if defined(_WIN64)
#define QEL_IMPORT_NAME(name, stack) "__imp_" #name
#else
#define QEL_IMPORT_NAME(name, stack) "__imp__" #name "@" #stack
#endif
extern "C" {
extern TickCount64Fn const qel_import_GetTickCount64 __asm__(QEL_IMPORT_NAME(GetTickCount64, 0));
__attribute__((used)) TickCount64Fn const qel_import_GetTickCount64 = TickCount64;
}
