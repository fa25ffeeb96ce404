// A small Win32 host for the end-to-end run under Wine: through the tests' module host it loads
// QELPRV.DLL with LoadLibrary, takes QelMain with GetProcAddress, catches the driver's log lines
// through SAPTOR.DLL's SaptorSetSink, and drives one line on a COM port behind which the native
// simulator plays the controller (its built-in plant):
//   win32_host COM7
// It starts the line, defines, reads and writes a float and a word gate and reads them back,
// then takes the controller's refusals (an unknown gate, a read-only gate), and stops the line.
// Exit status 0 when every check held; each failed check is printed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/module_host.h"

namespace {

using qel::test::HostLine;
using qel::test::LoadedModule;
using qel::test::LogLine;
using qel::test::ValueArea;

int g_failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++g_failures;
}

bool Logged(const LoadedModule& module, int level, const std::string& text) {
  for (const LogLine& l : module.Log()) {
    if (l.level == level && l.text == text) return true;
  }
  return false;
}

void PrintLog(const LoadedModule& module) {
  for (const LogLine& l : module.Log()) std::printf("    log [%d] %s\n", l.level, l.text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strlen(argv[1]) >= qel::kPortNameSize) {
    std::printf("usage: win32_host PORT   (a name of at most 11 characters, such as COM7)\n");
    return 2;
  }
  std::string error;
  const std::unique_ptr<LoadedModule> module =
      LoadedModule::Load("QELPRV.DLL", "SAPTOR.DLL", &error);
  if (module == nullptr) {
    std::printf("FAIL %s\n", error.c_str());
    return 1;
  }
  HostLine line(*module);

  // Start the line.
  Check(line.Start(argv[1], 100) == qel::kOk, "LineStart answers 0");
  Check(line.work.port_handle != 0, "the port is open");
  Check(Logged(*module, 32, "QELPRV: Landis&Stafea Driver loaded successfully."),
        "the start-up line");
  if (line.work.port_handle == 0) {
    PrintLog(*module);
    return 1;
  }

  qel::GateDefinition definition{};
  Check(line.Define("$SP", qel::kTypeFloat, &definition) == qel::kOk && definition.bits == 32,
        "GateDefine accepts $SP as a float");

  // Reads and writes, each read back.
  ValueArea value = ValueArea::Float(-1.0f);
  Check(line.Read("$SP", qel::kTypeFloat, &value) == qel::kOk, "read $SP answers 0");
  Check(value.AsFloat() == 21.0f, "$SP reads 21.0");

  Check(line.Write("$SP", qel::kTypeFloat, ValueArea::Float(22.5f)) == qel::kOk,
        "write $SP = 22.5 answers 0");
  value = ValueArea::Float(0.0f);
  Check(line.Read("$SP", qel::kTypeFloat, &value) == qel::kOk && value.AsFloat() == 22.5f,
        "$SP reads back 22.5");

  value = ValueArea::Word(0);
  Check(line.Read("@VLV", qel::kTypeWord, &value) == qel::kOk && value.AsWord() == 35,
        "@VLV reads 35");
  Check(value.bytes[0] == 0xA5 && value.bytes[1] == 0x5A,
        "bytes 0 and 1 of a word stay the host's");
  Check(line.Write("@VLV", qel::kTypeWord, ValueArea::Word(65535)) == qel::kOk,
        "write @VLV = 65535 answers 0");
  value = ValueArea::Word(0);
  Check(line.Read("@VLV", qel::kTypeWord, &value) == qel::kOk && value.AsWord() == 65535,
        "@VLV reads back 65535");

  // The controller's refusals.
  module->ClearLog();
  value = ValueArea::Float(7.25f);
  Check(line.Read("$NONE", qel::kTypeFloat, &value) == qel::kRefused,
        "read of an unknown gate answers 1");
  Check(value.AsFloat() == 7.25f, "nothing stored");
  Check(Logged(*module, 32, "QELPRV: Tag $NONE: Invalid Gate Name"), "the Invalid Gate Name line");

  module->ClearLog();
  Check(line.Write("@HRS", qel::kTypeWord, ValueArea::Word(9)) == qel::kRefused,
        "write of a read-only gate answers 1");
  Check(Logged(*module, 32, "QELPRV: Tag @HRS: Write failed. rc = 1 "), "the write's failure line");
  Check(Logged(*module, 32, "QELPRV: Tag @HRS: Read Only / Write Only gate"), "the error 82 line");

  Check(line.Stop() == qel::kOk && line.work.port_handle == 0, "LineStop closes the port");

  if (g_failures != 0) {
    PrintLog(*module);
    std::printf("%d check(s) failed\n", g_failures);
    return 1;
  }
  std::printf("all checks passed\n");
  return 0;
}
