#include "driver/host/entry.h"

#include "driver/gate/define.h"
#include "driver/gate/transfer.h"
#include "driver/host/description.h"
#include "driver/line/commands.h"

namespace qel {

Result RefuseAtOnce(DriverRequest*) {
  return kRefused;
}

// The table, built from the command codes: a slot without a handler refuses its code.
namespace {
constexpr auto BuildCommandTable() {
  struct Table {
    Handler slots[kCommandSlots] = {};
  } t;
  t.slots[kCmdLineStart] = LineStart;
  t.slots[kCmdLineFlush] = LineFlush;
  t.slots[kCmdGateDefine] = GateDefine;
  t.slots[kCmdGateDefineAlt] = RefuseAtOnce;
  t.slots[kCmdSingleRead] = SingleRead;
  t.slots[kCmdBlockRead] = BlockRead;
  t.slots[kCmdSingleWrite] = SingleWrite;
  t.slots[kCmdBlockWrite] = BlockWrite;
  t.slots[kCmdLineStop] = LineStop;
  t.slots[kCmdPortClose] = PortClose;
  t.slots[kCmdPortOpen] = PortOpen;
  t.slots[kCmdDriverInfo] = DescribeDriver;
  t.slots[kCmdPortUpdate] = PortUpdate;
  return t;
}
constexpr auto kTable = BuildCommandTable();
}  // namespace

const Handler (&CommandTable)[kCommandSlots] = kTable.slots;

}  // namespace qel

// Reads the command code, calls the handler in that slot and returns its result unchanged.
// A code without a handler, or no request at all, is refused.
extern "C" QEL_API int QEL_CDECL QelMain(qel::DriverRequest* request) {
  if (request == nullptr) return qel::kRefused;
  const int32_t code = request->command;
  if (code < 0 || code >= qel::kCommandSlots) return qel::kRefused;
  const qel::Handler handler = qel::CommandTable[code];
  if (handler == nullptr) return qel::kRefused;
  return handler(request);
}
