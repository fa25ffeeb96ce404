// prv2sim's gate files: any text. parse_gate_file refuses with std::runtime_error or gives gates
// whose every number lies in its range; the simulator's gate table then takes them (or refuses
// them with std::invalid_argument) and every gate gives its value at any time within the fuzz
// timeout: no random walk or sine so fast that the simulator spins.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "prv2sim/gatefile.h"
#include "prv2sim/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  prv2sim::GateFile file;
  try {
    file = prv2sim::parse_gate_file(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (const prv2sim::GateDef& g : file.gates) {
    const prv2sim::Dynamics& d = g.dynamics;
    if (!std::isfinite(g.value) || !(d.interval >= 0.001) || !(d.period >= 0.001)) {
      __builtin_trap();
    }
    if (g.type == prv2sim::GateType::Word && (g.value < 0 || g.value > 65535)) __builtin_trap();
    if (d.min && d.max && *d.min > *d.max) __builtin_trap();
  }
  try {
    prv2sim::GateTable table(file.gates, false);
    for (const double now : {0.0, 0.5, 3600.0, 86400.0 * 365}) (void)table.snapshot_all(now);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
