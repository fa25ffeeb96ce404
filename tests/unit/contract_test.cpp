// The public header a host builds with (include/qelprv.h) and the driver agree: the records are
// the header's own structs (the driver only aliases them), and the codes, flags and sizes the
// driver defines for itself are compared with the header's when this file compiles, on every
// target (32-bit and 64-bit Windows, Linux). The header pins every offset of both layouts.
#include "include/qelprv.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "driver/abi/records.h"

namespace qel {
namespace {

// The records are one definition: the driver's names are aliases of the header's structs.
static_assert(std::is_same_v<LineWorkArea, QelLineWorkArea> &&
              std::is_same_v<DriverRequest, QelDriverRequest> &&
              std::is_same_v<GateTransfer, QelGateTransfer> &&
              std::is_same_v<GateDefinition, QelGateDefinition> &&
              std::is_same_v<DriverInfo, QelDriverInfo> &&
              std::is_same_v<LineSetup, QelLineSetup> &&
              std::is_same_v<PortUpdateRecord, QelPortUpdate>);

// Codes and constants: each of the driver's own against the header's.
#define QEL_SAME(header, ours) \
  static_assert(static_cast<long>(header) == static_cast<long>(ours), #header)
QEL_SAME(QEL_CMD_LINE_START, kCmdLineStart);
QEL_SAME(QEL_CMD_LINE_FLUSH, kCmdLineFlush);
QEL_SAME(QEL_CMD_GATE_DEFINE, kCmdGateDefine);
QEL_SAME(QEL_CMD_NOT_USED, kCmdGateDefineAlt);
QEL_SAME(QEL_CMD_SINGLE_READ, kCmdSingleRead);
QEL_SAME(QEL_CMD_BLOCK_READ, kCmdBlockRead);
QEL_SAME(QEL_CMD_SINGLE_WRITE, kCmdSingleWrite);
QEL_SAME(QEL_CMD_BLOCK_WRITE, kCmdBlockWrite);
QEL_SAME(QEL_CMD_LINE_STOP, kCmdLineStop);
QEL_SAME(QEL_CMD_PORT_CLOSE, kCmdPortClose);
QEL_SAME(QEL_CMD_PORT_OPEN, kCmdPortOpen);
QEL_SAME(QEL_CMD_DRIVER_INFO, kCmdDriverInfo);
QEL_SAME(QEL_CMD_PORT_UPDATE, kCmdPortUpdate);
QEL_SAME(QEL_OK, kOk);
QEL_SAME(QEL_REFUSED, kRefused);
QEL_SAME(QEL_FAILED, kFailed);
QEL_SAME(QEL_TYPE_FLOAT, kTypeFloat);
QEL_SAME(QEL_TYPE_WORD, kTypeWord);
QEL_SAME(QEL_DTR_ENABLE, kDtrEnable);
QEL_SAME(QEL_RTS_ENABLE, kRtsEnable);
QEL_SAME(QEL_DTR_ENABLE_ALT, kDtrEnableAlt);
QEL_SAME(QEL_RTS_ENABLE_ALT, kRtsEnableAlt);
QEL_SAME(QEL_RTS_HANDSHAKE, kRtsHandshake);
QEL_SAME(QEL_RTS_TOGGLE, kRtsToggle);
QEL_SAME(QEL_DTR_HANDSHAKE, kDtrHandshake);
QEL_SAME(QEL_LINE_START_HANDSHAKE, kLineStartHandshake);
QEL_SAME(QEL_PORT_NAME_SIZE, kPortNameSize);
QEL_SAME(QEL_GATE_NAME_FIELD_SIZE, kGateNameFieldSize);
QEL_SAME(QEL_MAX_GATE_NAME, kMaxGateName);
QEL_SAME(QEL_WORK_AREA_SIZE, sizeof(LineWorkArea));
#undef QEL_SAME

// The entry point's type, as the host resolves it, is the type of the driver's QelMain.
static_assert(std::is_same_v<QelMainFn, decltype(&::QelMain)>);

// The comparison is made by the compiler; this test only says so in the test report.
TEST(PublicHeaderTest, DescribesTheDriversOwnRecords) {
  SUCCEED();
}

}  // namespace
}  // namespace qel
