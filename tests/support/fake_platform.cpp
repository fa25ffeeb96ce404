/*
 * Replaces the platform's serial and clock calls with static functions that all act on the one
 * live FakeLine, reached through the static current_ because a table of plain function pointers
 * cannot carry an object. Each Op function first records a Call, then checks the handle and the
 * device options, and then updates ports, devices and the virtual clock now_. Input is a per-port
 * deque of timestamped bytes filled by Send, often from the controller run on each write; reads
 * consume it up to a deadline taken from ReadTotalTimeoutConstant. BlockingRead separately models
 * a cancellable blocking read between real threads with a mutex and a condition variable.
 */
#include "tests/support/fake_platform.h"

#include <cstring>
#include <memory>
#include <stdexcept>

namespace qel::test {

// Set by the constructor and cleared by the destructor; every Op function dereferences it, so the
// table works only while a FakeLine exists.
FakeLine* FakeLine::current_ = nullptr;

const char* OpName(Op op) {
  switch (op) {
    case Op::kOpen:
      return "open";
    case Op::kGetState:
      return "get_state";
    case Op::kSetState:
      return "set_state";
    case Op::kGetTimeouts:
      return "get_timeouts";
    case Op::kSetTimeouts:
      return "set_timeouts";
    case Op::kSetupQueues:
      return "setup_queues";
    case Op::kRead:
      return "read";
    case Op::kWrite:
      return "write";
    case Op::kClose:
      return "close";
    case Op::kSleep:
      return "sleep";
    case Op::kPurge:
      return "purge";
    case Op::kTakeErrors:
      return "take_errors";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "?";
}

namespace {

// What a port reports before anything sets it: the values a driver must leave alone are
// distinctive, so a test sees when they change.
Dcb InitialDcb() {
  Dcb d{};
  d.DCBlength = 28;
  d.BaudRate = 1200;
  d.fBinary = 1;
  d.fParity = 0;
  d.fOutxCtsFlow = 1;
  d.fOutxDsrFlow = 1;
  d.fDtrControl = 1;
  d.fDsrSensitivity = 1;
  d.fTXContinueOnXoff = 1;
  d.fOutX = 1;
  d.fInX = 1;
  d.fErrorChar = 1;
  d.fNull = 1;
  d.fRtsControl = 1;
  d.fAbortOnError = 1;
  d.fDummy2 = 0x1A5A5;
  d.wReserved = 0x1234;
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.ByteSize = 7;
  d.Parity = 2;
  d.StopBits = 2;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  d.ErrorChar = 0x3F;
  d.EofChar = 0x1A;
  d.EvtChar = 0x7E;
  d.wReserved1 = 0x5678;
  return d;
}

}  // namespace

FakeLine::FakeLine() {
  // A second instance would overwrite current_ and the installed override.
  if (current_ != nullptr) throw std::logic_error("one FakeLine at a time");
  current_ = this;
  // Being shared lets NUL be opened any number of times; serial false makes get/set state,
  // timeouts and take_line_errors fail on it.
  AddDevice("NUL", DeviceOptions{.serial = false, .shared = true});
  // Installed after current_ is set, so any call through the table finds this instance.
  platform::SetOverride(&Table());
}

FakeLine::~FakeLine() {
  platform::SetOverride(nullptr);
  current_ = nullptr;
}

const platform::Ops& FakeLine::Table() {
  // A function-local static holding only static functions, so one table serves every instance.
  static const platform::Ops ops{.open = OpOpen,
                                 .get_comm_state = OpGetState,
                                 .set_comm_state = OpSetState,
                                 .get_comm_timeouts = OpGetTimeouts,
                                 .set_comm_timeouts = OpSetTimeouts,
                                 .setup_comm = OpSetupQueues,
                                 .read = OpRead,
                                 .write = OpWrite,
                                 .close = OpClose,
                                 .sleep = OpSleep,
                                 .purge_input = OpPurge,
                                 .take_line_errors = OpTakeErrors,
                                 // Files are the real ones, in the test's current folder.
                                 .open_file = platform::FileOpen,
                                 .read_file = platform::FileRead,
                                 .close_file = platform::FileClose,
                                 .now_ms = OpNowMs};
  return ops;
}

void FakeLine::AddDevice(const std::string& name, DeviceOptions options) {
  // operator[] creates the entry or reuses it; re-adding a name resets its options and settings
  // but keeps its open count.
  Device& d = devices_[name];
  d.options = options;
  d.dcb = InitialDcb();
}

DeviceOptions& FakeLine::Options(const std::string& name) {
  // at() throws std::out_of_range for an unknown name.
  return devices_.at(name).options;
}

bool FakeLine::IsOpen(const std::string& name) const {
  auto it = devices_.find(name);
  return it != devices_.end() && it->second.open > 0;
}

int FakeLine::OpenCount() const {
  // Counts ports, which OpClose erases even when it reports failure.
  return static_cast<int>(ports_.size());
}

const Dcb& FakeLine::DeviceState(const std::string& name) const {
  return devices_.at(name).dcb;
}

void FakeLine::AnswerWith(std::vector<std::string> answers, int64_t delay_ms) {
  // Shared, so the copy of the controller that OpWrite runs consumes the same queue.
  auto queue = std::make_shared<std::deque<std::string>>(answers.begin(), answers.end());
  controller_ = [queue, delay_ms](FakeLine& line, Handle h, const std::string&) {
    if (queue->empty()) return;
    line.Send(h, queue->front(), delay_ms);
    queue->pop_front();
  };
}

void FakeLine::Send(Handle h, const std::string& bytes, int64_t delay_ms, int64_t gap_ms) {
  Port* p = Find(h);
  // Bytes for an unknown or closed handle are dropped.
  if (p == nullptr) return;
  // Example: now_ 100, delay 50, gap 10, "ab": a at 150, b at 160; if the queue already ends at
  // 200, a at 200 and b at 210.
  int64_t at = now_ + delay_ms;
  // Arrivals keep their order behind what is already on its way.
  if (!p->input.empty() && p->input.back().at_ms > at) at = p->input.back().at_ms;
  for (char c : bytes) {
    p->input.push_back(Byte{at, c});
    at += gap_ms;
  }
}

void FakeLine::SendWithErrors(Handle h, const std::string& bytes, uint32_t errors,
                              int64_t delay_ms) {
  Port* p = Find(h);
  if (p == nullptr) return;
  // Marks where the new bytes start, so only they get the errors.
  const std::size_t first = p->input.size();
  Send(h, bytes, delay_ms);
  for (std::size_t i = first; i < p->input.size(); ++i) p->input[i].errors = errors;
}

void FakeLine::ReportLineErrors(Handle h, uint32_t errors) {
  if (Port* p = Find(h)) p->errors |= errors;
}

void FakeLine::Send(const std::string& bytes, int64_t delay_ms, int64_t gap_ms) {
  // Before any open last_handle_ is 0, which no port has (handles start at 0x100), so nothing is
  // sent.
  Send(last_handle_, bytes, delay_ms, gap_ms);
}

void FakeLine::FailFrom(Handle h, int64_t at_ms) {
  // A later call replaces the earlier time; reads, writes, get state and purge test it with >=.
  if (Port* p = Find(h)) p->fail_from = at_ms;
}

std::vector<Call> FakeLine::CallsOf(Op op) const {
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::string FakeLine::Written() const {
  std::string out;
  for (const Call& c : calls_) {
    // Failed writes are left out; a stalled write records no data, so it adds nothing.
    if (c.op == Op::kWrite && c.ok) out += c.data;
  }
  return out;
}

uint32_t FakeLine::ReadTimeoutMs(Handle h) const {
  auto it = ports_.find(h);
  // An unknown handle gives 0, the same as a port with no read timeout.
  return it == ports_.end() ? 0 : it->second.timeouts.ReadTotalTimeoutConstant;
}

std::vector<uint32_t> FakeLine::TimeoutsSet() const {
  std::vector<uint32_t> out;
  for (const Call& c : calls_) {
    if (c.op == Op::kSetTimeouts && c.ok) out.push_back(c.timeouts.ReadTotalTimeoutConstant);
  }
  return out;
}

std::vector<uint32_t> FakeLine::Sleeps() const {
  std::vector<uint32_t> out;
  for (const Call& c : calls_) {
    if (c.op == Op::kSleep) out.push_back(c.count);
  }
  return out;
}

// The pointer stays valid until that port is erased, since map nodes do not move.
FakeLine::Port* FakeLine::Find(Handle h) {
  auto it = ports_.find(h);
  return it == ports_.end() ? nullptr : &it->second;
}

// The returned reference lives in calls_ and may move at the next push_back, so each Op function
// fills its Call before anything else is recorded.
Call& FakeLine::Record(Op op, Handle h) {
  Call c;
  c.op = op;
  c.at_ms = now_;
  c.handle = h;
  calls_.push_back(c);
  return calls_.back();
}

Handle FakeLine::OpOpen(const char* name) {
  FakeLine& f = *current_;
  // Recorded with handle 0; the new handle is filled in only on success.
  Call& call = f.Record(Op::kOpen, 0);
  call.name = name;
  auto it = f.devices_.find(name);
  // Fails for an unknown name, or for a second open of an unshared device still open.
  if (it == f.devices_.end() || (it->second.open > 0 && !it->second.options.shared)) {
    call.ok = false;
    return platform::kInvalidHandle;
  }
  ++it->second.open;
  const Handle h = f.next_handle_++;
  Port& p = f.ports_[h];
  p.device = name;
  // Zero timeouts give a read the deadline now_: it returns at once with what has already arrived.
  p.timeouts = CommTimeouts{0, 0, 0, 0, 0};
  f.last_handle_ = h;
  call.handle = h;
  return h;
}

bool FakeLine::OpGetState(Handle h, Dcb* dcb) {
  FakeLine& f = *current_;
  Call& call = f.Record(Op::kGetState, h);
  Port* p = f.Find(h);
  if (p == nullptr || !f.devices_.at(p->device).options.serial || f.now_ >= p->fail_from) {
    call.ok = false;
    return false;
  }
  // The caller's DCBlength is kept; everything else comes from the device.
  const uint32_t length = dcb->DCBlength;
  *dcb = f.devices_.at(p->device).dcb;
  dcb->DCBlength = length;
  return true;
}

bool FakeLine::OpSetState(Handle h, const Dcb* dcb) {
  FakeLine& f = *current_;
  Call& call = f.Record(Op::kSetState, h);
  // Arguments are recorded before the checks, so refused calls still show what was asked.
  call.dcb = *dcb;
  Port* p = f.Find(h);
  if (p == nullptr || !f.devices_.at(p->device).options.serial ||
      f.devices_.at(p->device).options.refuse_settings) {
    call.ok = false;
    return false;
  }
  // Settings live on the device, not the port: all its handles share them and they outlast a
  // close.
  f.devices_.at(p->device).dcb = *dcb;
  return true;
}

bool FakeLine::OpGetTimeouts(Handle h, CommTimeouts* t) {
  FakeLine& f = *current_;
  Call& call = f.Record(Op::kGetTimeouts, h);
  Port* p = f.Find(h);
  if (p == nullptr || !f.devices_.at(p->device).options.serial) {
    call.ok = false;
    return false;
  }
  *t = p->timeouts;
  return true;
}

bool FakeLine::OpSetTimeouts(Handle h, const CommTimeouts* t) {
  FakeLine& f = *current_;
  Call& call = f.Record(Op::kSetTimeouts, h);
  call.timeouts = *t;
  Port* p = f.Find(h);
  if (p == nullptr || !f.devices_.at(p->device).options.serial ||
      f.devices_.at(p->device).options.refuse_timeouts) {
    call.ok = false;
    return false;
  }
  p->timeouts = *t;
  return true;
}

bool FakeLine::OpSetupQueues(Handle h, uint32_t in, uint32_t out) {
  FakeLine& f = *current_;
  Call& call = f.Record(Op::kSetupQueues, h);
  call.count = in;
  call.count2 = out;
  Port* p = f.Find(h);
  // Unlike the other settings calls this accepts non-serial devices such as NUL; the sizes are
  // only recorded.
  if (p == nullptr || f.devices_.at(p->device).options.refuse_queues) {
    call.ok = false;
    return false;
  }
  return true;
}

bool FakeLine::OpRead(Handle h, void* buf, uint32_t n, uint32_t* got) {
  FakeLine& f = *current_;
  Call& call = f.Record(Op::kRead, h);
  call.count = n;
  *got = 0;
  Port* p = f.Find(h);
  if (p == nullptr || f.now_ >= p->fail_from) {
    call.ok = false;
    return false;
  }
  // Through int32_t a value of 2^31 or more turns negative and counts as no wait.
  const auto total = static_cast<int32_t>(p->timeouts.ReadTotalTimeoutConstant);
  const int64_t deadline = f.now_ + (total > 0 ? total : 0);
  auto* bytes = static_cast<char*>(buf);
  // Example: now_ 0, timeout 100, bytes at 30 and 150, n 2: the first is taken and now_ becomes
  // 30; 150 is past the deadline, so the loop ends and the clock goes to 100, returning one byte.
  while (*got < n) {
    if (p->input.empty() || p->input.front().at_ms > deadline) break;
    const Byte b = p->input.front();
    if (b.at_ms > f.now_) f.now_ = b.at_ms;
    // A hang-up before this byte arrives stops the clock at fail_from and leaves the byte queued.
    if (f.now_ >= p->fail_from) {
      f.now_ = p->fail_from;
      break;
    }
    p->input.pop_front();
    // Errors of bytes handed out become pending for take_line_errors.
    p->errors |= b.errors;
    bytes[(*got)++] = b.c;
    call.data += b.c;
  }
  if (*got < n) {
    // Nothing more comes in time: the read waits out its timeout, or ends at a hang-up.
    if (p->fail_from <= deadline) {
      if (p->fail_from > f.now_) f.now_ = p->fail_from;
      if (*got == 0) {
        call.ok = false;
        return false;
      }
      return true;
    }
    // When the count is met the clock stays at the last byte's arrival instead.
    f.now_ = deadline;
  }
  return true;
}

bool FakeLine::OpWrite(Handle h, const void* buf, uint32_t n, uint32_t* written) {
  FakeLine& f = *current_;
  Call& call = f.Record(Op::kWrite, h);
  call.count = n;
  *written = 0;
  Port* p = f.Find(h);
  if (p == nullptr || f.now_ >= p->fail_from) {
    call.ok = false;
    return false;
  }
  const DeviceOptions& o = f.devices_.at(p->device).options;
  if (o.stall_writes) {
    // Computed in 64 bits from 32-bit fields; e.g. multiplier 10, n 5, constant 50 advances the
    // clock 100 ms, reporting success with 0 written.
    const int64_t total = static_cast<int64_t>(p->timeouts.WriteTotalTimeoutMultiplier) * n +
                          p->timeouts.WriteTotalTimeoutConstant;
    if (total > 0) {
      f.now_ += total;
    } else {
      f.write_hung_ = true;
    }
    return true;
  }
  uint32_t take = n;
  // 0 means no limit; e.g. short_write 3 with n 10 takes 3.
  if (o.short_write != 0 && o.short_write < n) take = o.short_write;
  std::string data(static_cast<const char*>(buf), take);
  call.data = data;
  *written = take;
  // Writes to NUL never reach the controller.
  if (p->device != "NUL" && f.controller_) {
    // Calling a copy keeps the running function alive if it calls SetController.
    Controller controller = f.controller_;  // it may replace itself
    controller(f, h, data);
  }
  return true;
}

bool FakeLine::OpClose(Handle h) {
  FakeLine& f = *current_;
  Call& call = f.Record(Op::kClose, h);
  Port* p = f.Find(h);
  if (p == nullptr) {
    call.ok = false;
    return false;
  }
  // As the real back-ends do: a close the system reports as failed still ends the handle.
  const bool fails = f.devices_.at(p->device).options.close_fails;
  // The device count drops and the handle ends even when close_fails makes it report failure.
  --f.devices_.at(p->device).open;
  f.ports_.erase(h);
  call.ok = !fails;
  return !fails;
}

void FakeLine::OpSleep(uint32_t ms) {
  FakeLine& f = *current_;
  Call& call = f.Record(Op::kSleep, 0);
  call.count = ms;
  f.now_ += ms;
}

// The virtual clock; not recorded, so that reading it leaves the call trace as it was.
uint64_t FakeLine::OpNowMs() {
  return static_cast<uint64_t>(current_->now_);
}

bool FakeLine::OpPurge(Handle h) {
  FakeLine& f = *current_;
  Call& call = f.Record(Op::kPurge, h);
  Port* p = f.Find(h);
  if (p == nullptr || f.now_ >= p->fail_from) {
    call.ok = false;
    return false;
  }
  // What has arrived by now goes, with the errors reported so far; what is still on its way
  // comes later.
  while (!p->input.empty() && p->input.front().at_ms <= f.now_) {
    call.data += p->input.front().c;
    p->input.pop_front();
  }
  // Pending errors go, but errors attached to still-queued bytes come back once those bytes are
  // read.
  p->errors = 0;
  return true;
}

bool FakeLine::OpTakeErrors(Handle h, uint32_t* errors) {
  FakeLine& f = *current_;
  Call& call = f.Record(Op::kTakeErrors, h);
  *errors = 0;
  Port* p = f.Find(h);
  if (p == nullptr || !f.devices_.at(p->device).options.serial ||
      !f.devices_.at(p->device).options.reports_line_errors) {
    call.ok = false;
    return false;
  }
  *errors = p->errors;
  // Cleared on taking, so each error is reported once.
  p->errors = 0;
  call.count = *errors;
  return true;
}

BlockingRead::End BlockingRead::Run(int cancels_before, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_);
  // Cancels counted here came while waiting_ was false and so did not set cancelled_.
  changed_.wait(lock, [&] { return cancels_ >= cancels_before; });
  waiting_ = true;
  // The predicate form returns whether cancelled_ was set when the wait ended, by a cancel or the
  // timeout.
  const bool cancelled = changed_.wait_for(lock, timeout, [&] { return cancelled_; });
  waiting_ = false;
  return cancelled ? End::kCancelled : End::kTimedOut;
}

bool BlockingRead::Cancel() {
  std::lock_guard<std::mutex> lock(m_);
  ++cancels_;
  // Only a cancel that finds the reader waiting ends it; an earlier one is just counted.
  if (waiting_) cancelled_ = true;
  changed_.notify_all();
  return waiting_;
}

int BlockingRead::Cancels() const {
  // Locked because Run and Cancel run on other threads.
  std::lock_guard<std::mutex> lock(m_);
  return cancels_;
}

}  // namespace qel::test
