// The Win32 back-end against what adapters' drivers return, which Wine never does: the Win32
// functions behind open, write and close are replaced by a script (platform/win32_calls.h), the
// handle underneath is a real one (the null device, or a file opened for writing only, whose
// reads fail). Wire-level results in, everything observable out: the operation's result, the
// count, the serial library's result and the log line with the Windows error code.
#if defined(_WIN32)
#include "driver/platform/win32_calls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/serial/serial.h"
#include "tests/support/log_capture.h"

namespace qel::platform {
namespace {

// What the scripted functions do.
struct Script {
  DWORD open_error = 0;          // not 0: the open fails with this code
  bool write_only_file = false;  // the handle is a file opened for writing only
  BOOL write_ok = TRUE;
  DWORD write_count = 0;  // what WriteFile reports written
  DWORD write_error = 0;
  DWORD close_error = 0;  // not 0: CloseHandle fails with this code (the handle stays open)
  HANDLE opened = nullptr;
};
Script g_script;
std::string g_file;

HANDLE WINAPI FakeCreateFile(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  if (g_script.open_error != 0) {
    SetLastError(g_script.open_error);
    return INVALID_HANDLE_VALUE;
  }
  g_script.opened =
      g_script.write_only_file
          ? CreateFileA(g_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)
          : CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  return g_script.opened;
}

BOOL WINAPI FakeWriteFile(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
  *written = g_script.write_count;
  if (!g_script.write_ok) SetLastError(g_script.write_error);
  return g_script.write_ok;
}

BOOL WINAPI FakeCloseHandle(HANDLE h) {
  if (g_script.close_error != 0) {
    SetLastError(g_script.close_error);
    return FALSE;
  }
  return CloseHandle(h);
}

constexpr Win32Calls kScripted{
    .create_file = FakeCreateFile, .write_file = FakeWriteFile, .close_handle = FakeCloseHandle};

class Win32BackEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOverride(nullptr);
    g_script = Script{};
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    g_file = std::string(dir) + "qel_win32_backend_test.bin";
    SetWin32Calls(&kScripted);
    test::ClearLog();
  }
  void TearDown() override {
    SetWin32Calls(nullptr);
    DeleteFileA(g_file.c_str());
  }
  static std::vector<std::string> Log() { return test::LoggedTexts(); }
};

using Texts = std::vector<std::string>;

TEST_F(Win32BackEndTest, WriteResultsOfAdapters) {
  struct Case {
    const char* what;
    BOOL ok;
    DWORD count;
    DWORD error;
    bool result;  // of the platform write
    uint32_t written;
    SerResult ser;
    Texts log;
  };
  const Case cases[] = {
      {"all taken", TRUE, 10, 0, true, 10, kSerOk, {}},
      {"write timeouts ran out (a short count)", TRUE, 4, 0, true, 4, kSerShortWrite, {}},
      {"ERROR_SEM_TIMEOUT: a short write",
       FALSE,
       3,
       ERROR_SEM_TIMEOUT,
       true,
       3,
       kSerShortWrite,
       {"QELPRV: WriteFile on COM7 timed out, Windows error 121"}},
      {"ERROR_TIMEOUT with nothing taken: a short write",
       FALSE,
       0,
       ERROR_TIMEOUT,
       true,
       0,
       kSerShortWrite,
       {"QELPRV: WriteFile on COM7 timed out, Windows error 1460"}},
      {"ERROR_BAD_COMMAND (adapter pulled out)",
       FALSE,
       0,
       ERROR_BAD_COMMAND,
       false,
       0,
       kSerIoFailed,
       {"QELPRV: WriteFile on COM7 failed, Windows error 22"}},
      {"ERROR_GEN_FAILURE",
       FALSE,
       0,
       ERROR_GEN_FAILURE,
       false,
       0,
       kSerIoFailed,
       {"QELPRV: WriteFile on COM7 failed, Windows error 31"}},
      {"ERROR_ACCESS_DENIED",
       FALSE,
       0,
       ERROR_ACCESS_DENIED,
       false,
       0,
       kSerIoFailed,
       {"QELPRV: WriteFile on COM7 failed, Windows error 5"}},
      {"ERROR_OPERATION_ABORTED (cancelled by a close)",
       FALSE,
       2,
       ERROR_OPERATION_ABORTED,
       false,
       0,
       kSerIoFailed,
       {"QELPRV: WriteFile on COM7 failed, Windows error 995"}},
      {"ERROR_DEVICE_REMOVED",
       FALSE,
       0,
       ERROR_DEVICE_REMOVED,
       false,
       0,
       kSerIoFailed,
       {"QELPRV: WriteFile on COM7 failed, Windows error 1617"}},
  };
  const Ops& ops = Native();
  const Handle h = ops.open("COM7");
  ASSERT_NE(h, kInvalidHandle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_script.write_ok = c.ok;
    g_script.write_count = c.count;
    g_script.write_error = c.error;
    test::ClearLog();
    uint32_t written = 99;
    EXPECT_EQ(ops.write(h, "0123456789", 10, &written), c.result);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(SerWrite(h, "0123456789", 10, nullptr), c.ser);
    // Once for each of the two writes.
    Texts twice = c.log;
    twice.insert(twice.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(Log(), twice);
  }
  EXPECT_TRUE(ops.close(h));
}

TEST_F(Win32BackEndTest, FailedOpenReadAndCloseAreLoggedWithTheirCodes) {
  const Ops& ops = Native();
  // A second open of a port held open (Windows), a port that is not there.
  for (DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_FILE_NOT_FOUND}}) {
    g_script.open_error = code;
    test::ClearLog();
    EXPECT_EQ(ops.open("COM7"), kInvalidHandle);
    EXPECT_EQ(Log(),
              Texts{"QELPRV: CreateFile on COM7 failed, Windows error " + std::to_string(code)});
  }
  g_script.open_error = 0;

  // A read that fails and a device without line settings: the real functions' own codes.
  g_script.write_only_file = true;
  const Handle h = ops.open("COM12");
  ASSERT_NE(h, kInvalidHandle);
  test::ClearLog();
  char c = 0;
  uint32_t got = 9;
  EXPECT_FALSE(ops.read(h, &c, 1, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(Log(), Texts{"QELPRV: ReadFile on COM12 failed, Windows error 5"});
  test::ClearLog();
  Dcb dcb{};
  dcb.DCBlength = sizeof dcb;
  EXPECT_FALSE(ops.get_comm_state(h, &dcb));
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].rfind("QELPRV: GetCommState on COM12 failed, Windows error ", 0), 0u)
      << Log()[0];

  // A close that fails: logged, the id is dead all the same.
  g_script.close_error = ERROR_INVALID_HANDLE;
  test::ClearLog();
  EXPECT_FALSE(ops.close(h));
  EXPECT_EQ(Log(), Texts{"QELPRV: CloseHandle on COM12 failed, Windows error 6"});
  EXPECT_TRUE(CloseHandle(g_script.opened));

  // The null device has no line settings or timeouts: its failing calls are not logged.
  g_script.write_only_file = false;
  g_script.close_error = 0;
  const Handle null_device = ops.open("NUL");
  ASSERT_NE(null_device, kInvalidHandle);
  test::ClearLog();
  EXPECT_FALSE(ops.get_comm_state(null_device, &dcb));
  CommTimeouts timeouts{};
  EXPECT_FALSE(ops.get_comm_timeouts(null_device, &timeouts));
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(ops.close(null_device));

  // An id that names no port makes no Win32 call, and nothing is logged.
  test::ClearLog();
  EXPECT_FALSE(ops.read(h, &c, 1, &got));
  EXPECT_FALSE(ops.write(h, "x", 1, &got));
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace qel::platform
#endif
