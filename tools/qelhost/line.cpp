/*
 * Packs gate values and drives one line through QelMain. Each command goes through Call, which
 * points the request at this line's own work area, so what the driver keeps there stays between
 * commands.
 */
#include "tools/qelhost/line.h"

#include <cstring>

namespace qelhost {

ValueArea ValueArea::FromFloat(float f) {
  ValueArea v;
  std::memcpy(v.bytes, &f, sizeof f);
  return v;
}

ValueArea ValueArea::FromWord(uint16_t w) {
  ValueArea v;
  // The word goes little-endian into bytes 2..3 and bytes 0..1 stay zero: 0x1234 gives bytes[2]
  // 0x34 and bytes[3] 0x12.
  v.bytes[2] = static_cast<unsigned char>(w & 0xFF);
  v.bytes[3] = static_cast<unsigned char>(w >> 8);
  return v;
}

float ValueArea::AsFloat() const {
  float f = 0;
  std::memcpy(&f, bytes, sizeof f);
  return f;
}

uint16_t ValueArea::AsWord() const {
  return static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
}

int Line::Call(int32_t command, void* arg) {
  qel::DriverRequest request{};
  request.work = &work_;
  request.command = command;
  request.line = line_;
  request.arg = arg;
  return qel_main_(&request);
}

int Line::Start(const LineOptions& options) {
  line_ = options.line;
  qel::LineSetup setup{};
  // The zeroed setup keeps the last byte 0, so the name always ends there; a longer name is cut
  // off.
  std::strncpy(setup.port_name, options.port.c_str(), sizeof setup.port_name - 1);
  // A port name marks the port in use; an empty name starts the line without one.
  setup.in_use = options.port.empty() ? 0 : 1;
  setup.reply_timeout = options.reply_timeout;
  setup.params.baud = options.baud;
  setup.params.data_bits = options.data_bits;
  setup.params.stop_bits = options.stop_bits;
  setup.params.parity = options.parity;
  const int rc = Call(qel::kCmdLineStart, &setup);
  // The start-up sets the pause to 0; the host gives its own after it, as a host does.
  work_.post_pause_ms = options.pause_ms;
  return rc;
}

Definition Line::Define(const std::string& name, int32_t type, int32_t value) {
  Definition d;
  d.record.name = name.c_str();
  d.record.value = value;
  d.record.type = type;
  d.result = Call(qel::kCmdGateDefine, &d.record);
  // The record is returned to the caller, and the pointer would outlive the name's storage.
  d.record.name = nullptr;  // the name's storage is the caller's
  // strnlen stops at the field's size even when the driver leaves no terminating zero.
  d.work_area_name.assign(work_.gate_name, strnlen(work_.gate_name, sizeof work_.gate_name));
  return d;
}

int Line::Read(const std::string& name, int32_t type, ValueArea* value) {
  qel::GateTransfer transfer{};
  transfer.name = name.c_str();
  transfer.type = type;
  transfer.value = value->bytes;
  return Call(qel::kCmdSingleRead, &transfer);
}

int Line::Write(const std::string& name, int32_t type, const ValueArea& value) {
  // The driver gets a pointer to a copy, so whatever it does to the bytes never reaches the
  // caller's value.
  ValueArea area = value;
  qel::GateTransfer transfer{};
  transfer.name = name.c_str();
  transfer.type = type;
  transfer.value = area.bytes;
  return Call(qel::kCmdSingleWrite, &transfer);
}

std::optional<double> Line::Health(const char* name) {
  ValueArea area;
  // Any result other than ok, a refusal included, gives no value.
  if (Read(name, qel::kTypeFloat, &area) != qel::kOk) return std::nullopt;
  return static_cast<double>(area.AsFloat());
}

int Line::Stop() {
  return Call(qel::kCmdLineStop, nullptr);
}

int Line::ClosePort() {
  return Call(qel::kCmdPortClose, nullptr);
}

int Line::OpenPort() {
  return Call(qel::kCmdPortOpen, nullptr);
}

int Line::Describe(qel::DriverInfo* info) {
  *info = qel::DriverInfo{};
  return Call(qel::kCmdDriverInfo, info);
}

const char* ResultName(int result) {
  switch (result) {
    case qel::kOk:
      return "ok";
    case qel::kRefused:
      return "refused";
    case qel::kFailed:
      return "failed";
    default:
      return "unknown";
  }
}

const char* TypeName(int32_t type) {
  switch (type) {
    case qel::kTypeFloat:
      return "float";
    case qel::kTypeWord:
      return "word";
    default:
      return "other";
  }
}

}  // namespace qelhost
