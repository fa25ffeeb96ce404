// The serial library on the Win32 back-end, run under Wine against the controller simulator on
// a pseudo-terminal that the throwaway prefix maps as COM ports (run_with_sim.sh sets them up and
// names them in QEL_WINE_PORT and QEL_WINE_PORT_HIGH).
//
// Where Wine and Windows differ, a test expects what Windows does and, under Wine, checks what
// Wine does instead (a second open of an open COM port) or reports the check as skipped (a close
// that ends another thread's waiting read at once). The same program is the field kit's test on
// a real PC (docs/field-test.md).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/abi/records.h"
#include "driver/line/commands.h"
#include "driver/platform/platform.h"
#include "driver/serial/line_io.h"
#include "driver/serial/serial.h"
#include "tests/support/log_capture.h"
#include "tests/support/under_wine.h"

namespace qel {
namespace {

using platform::Handle;

constexpr LineParameters k9600_8N1{9600, 8, 0, 0};

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

const std::string& Port() {
  static const std::string port = Env("QEL_WINE_PORT", "COM8");
  return port;
}

// A second name of the same line, COM10 or above; none in the field kit unless one is given.
const std::string& HighPort() {
  static const std::string port = Env("QEL_WINE_PORT_HIGH", "");
  return port;
}

// The port's total read timeout as its timeouts read back; UINT32_MAX when they cannot be read.
uint32_t ReadTimeoutMs(Handle h) {
  platform::CommTimeouts t{};
  if (!platform::Native().get_comm_timeouts(h, &t)) return UINT32_MAX;
  return t.ReadTotalTimeoutConstant;
}

DWORD MsSince(DWORD start) {
  return GetTickCount() - start;
}

// The simulator's answer to a gate read: echo, data block, trailer.
bool LooksLikeAnswer(const std::string& a, const std::string& request) {
  return a.rfind(request +
                     "\x02"
                     "00",
                 0) == 0 &&
         a.find("\r\x03", request.size()) != std::string::npos && a.size() >= 3 &&
         a.compare(a.size() - 3, 3, "\r\n\x03") == 0;
}

class SerialWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetOverride(nullptr);
    test::ClearLog();
  }
  void TearDown() override {
    if (handle_ != 0) {
      EXPECT_EQ(SerClose(handle_), kSerOk);
    }
  }

  void Open(const std::string& name) {
    ASSERT_EQ(SerOpen(name.c_str(), k9600_8N1, 8, &handle_), kSerOk) << name;
    ASSERT_NE(handle_, 0u);
    bound_ = WriteBoundOf(k9600_8N1, 100);
  }

  // Sends a request and collects the answer one byte at a time, up to the trailer's ETX.
  std::string Transact(const std::string& request) {
    EXPECT_TRUE(SendString(handle_, bound_, request.data(), static_cast<uint32_t>(request.size())));
    std::string answer;
    int etx = 0;
    char c = 0;
    while (etx < 2 && answer.size() < 200 && RecvString(handle_, &c, 1)) {
      answer += c;
      if (c == '\x03') ++etx;
    }
    return answer;
  }

  Handle handle_ = 0;
  WriteBound bound_{};
};

// Says in the output (the field kit's report) where the tests run: under Wine, whose version it
// names, or on a real Windows.
TEST(SerialWineWhere, SaysWhereTheTestsRun) {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  using WineVersionFn = const char*(__cdecl*)();
  const auto wine_version = reinterpret_cast<WineVersionFn>(reinterpret_cast<void*>(
      ntdll != nullptr ? GetProcAddress(ntdll, "wine_get_version") : nullptr));
  EXPECT_EQ(wine_version != nullptr, test::UnderWine());
  if (wine_version != nullptr) {
    std::printf("running under Wine %s: the checks that only Windows passes are skipped\n",
                wine_version());
  } else {
    std::printf("running on Windows: every check is strict\n");
  }
}

TEST_F(SerialWineTest, OpenConfigureWriteAndRead) {
  Open(Port());
  platform::Dcb d{};
  d.DCBlength = 28;
  ASSERT_TRUE(platform::Native().get_comm_state(handle_, &d));
  EXPECT_EQ(d.BaudRate, 9600u);
  EXPECT_EQ(d.ByteSize, 8);
  EXPECT_EQ(d.Parity, platform::kNoParity);
  EXPECT_EQ(d.StopBits, platform::kOneStopBit);

  // A fresh port reads under 1000 ms.
  EXPECT_EQ(ReadTimeoutMs(handle_), 1000u);
  EXPECT_TRUE(SerSetReadTimeout(handle_, 100));
  EXPECT_TRUE(SerSetReadTimeout(handle_, 50));
  EXPECT_EQ(ReadTimeoutMs(handle_), 500u);
  EXPECT_TRUE(SerSetReadTimeout(handle_, 50));
  EXPECT_EQ(ReadTimeoutMs(handle_), 500u);

  // CR, STX and ETX pass unchanged both ways (the echo comes back as sent).
  const std::string answer = Transact("$SP\r");
  EXPECT_TRUE(LooksLikeAnswer(answer, "$SP\r")) << answer;
  EXPECT_TRUE(test::LoggedLines().empty());
}

TEST_F(SerialWineTest, ReadWaitsItsTimeout) {
  Open(Port());
  SerSetReadTimeout(handle_, 30);
  char c = 0;
  uint32_t received = 7;
  const DWORD start = GetTickCount();
  EXPECT_EQ(SerRead(handle_, &c, 1, &received), kSerIoFailed);
  const DWORD took = MsSince(start);
  EXPECT_EQ(received, 0u);
  EXPECT_GE(took, 280u);  // GetTickCount is coarse
  EXPECT_LT(took, 5000u);
}

// A read of more than arrives: the first platform read returns the answer when its timeout runs
// out, the second brings nothing.
TEST_F(SerialWineTest, LongReadKeepsWhatArrived) {
  Open(Port());
  SerSetReadTimeout(handle_, 30);
  uint32_t written = 0;
  ASSERT_EQ(SerWrite(handle_, "$SP\r", 4, &written), kSerOk);
  EXPECT_EQ(written, 4u);
  char buf[500] = {};
  uint32_t received = 0;
  const DWORD start = GetTickCount();
  EXPECT_EQ(SerRead(handle_, buf, 500, &received), kSerIoFailed);
  const DWORD took = MsSince(start);
  EXPECT_TRUE(LooksLikeAnswer(std::string(buf, received), "$SP\r")) << std::string(buf, received);
  EXPECT_GE(took, 580u);
  EXPECT_LT(took, 5000u);
}

// A total timeout of 0 or less: the read returns at once with what has arrived.
TEST_F(SerialWineTest, ZeroOrNegativeTimeoutNeverWaits) {
  Open(Port());
  for (int32_t ticks : {0, -5}) {
    SCOPED_TRACE(ticks);
    SerSetReadTimeout(handle_, ticks);
    char buf[500] = {};
    uint32_t received = 0;
    DWORD start = GetTickCount();
    EXPECT_EQ(SerRead(handle_, buf, 1, &received), kSerIoFailed);
    EXPECT_LT(MsSince(start), 5000u);  // no endless wait, as 0 would be on Windows
    ASSERT_EQ(SerWrite(handle_, "$SP\r", 4, nullptr), kSerOk);
    // Collect the answer with reads that never wait, pausing between them.
    std::string answer;
    for (int i = 0; i < 30 && !LooksLikeAnswer(answer, "$SP\r"); ++i) {
      Sleep(100);
      start = GetTickCount();
      received = 0;
      SerRead(handle_, buf, 500, &received);
      EXPECT_LT(MsSince(start), 5000u);
      answer.append(buf, received);
    }
    EXPECT_TRUE(LooksLikeAnswer(answer, "$SP\r")) << answer;
  }
  // A timeout of 0 or less reads back as 0 (Windows keeps it as the MAXDWORD interval); then
  // back to a real timeout.
  EXPECT_EQ(ReadTimeoutMs(handle_), 0u);
  EXPECT_TRUE(SerSetReadTimeout(handle_, 20));
  EXPECT_EQ(ReadTimeoutMs(handle_), 200u);
  char c = 0;
  const DWORD start = GetTickCount();
  EXPECT_EQ(SerRead(handle_, &c, 1, nullptr), kSerIoFailed);
  EXPECT_GE(MsSince(start), 180u);
}

// COM10 and above open only through the device path, in either letter case.
TEST_F(SerialWineTest, HighPortNumbersOpen) {
  if (HighPort().empty()) GTEST_SKIP() << "no port of COM10 or above named (QEL_WINE_PORT_HIGH)";
  std::string lower = HighPort();
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const std::string& name : {HighPort(), lower}) {
    SCOPED_TRACE(name);
    Open(name);
    SerSetReadTimeout(handle_, 50);
    EXPECT_TRUE(LooksLikeAnswer(Transact("$SP\r"), "$SP\r"));
    EXPECT_EQ(SerClose(handle_), kSerOk);
    handle_ = 0;
  }
}

// Settings the port cannot run with are refused, and the port opens again afterwards. (Wine
// takes one and a half stop bits and a rate of 0 without complaint, and refuses RTS toggle on a
// pseudo-terminal, so those are not tried here.)
TEST_F(SerialWineTest, RefusedSettingsGiveFive) {
  for (const LineParameters& p : {LineParameters{9600, 9, 0, 0}, LineParameters{9600, 8, 0, 5}}) {
    Handle h = 0;
    EXPECT_EQ(SerOpen(Port().c_str(), p, 8, &h), kSerRefused);
  }
  Open(Port());
  SerSetReadTimeout(handle_, 50);
  EXPECT_TRUE(LooksLikeAnswer(Transact("$SP\r"), "$SP\r"));
}

TEST_F(SerialWineTest, NullDeviceAndMissingPorts) {
  Handle h = 0;
  ASSERT_EQ(SerOpen("NUL", k9600_8N1, 8, &h), kSerOk);
  uint32_t written = 0;
  EXPECT_EQ(SerWrite(h, "ABC\r", 4, &written), kSerOk);
  EXPECT_EQ(written, 4u);
  char c = 0;
  EXPECT_EQ(SerRead(h, &c, 1, nullptr), kSerIoFailed);
  EXPECT_EQ(SerClose(h), kSerOk);
  // Any other spelling is configured like a port; the null device has no line settings.
  EXPECT_EQ(SerOpen("nul", k9600_8N1, 8, &h), kSerNoLineSettings);
  EXPECT_EQ(SerOpen("COM99", k9600_8N1, 8, &h), kSerOpenFailed);
  EXPECT_EQ(h, platform::kInvalidHandle);
}

// Closing a port while another thread waits in a read on it: the read ends (cancelled, or by its
// timeout), the HANDLE is closed only after it, and the old id is dead for good, also once the
// port is open again under a new id.
TEST_F(SerialWineTest, CloseWhileAnotherThreadReads) {
  Open(Port());
  const Handle h = handle_;
  SerSetReadTimeout(h, 50);
  std::atomic<DWORD> took{0};
  std::atomic<int32_t> rc{-1};
  std::thread reader([&] {
    char c = 0;
    const DWORD start = GetTickCount();
    rc = SerRead(h, &c, 1, nullptr);
    took = MsSince(start);
  });
  Sleep(100);
  EXPECT_EQ(SerClose(h), kSerOk);
  handle_ = 0;
  reader.join();
  EXPECT_EQ(rc.load(), kSerIoFailed);
  EXPECT_LT(took.load(), 5000u);
  char c = 0;
  EXPECT_EQ(SerRead(h, &c, 1, nullptr), kSerIoFailed);
  EXPECT_EQ(SerClose(h), kSerIoFailed);
  Open(Port());
  EXPECT_NE(handle_, h);
  EXPECT_EQ(SerRead(h, &c, 1, nullptr), kSerIoFailed);
  EXPECT_EQ(SerClose(h), kSerIoFailed) << "the new port was closed through the old id";
  SerSetReadTimeout(handle_, 50);
  EXPECT_TRUE(LooksLikeAnswer(Transact("$SP\r"), "$SP\r"));
}

// A second open of a port that is open: Windows refuses it (ERROR_ACCESS_DENIED), so LineStart,
// PortOpen and PortUpdate with the same name on a line whose port is open give 2 and the port stays
// open under its old handle; Wine lets the open succeed, and the line goes on with the new handle.
TEST_F(SerialWineTest, SecondOpenOfAnOpenPortFailsOnWindows) {
  const bool wine = test::UnderWine();
  Open(Port());
  Handle second = 0;
  test::ClearLog();
  const SerResult rc = SerOpen(Port().c_str(), k9600_8N1, 8, &second);
  if (wine) {
    EXPECT_EQ(rc, kSerOk) << "Wine refused the second open: it behaves as Windows now";
    if (rc == kSerOk) {
      EXPECT_EQ(SerClose(second), kSerOk);
    }
  } else {
    EXPECT_EQ(rc, kSerOpenFailed);
    EXPECT_EQ(test::LoggedTexts(), std::vector<std::string>{"QELPRV: CreateFile on " + Port() +
                                                            " failed, Windows error 5"});
  }
  EXPECT_EQ(SerClose(handle_), kSerOk);
  handle_ = 0;

  LineWorkArea work{};
  LineSetup setup{};
  std::snprintf(setup.port_name, sizeof setup.port_name, "%s", Port().c_str());
  setup.in_use = 1;
  setup.reply_timeout = 100;
  setup.params = k9600_8N1;
  DriverRequest start{&work, kCmdLineStart, 1, 0, &setup};
  ASSERT_EQ(LineStart(&start), kOk);
  PortUpdateRecord update{};
  std::snprintf(update.port_name, sizeof update.port_name, "%s", Port().c_str());
  update.params = k9600_8N1;
  struct Case {
    const char* what;
    Result (*command)(DriverRequest*);
    void* arg;
  };
  for (const Case& c : {Case{"LineStart", LineStart, &setup}, Case{"PortOpen", PortOpen, nullptr},
                        Case{"PortUpdate", PortUpdate, &update}}) {
    SCOPED_TRACE(c.what);
    const Handle before = work.port_handle;
    DriverRequest request{&work, 0, 1, 0, c.arg};
    const Result result = c.command(&request);
    EXPECT_EQ(result, wine ? kOk : kFailed);
    if (wine) {
      EXPECT_NE(work.port_handle, before);
    } else {
      EXPECT_EQ(work.port_handle, before);
    }
    // The line works on whichever handle it holds.
    SerSetReadTimeout(work.port_handle, 50);
    handle_ = work.port_handle;
    EXPECT_TRUE(LooksLikeAnswer(Transact("$SP\r"), "$SP\r"));
  }
  DriverRequest stop{&work, kCmdLineStop, 1, 0, nullptr};
  EXPECT_EQ(LineStop(&stop), kOk);
  handle_ = 0;
}

// On Windows from Vista on, closing a port ends another thread's waiting read at once (CancelIoEx)
// instead of waiting out its timeout. Wine's CancelIoEx does not end such a read, and XP has none:
// there the check is skipped.
TEST_F(SerialWineTest, CloseEndsAWaitingReadAtOnceOnWindows) {
  if (test::UnderWine()) GTEST_SKIP() << "Wine's CancelIoEx does not end another thread's read";
  if (GetProcAddress(GetModuleHandleA("kernel32.dll"), "CancelIoEx") == nullptr) {
    GTEST_SKIP() << "no CancelIoEx (Windows XP, Server 2003): the read runs out its timeout";
  }
  Open(Port());
  const Handle h = handle_;
  ASSERT_TRUE(SerSetReadTimeout(h, 6000));  // 60 s
  std::atomic<DWORD> took{0};
  std::atomic<bool> started{false};
  std::thread reader([&] {
    char c = 0;
    started = true;
    const DWORD start = GetTickCount();
    (void)SerRead(h, &c, 1, nullptr);
    took = MsSince(start);
  });
  while (!started) Sleep(1);
  Sleep(200);
  EXPECT_EQ(SerClose(h), kSerOk);
  handle_ = 0;
  reader.join();
  EXPECT_LT(took.load(), 30000u) << "the close waited for the read's timeout";
}

// Every format the driver can ask of a port (5 to 8 data bits; no, odd, even, mark and space
// parity; one, one and a half and two stop bits): which the port takes, as a table on standard
// output (the field kit's report), and that a format it takes reads back as set. A real UART or
// USB adapter must take the formats that every such port has (7 and 8 data bits with no, odd or
// even parity and one or two stop bits); under Wine (a pseudo-terminal) those strict checks are
// skipped. The simulator's format stays 8N1, so this looks at the port alone.
TEST_F(SerialWineTest, EveryFormatThePortTakes) {
  const bool strict = !test::UnderWine();
  static const char kParity[] = "NOEMS";
  static const char* const kStop[] = {"1", "1.5", "2"};
  std::printf("formats of %s: format, taken, reads back\n", Port().c_str());
  int taken_count = 0;
  for (uint16_t data = 5; data <= 8; ++data) {
    for (uint16_t parity = 0; parity <= 4; ++parity) {
      for (uint16_t stop = 0; stop <= 2; ++stop) {
        const LineParameters p{9600, data, stop, parity};
        Handle h = 0;
        const bool taken = SerOpen(Port().c_str(), p, 8, &h) == kSerOk;
        bool back = false;
        if (taken) {
          platform::Dcb d{};
          d.DCBlength = 28;
          back = platform::Native().get_comm_state(h, &d) && d.ByteSize == data &&
                 d.Parity == parity && d.StopBits == stop && d.BaudRate == 9600;
          EXPECT_EQ(SerClose(h), kSerOk);
          ++taken_count;
        }
        std::printf("  %u%c%-3s  %-5s  %s\n", static_cast<unsigned>(data), kParity[parity],
                    kStop[stop], taken ? "yes" : "no", taken ? (back ? "yes" : "NO") : "-");
        if (!strict) continue;
        const std::string format = std::to_string(data) + kParity[parity] + kStop[stop];
        EXPECT_TRUE(!taken || back) << format << " was taken but reads back otherwise";
        if (data >= 7 && parity <= 2 && stop != 1) {
          EXPECT_TRUE(taken) << format << " refused: every UART and USB adapter has it";
        }
      }
    }
  }
  std::printf("  %d of 60 formats taken\n", taken_count);
  // Back at 8N1 the line talks to the simulator as before.
  Open(Port());
  SerSetReadTimeout(handle_, 50);
  EXPECT_TRUE(LooksLikeAnswer(Transact("$SP\r"), "$SP\r"));
  if (!strict) GTEST_SKIP() << "the strict checks of the formats are skipped under Wine";
}

// Asks the user at the console (never standard output, which the field kit's script sends to its
// report) and waits for Enter; false when there is no console to ask at.
bool AskAtConsole(const std::string& text) {
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  bool asked = out != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE;
  if (asked) {
    DWORD n = 0;
    asked = WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) != FALSE;
    char c = 0;
    while (asked && ReadFile(in, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
    }
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  return asked;
}

// A USB adapter pulled out and put back into the same socket, so that Windows gives it its COM
// name again, while the line holds the old handle: the line fails while it is out, and port open
// (13) alone brings it back, whether the adapter's driver gave the name to the new device at once
// or keeps it until the old handle is closed. Asked of the user at the console; the field kit asks
// for it with "qelfield.cmd COMn usb".
TEST_F(SerialWineTest, UnplugAndReplugOfAUsbAdapterHeals) {
  if (Env("QEL_FIELD_REPLUG", "").empty()) {
    GTEST_SKIP() << "not asked for (the field kit: qelfield.cmd COMn usb)";
  }
  if (test::UnderWine()) GTEST_SKIP() << "under Wine there is no adapter to pull out";
  LineWorkArea work{};
  LineSetup setup{};
  std::snprintf(setup.port_name, sizeof setup.port_name, "%s", Port().c_str());
  setup.in_use = 1;
  setup.reply_timeout = 100;
  setup.params = k9600_8N1;
  DriverRequest start{&work, kCmdLineStart, 1, 0, &setup};
  ASSERT_EQ(LineStart(&start), kOk);
  handle_ = work.port_handle;
  SerSetReadTimeout(handle_, 50);
  ASSERT_TRUE(LooksLikeAnswer(Transact("$SP\r"), "$SP\r"));
  ASSERT_TRUE(
      AskAtConsole("\r\n>>> Pull the USB adapter of " + Port() + " out now, then press Enter. "))
      << "no console to ask at";
  EXPECT_FALSE(LooksLikeAnswer(Transact("$SP\r"), "$SP\r")) << "the line still answers";
  ASSERT_TRUE(AskAtConsole(">>> Put it back into the same socket. Once Windows shows " + Port() +
                           " again (a few seconds), press Enter. "));
  DriverRequest open{&work, kCmdPortOpen, 1, 0, nullptr};
  const Result reopened = PortOpen(&open);
  EXPECT_EQ(reopened, kOk) << "port open alone did not bring the line back";
  if (reopened != kOk) {
    // What a host does next: close and open.
    DriverRequest close{&work, kCmdPortClose, 1, 0, nullptr};
    (void)PortClose(&close);
    ASSERT_EQ(PortOpen(&open), kOk) << "not even port close and port open brought it back";
  }
  handle_ = work.port_handle;
  SerSetReadTimeout(handle_, 50);
  EXPECT_TRUE(LooksLikeAnswer(Transact("$SP\r"), "$SP\r")) << "the line did not come back";
  DriverRequest stop{&work, kCmdLineStop, 1, 0, nullptr};
  EXPECT_EQ(LineStop(&stop), kOk);
  handle_ = 0;
}

// Many threads open, use and close ports at once (the null device, which every thread may hold):
// every id is unique while its port is open, and every call on it works.
TEST_F(SerialWineTest, ManyThreadsOpenUseAndClose) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::atomic<int> duplicates{0};
  std::mutex m;
  std::set<Handle> open_ids;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        Handle h = 0;
        if (SerOpen("NUL", k9600_8N1, 8, &h) != kSerOk || h == 0) {
          ++failures;
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(m);
          if (!open_ids.insert(h).second) ++duplicates;
        }
        uint32_t written = 0;
        if (SerWrite(h, "ABC\r", 4, &written) != kSerOk || written != 4) ++failures;
        {
          std::lock_guard<std::mutex> lock(m);
          open_ids.erase(h);
        }
        if (SerClose(h) != kSerOk) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(duplicates.load(), 0);
}

// A port that takes no more (a pseudo-terminal whose other side reads nothing, as a port held by
// flow control): a write ends when its write timeouts run out, with what the port took.
TEST_F(SerialWineTest, WriteEndsWhenItsTimeoutsRunOut) {
  const std::string stalled = Env("QEL_WINE_PORT_STALLED", "");
  // The field kit's run has no port that takes no bytes: it skips, and its report shows the skip.
  if (stalled.empty() && !Env("QEL_FIELD_KIT", "").empty()) {
    GTEST_SKIP() << "the field kit maps no stalled port (QEL_WINE_PORT_STALLED)";
  }
  // In the suites the whole program is one CTest entry: a skip here would pass unseen, so a
  // missing port fails.
  ASSERT_FALSE(stalled.empty()) << "no stalled port mapped (QEL_WINE_PORT_STALLED)";
  Open(stalled);
  ASSERT_TRUE(SerSetWriteTimeout(handle_, 0, 300));
  const std::string big(1 << 20, 'x');
  uint32_t written = 0;
  const DWORD start = GetTickCount();
  EXPECT_EQ(SerWrite(handle_, big.data(), static_cast<uint32_t>(big.size()), &written),
            kSerShortWrite);
  const DWORD took = MsSince(start);
  EXPECT_LT(written, big.size());
  EXPECT_GE(took, 250u);
  EXPECT_LT(took, 5000u);
}

}  // namespace
}  // namespace qel
