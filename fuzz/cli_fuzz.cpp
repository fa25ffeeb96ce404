// qelhost's command line: any words of any bytes, split at NUL bytes. Parse never crashes or
// throws; it gives 0 (help, version), qelhost's status 3 (a refusal, said on standard error), or
// -1 with options within their bounds: a port name the driver's field holds, a baud of 1 ..
// 65535, 5..8 data bits, a stop-bit and a parity code the line setup knows, a line 0..99, an
// interval of at most an hour, never --port and --sim together.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/abi/records.h"
#include "tools/qelhost/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"qelhost"};
  std::string word;
  for (std::size_t i = 0; i < size && words.size() < 40; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else if (word.size() < 300) {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) words.push_back(word);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  qelhost::Options o;
  qelhost::Command command = qelhost::Command::Poll;
  const int rc = qelhost::Parse(static_cast<int>(words.size()), argv.data(), o, &command);
  if (rc != -1 && rc != 0 && rc != qelhost::kExitCannotStart) __builtin_trap();
  if (rc == -1) {
    const qelhost::LineOptions& l = o.line;
    if (l.port.size() >= qel::kPortNameSize) __builtin_trap();
    if (l.baud < 1 || l.data_bits < 5 || l.data_bits > 8 || l.stop_bits > 2 || l.parity > 4) {
      __builtin_trap();
    }
    if (l.line < 0 || l.line > 99 || l.reply_timeout < 0) __builtin_trap();
    if (o.interval_ms > 3600000) __builtin_trap();
    if (o.sim && !l.port.empty()) __builtin_trap();
  }
  return 0;
}
