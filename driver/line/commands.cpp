#include "driver/line/commands.h"

#include <cstring>

#include "driver/abi/log.h"
#include "driver/abi/log_text.h"
#include "driver/line/settings.h"
#include "driver/line/trailer_timeout.h"
#include "driver/serial/line_io.h"
#include "driver/serial/serial.h"

namespace qel {

#define QEL_BUILD_LINE "QELPRV> version compiled on " __DATE__ " at time " __TIME__
const char kBuildLine[] = QEL_BUILD_LINE;

namespace {

constexpr int32_t kMinimumReplyTimeout = 100;

// Keeps a newly opened handle. Where the device let a second open of a port this line already
// holds succeed, the old handle is closed first so that it does not leak.
void StoreHandle(LineWorkArea* work, platform::Handle handle) {
  if (work->port_handle != 0 && work->port_handle != handle) (void)SerClose(work->port_handle);
  work->port_handle = handle;
}

// A close spends the handle whatever it reports (platform.h): a failure is reported once, with
// 2, and the line counts as closed, so that a later close has nothing left to fail on.
Result ClosePort(LineWorkArea* work) {
  if (work->port_handle == 0) return kOk;
  const SerResult rc = SerClose(work->port_handle);
  work->port_handle = 0;
  return rc == kSerOk ? kOk : kFailed;
}

// Opens the port for a line. A second open of the port that the line holds is refused, as ports
// are opened for exclusive use, and it stays refused while that port works. But an adapter pulled
// out and put back comes back under its old name while the line still holds the old, dead handle,
// and some drivers (Windows) refuse the new open until that handle is closed: so when the open
// fails, the line holds a handle of the same port name, and that port no longer answers, the dead
// handle is closed and the port opened once more. Should that fail too, the line has no port.
platform::Handle OpenLinePort(LineWorkArea* work, const PortSettings& settings) {
  const platform::Handle handle = OpenPortHandle(settings);
  if (handle != 0 || work->port_handle == 0) return handle;
  if (std::strncmp(settings.name, work->port.name, kPortNameSize) != 0) return handle;
  if (SerPortAnswers(work->port_handle)) return handle;
  if (ClosePort(work) != kOk) return handle;
  return OpenPortHandle(settings);
}

}  // namespace

Result LineStart(DriverRequest* request) {
  if (request == nullptr || request->work == nullptr || request->arg == nullptr) return kFailed;
  LineWorkArea* work = request->work;
  const auto* setup = static_cast<const LineSetup*>(request->arg);

  err(kLogNotice, QEL_BUILD_LINE);
  work->post_pause_ms = 0;
  ReadLineSettings(request);

  work->in_use = setup->in_use;
  if (setup->in_use == 0) return kOk;

  // A name that does not fit the 12-byte field with its NUL is refused, never cut.
  const std::size_t length = FieldLength(setup->port_name, kPortNameSize);
  PortSettings settings{};
  std::memcpy(settings.name, setup->port_name, length < kPortNameSize ? length : kPortNameSize - 1);
  if (length >= kPortNameSize) {
    // The first 11 characters.
    err(kLogNotice, "QELPR : Fail to open %s", LogText(settings.name).c_str());
    return kFailed;
  }
  settings.params = setup->params;
  settings.handshake = kLineStartHandshake;

  const platform::Handle handle = OpenLinePort(work, settings);
  if (handle == 0) {
    err(kLogNotice, "QELPR : Fail to open %s", LogText(settings.name).c_str());
    return kFailed;
  }
  StoreHandle(work, handle);
  (void)SerSetReadTimeout(handle, setup->reply_timeout);
  work->port = settings;
  work->reply_timeout =
      setup->reply_timeout < kMinimumReplyTimeout ? kMinimumReplyTimeout : setup->reply_timeout;
  err(kLogNotice, "QELPRV: Landis&Stafea Driver loaded successfully.");
  return kOk;
}

Result LineFlush(DriverRequest* request) {
  if (request == nullptr || request->work == nullptr) return kFailed;
  const LineWorkArea* work = request->work;
  if (work->port_handle != 0) {
    DrainInput(work->port_handle, work->reply_timeout, CurrentTrailerTimeout());
  }
  return kOk;
}

Result PortClose(DriverRequest* request) {
  if (request == nullptr || request->work == nullptr) return kFailed;
  return ClosePort(request->work);
}

Result LineStop(DriverRequest* request) {
  return PortClose(request);
}

Result PortOpen(DriverRequest* request) {
  if (request == nullptr || request->work == nullptr) return kFailed;
  LineWorkArea* work = request->work;
  const platform::Handle handle = OpenLinePort(work, work->port);
  if (handle == 0) return kFailed;
  work->in_use = 1;
  StoreHandle(work, handle);
  return kOk;
}

Result PortUpdate(DriverRequest* request) {
  if (request == nullptr || request->work == nullptr || request->arg == nullptr) return kFailed;
  LineWorkArea* work = request->work;
  const auto* update = static_cast<const PortUpdateRecord*>(request->arg);

  // A name that does not fit the field is refused before anything changes.
  const std::size_t length = FieldLength(update->port_name, kPortNameSize);
  if (length >= kPortNameSize) return kFailed;

  if (update->reply_timeout != 0) work->reply_timeout = update->reply_timeout;
  if (std::strncmp(update->port_name, work->port.name, kPortNameSize) != 0 &&
      work->port_handle != 0) {
    (void)ClosePort(work);
  }
  std::memset(work->port.name, 0, kPortNameSize);
  std::memcpy(work->port.name, update->port_name, length);
  work->port.params = update->params;

  const platform::Handle handle = OpenLinePort(work, work->port);
  if (handle == 0) return kFailed;
  StoreHandle(work, handle);
  return kOk;
}

}  // namespace qel
