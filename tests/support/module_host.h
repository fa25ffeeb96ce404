// The test programs' host: it loads the built module as a host does (dlopen, or LoadLibrary on
// Windows), resolves QelMain, takes the driver's log lines through the sink of the log library
// that the module brought into the process, and reaches the driver only through QelMain with the
// host records of driver/abi/records.h. Used by the end-to-end, soak, thread and hang-up suites,
// the Win32 end-to-end host under Wine, and qelbench. It needs no test framework.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/abi/records.h"
#include "tests/support/log_line.h"

namespace qel::test {

class LoadedModule {
 public:
  // Loads the module file and installs this object's sink in the log library, which must have
  // come in with the module: `log_library` is its path or name on Linux (libsaptor.so) and its
  // file name on Windows (SAPTOR.DLL). nullptr, with the reason in *error, when either is
  // missing or the module exports no QelMain.
  static std::unique_ptr<LoadedModule> Load(const std::string& module,
                                            const std::string& log_library, std::string* error);
  // The module this program was built with, loaded once for the whole process: on Linux the
  // build tree's files, on Windows QELPRV.DLL and SAPTOR.DLL beside the program. A module that
  // does not load ends the process with status 2 and the reason on standard error.
  static LoadedModule& Built();

  // The sink is taken out of the log library again; the module stays loaded.
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  QelMainFn qel_main() const { return qel_main_; }
  int Call(DriverRequest* request) const { return qel_main_(request); }

  // The lines logged since the last ClearLog() or TakeLog(), from every thread, in order.
  std::vector<LogLine> Log() const;
  std::vector<LogLine> TakeLog();
  void ClearLog();
  // Every line logged since the load, kept or not.
  uint64_t LineCount() const { return count_.load(); }
  // The last line logged, kept or not, cut to 511 bytes ("" before the first).
  std::string LastLine() const;
  // false: keep no lines, only count them (long runs, and runs that count allocations: the sink
  // then allocates nothing).
  void KeepLines(bool keep) { keep_ = keep; }

 private:
  using SinkFn = void (*)(void*, int, const char*);
  using SetSinkFn = void (*)(SinkFn, void*);

  LoadedModule() = default;
  static void Sink(void* context, int level, const char* message);

  QelMainFn qel_main_ = nullptr;
  SetSinkFn set_sink_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  char last_[512] = {};
  std::atomic<uint64_t> count_{0};
  std::atomic<bool> keep_{true};
};

// A gate's value area as the host keeps it: 4 bytes, a float in 0..3 or a word in 2..3.
struct ValueArea {
  unsigned char bytes[4] = {};

  static ValueArea Float(float f) {
    ValueArea v;
    std::memcpy(v.bytes, &f, sizeof f);
    return v;
  }
  // Bytes 0 and 1 get a pattern that a word transfer must leave alone.
  static ValueArea Word(uint16_t w) {
    ValueArea v;
    v.bytes[0] = 0xA5;
    v.bytes[1] = 0x5A;
    v.bytes[2] = static_cast<unsigned char>(w & 0xFF);
    v.bytes[3] = static_cast<unsigned char>(w >> 8);
    return v;
  }
  float AsFloat() const {
    float f = 0;
    std::memcpy(&f, bytes, sizeof f);
    return f;
  }
  uint16_t AsWord() const { return static_cast<uint16_t>(bytes[2] | (bytes[3] << 8)); }
  bool operator==(const ValueArea&) const = default;
};

inline constexpr LineParameters k9600_8N1{9600, 8, 0, 0};

// One communication line of the host: its work area and the commands on it. A port name longer
// than the records' 11 characters is not passed on: the command returns -1 unsent.
class HostLine {
 public:
  explicit HostLine(const LoadedModule& module, int32_t line = 1)
      : qel_main_(module.qel_main()), line_(line) {}

  int Call(int32_t command, void* arg);
  // LineStart with the line in use; reply_ticks in 10 ms.
  int Start(const std::string& port, int32_t reply_ticks = 100, LineParameters params = k9600_8N1);
  // PortUpdate: a new port name; reply_ticks 0 keeps the line's reply timeout.
  int Update(const std::string& port, int32_t reply_ticks, LineParameters params = k9600_8N1);
  int Close() { return Call(kCmdPortClose, nullptr); }
  int Open() { return Call(kCmdPortOpen, nullptr); }
  int Flush() { return Call(kCmdLineFlush, nullptr); }
  int Stop() { return Call(kCmdLineStop, nullptr); }

  int Define(const char* name, int32_t type, GateDefinition* definition = nullptr);
  // SingleRead or SingleWrite of a value area the caller keeps.
  int Transfer(int32_t command, const char* name, int32_t type, void* value);
  int Read(const char* name, int32_t type, ValueArea* value) {
    return Transfer(kCmdSingleRead, name, type, value->bytes);
  }
  int Write(const char* name, int32_t type, ValueArea value) {
    return Transfer(kCmdSingleWrite, name, type, value.bytes);
  }
  // The same on a float or a word; *value is left alone unless the read stores.
  int ReadFloat(const char* name, float* value);
  int ReadWord(const char* name, uint16_t* value);
  int WriteFloat(const char* name, float value) {
    return Write(name, kTypeFloat, ValueArea::Float(value));
  }
  int WriteWord(const char* name, uint16_t value) {
    return Write(name, kTypeWord, ValueArea::Word(value));
  }

  LineWorkArea work{};

 private:
  QelMainFn qel_main_;
  int32_t line_;
};

}  // namespace qel::test
