// Line health gates: the names, their values, and how they are served.
#include "driver/gate/health_gates.h"

#include <cstring>

#include "driver/abi/log.h"
#include "driver/abi/log_text.h"
#include "driver/line/line_state.h"
#include "driver/protocol/scan.h"

namespace qel {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// What the health gate STATE reads.
enum HealthState : uint32_t { kStateOnScan = 0, kStateOffScan = 1, kStateNoPort = 2 };

// One served name: Find matches key against the name after its two-character prefix, and value
// computes the reading as a double from the line's state and work area, which ReadHealthGate then
// stores according to the gate's type.
struct HealthGate {
  const char* key;  // the name after "$=" or "@="
  double (*value)(const LineState& s, const LineWorkArea& work);
};

double Counter(const std::atomic<uint32_t>& c) {
  return static_cast<double>(c.load(kRelaxed));
}

// A work area with port handle 0 reads 2 whatever the scan state is; otherwise it reads 0 on scan
// and 1 off scan.
double State(const LineState& s, const LineWorkArea& work) {
  if (work.port_handle == 0) return kStateNoPort;
  return s.scan.load(kRelaxed) == kOnScan ? kStateOnScan : kStateOffScan;
}

double MeanMs(const LineState& s, const LineWorkArea&) {
  const uint32_t n = s.answered.load(kRelaxed);
  // Mean time of answered transactions: an answered_ms of 450 over 3 answers reads 150.0; with no
  // answers it reads 0 instead of dividing by zero.
  return n == 0 ? 0.0 : static_cast<double>(s.answered_ms.load(kRelaxed)) / n;
}

constexpr HealthGate kGates[] = {
    {"STATE", State},
    {"READS", [](const LineState& s, const LineWorkArea&) { return Counter(s.reads); }},
    {"READ_FAILS", [](const LineState& s, const LineWorkArea&) { return Counter(s.read_fails); }},
    {"WRITES", [](const LineState& s, const LineWorkArea&) { return Counter(s.writes); }},
    {"WRITE_FAILS", [](const LineState& s, const LineWorkArea&) { return Counter(s.write_fails); }},
    {"RETRIES", [](const LineState& s, const LineWorkArea&) { return Counter(s.retries); }},
    {"SKIPPED", [](const LineState& s, const LineWorkArea&) { return Counter(s.skipped); }},
    {"OFF_SCANS", [](const LineState& s, const LineWorkArea&) { return Counter(s.off_scans); }},
    {"LAST_MS", [](const LineState& s, const LineWorkArea&) { return Counter(s.last_ms); }},
    {"MEAN_MS", MeanMs},
};

// The gate of a name, its letters compared without regard to case; nullptr for none.
const HealthGate* Find(const char* name) {
  // Skips the "$=" or "@=" prefix, so only names that IsHealthGateName accepted may be passed.
  const char* key = name + 2;
  for (const HealthGate& g : kGates) {
    std::size_t i = 0;
    while (g.key[i] != '\0' && UpperAscii(key[i]) == g.key[i]) ++i;
    // A match needs both strings to end together, so a name of "READ" does not match "READS", and
    // "READSX" does not match it either.
    if (g.key[i] == '\0' && key[i] == '\0') return &g;
  }
  return nullptr;
}

}  // namespace

bool IsHealthGateName(const char* name) {
  return (name[0] == '$' || name[0] == '@') && name[1] == '=';
}

Result ReadHealthGate(const DriverRequest& request, const GateTransfer& gate, const char* name) {
  const HealthGate* health = Find(name);
  if (health == nullptr) {
    err(kLogNotice, "QELPRV: SingleRead() Tag %s: refused: no such line health gate",
        LogText(name).c_str());
    return kRefused;
  }
  // Counters live in per-line-number slots outside the work area; a line number without a slot is
  // refused before any value is computed.
  const LineState* state = LineStateOf(request.line);
  if (state == nullptr) {
    err(kLogNotice, "QELPRV: SingleRead() Tag %s: refused: line %d is outside 0 to %d",
        LogText(name).c_str(), static_cast<int>(request.line),
        static_cast<int>(kLineStateCount - 1));
    return kRefused;
  }
  const double value = health->value(*state, *request.work);
  auto* area = static_cast<unsigned char*>(gate.value);
  // A float fills bytes 0..3 of the value area; a word goes little-endian into bytes 2..3 and
  // leaves bytes 0..1 as they were.
  if (gate.type == kTypeFloat) {
    const auto f = static_cast<float>(value);
    std::memcpy(area, &f, sizeof f);
  } else if (gate.type == kTypeWord) {
    // Every value is a whole number of at most 32 bits: the word keeps it modulo 65536.
    const auto w = static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
    // A count of 70000 becomes 70000 mod 65536 = 4464 = 0x1170, so byte 2 holds 0x70 and byte 3
    // holds 0x11.
    area[2] = static_cast<unsigned char>(w & 0xFF);
    area[3] = static_cast<unsigned char>(w >> 8);
  } else {
    err(kLogNotice, "QELPRV: SingleRead() Tag %s: refused: gate type %d cannot be read",
        LogText(name).c_str(), static_cast<int>(gate.type));
    return kRefused;
  }
  return kOk;
}

// Nothing is sent on the line; only the refusal is logged.
Result RefuseHealthGateWrite(const char* name) {
  err(kLogNotice, "QELPRV: SingleWrite() Tag %s: refused: line health gates are read only",
      LogText(name).c_str());
  return kRefused;
}

}  // namespace qel
