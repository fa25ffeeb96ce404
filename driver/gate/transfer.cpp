// Gate reads and writes.
//
// Around the exchange sits the line's health (driver/line/health.h): a line that its settings
// file lets go off scan answers a read or write with 2 at once while off scan, and its probe
// makes one attempt. Line health gates ("$=..." and "@=...", driver/gate/health_gates.h) are
// served without the line and refuse writes.
//
// A read sends "NAME\r" and takes the value from the data block of the answer: the block's text
// from its fourth character (after the STX and the two header characters) up to its first CR.
// A write sends "NAME=VALUE\r" and looks for a controller error report in the data block. Each
// exchange is made up to five times; a read pauses 50 ms and drains the input before each repeat.
// Every read and write that reaches the line ends with its post-transaction pause (at most one
// minute); one refused for bad input from the host uses no line and makes no pause. A request
// that the port does not take within the line's write bound ends the command with 2.
//
// What is judged at each attempt:
//   read:  an accepted answer whose block text is a controller error report ("ERROR nn") ends the
//          read with 1 and stores nothing; one whose text holds no number counts as unanswered.
//          With MSG_CONFIRM_VALUES = 1 on the line (driver/line/line_state.h), the value text
//          must also be one whole number and nothing else (else: unanswered, as garbled), and a
//          value that differs from the one the value area holds is stored only when two answers
//          in a row carry the same value text; the five attempts are the budget.
//   write: only a data block that the reader accepted (an STX after this request's own echo,
//          driver/protocol/echo.h) and that holds no error report confirms the write (0),
//          whether or not its trailer came. An error report in such a block sets 1 and tries
//          again. Anything else (no block, a block without STX, without this request's echo,
//          another gate's answer or error report) counts as unanswered: the result stays as it
//          was (2 at first), so a refused, garbled or foreign answer is never reported as done,
//          and a report that cannot be tied to this request is never pinned on its gate.
#include "driver/gate/transfer.h"

#include <cmath>
#include <cstring>

#include "driver/abi/log.h"
#include "driver/abi/log_text.h"
#include "driver/gate/health_gates.h"
#include "driver/gate/values.h"
#include "driver/line/health.h"
#include "driver/line/line_state.h"
#include "driver/line/trailer_timeout.h"
#include "driver/platform/platform.h"
#include "driver/protocol/reply.h"
#include "driver/protocol/response.h"
#include "driver/protocol/scan.h"
#include "driver/serial/line_io.h"

namespace qel {

namespace {

constexpr int kAttempts = 5;
constexpr uint32_t kRepeatPauseMs = 50;
constexpr std::size_t kRequestSize = 50;  // 49 characters, CR included
constexpr std::size_t kBlockTextOffset = 3;
constexpr std::size_t kErrorTextSize = 64;
constexpr uint32_t kMaxPostPauseMs = 60000;

// The host's gate name, copied when it ends within 32 bytes. A longer one is refused; out then
// holds its first 31 characters, for the log. Nothing is read past the 32nd byte.
bool TakeGateName(const char* name, char (&out)[kGateNameFieldSize]) {
  std::memset(out, 0, sizeof out);
  if (name == nullptr) return false;
  const std::size_t length = FieldLength(name, kGateNameFieldSize);
  std::memcpy(out, name, length < kGateNameFieldSize ? length : kMaxGateName);
  return length < kGateNameFieldSize;
}

// Checks what the host passed with a gate read or write. A refusal is logged in one line that
// names the operation and, where it can be printed safely, the gate; nothing has been sent then
// and the value area is untouched.
bool CheckTransfer(const DriverRequest* request, const char* operation,
                   char (&name)[kGateNameFieldSize]) {
  if (request == nullptr || request->arg == nullptr) {
    err(kLogNotice, "QELPRV: %s() refused: no gate record", operation);
    return false;
  }
  const auto* gate = static_cast<const GateTransfer*>(request->arg);
  if (gate->name == nullptr) {
    err(kLogNotice, "QELPRV: %s() refused: no gate name", operation);
    return false;
  }
  if (!TakeGateName(gate->name, name)) {
    err(kLogNotice, "QELPRV: %s() Tag %s...: refused: name longer than 31 characters", operation,
        LogText(name).c_str());
    return false;
  }
  if (request->work == nullptr) {
    err(kLogNotice, "QELPRV: %s() Tag %s: refused: no line work area", operation,
        LogText(name).c_str());
    return false;
  }
  if (gate->value == nullptr) {
    err(kLogNotice, "QELPRV: %s() Tag %s: refused: no value area", operation,
        LogText(name).c_str());
    return false;
  }
  return true;
}

// A name goes out as the request's text as it is: an '=' in it would make a read a write on the
// controller ("$A=B\r" writes B to $A), and a control byte (a CR ends a request) would split or
// garble it. Such a name is refused before anything is sent. The health gates ("$=", "@=") are
// served before this and never reach the line.
bool RefuseUnsendableName(const char* name, const char* operation) {
  for (const char* p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '=' || c < 0x20 || c == 0x7F) {
      err(kLogNotice, "QELPRV: %s() Tag %s: refused: the name holds '=' or a control character",
          operation, LogText(name).c_str());
      return true;
    }
  }
  return false;
}

uint16_t BlockTextLength(uint16_t reply_length) {
  return reply_length > kBlockTextOffset ? static_cast<uint16_t>(reply_length - kBlockTextOffset)
                                         : 0;
}

bool HoldsNumber(int32_t type, const char* text) {
  bool found = false;
  if (type == kTypeFloat) {
    (void)ParseFloatValue(text, &found);
  } else if (type == kTypeWord) {
    (void)ParseWordValue(text, &found);
  } else {
    found = true;  // nothing is converted for other types
  }
  return found;
}

// Whether the value text gives the value the area already holds, as it would be stored.
bool EqualsHeld(const GateTransfer& gate, const char* text) {
  bool found = false;
  const auto* held = static_cast<const unsigned char*>(gate.value);
  if (gate.type == kTypeFloat) {
    const float f = ParseFloatValue(text, &found);
    return std::memcmp(held, &f, sizeof f) == 0;
  }
  if (gate.type == kTypeWord) {
    const uint16_t w = ParseWordValue(text, &found);
    return held[2] == (w & 0xFF) && held[3] == (w >> 8);
  }
  return true;  // nothing is stored for other types
}

void LogControllerError(const char* name, uint16_t reported) {
  char text[kErrorTextSize];
  err(kLogNotice, "QELPRV: Tag %s: %s", LogText(name).c_str(),
      ControllerErrorText(ControllerErrorNumber(reported), text, sizeof text));
}

// The pause as the work area gives it, held at one minute: a work area the host did not zero
// could hold anything, and 0xFFFFFFFF is an endless sleep on Windows.
void PostTransactionPause(const LineWorkArea* work) {
  const uint32_t ms = work->post_pause_ms < kMaxPostPauseMs ? work->post_pause_ms : kMaxPostPauseMs;
  platform::Current().sleep(ms);
}

// What the reply reader needs of the request's line: its port, its reply timeout, the
// process-wide trailer timeout as it is now, and the low 16 bits of its number for the log.
ReplyLine LineOf(const DriverRequest& request) {
  return ReplyLine{request.work->port_handle, request.work->reply_timeout, CurrentTrailerTimeout(),
                   static_cast<uint16_t>(request.line)};
}

}  // namespace

void StoreValue(const GateTransfer& gate, const char* text) {
  bool found = false;
  auto* value = static_cast<unsigned char*>(gate.value);
  if (gate.type == kTypeFloat) {
    const float f = ParseFloatValue(text, &found);
    std::memcpy(value, &f, sizeof f);
  } else if (gate.type == kTypeWord) {
    const uint16_t w = ParseWordValue(text, &found);
    value[2] = static_cast<unsigned char>(w & 0xFF);
    value[3] = static_cast<unsigned char>(w >> 8);
  }
}

Result SingleRead(DriverRequest* request) {
  char name[kGateNameFieldSize];
  if (!CheckTransfer(request, "SingleRead", name)) return kRefused;
  const auto* gate = static_cast<const GateTransfer*>(request->arg);
  if (IsHealthGateName(name)) return ReadHealthGate(*request, *gate, name);
  if (RefuseUnsendableName(name, "SingleRead")) return kRefused;
  LineCall call(request->line, false);  // the line's off-scan gate and counters
  if (call.Skip()) return kFailed;
  const LineWorkArea* work = request->work;
  const ReplyLine line = LineOf(*request);  // the trailer timeout taken once for the whole read
  const WriteBound bound = WriteBoundOf(work->port.params, work->reply_timeout);

  Result result = kFailed;
  uint16_t reported = 0;
  char text[kRequestSize];
  const std::size_t name_length = std::strlen(name);  // at most 31: "NAME\r" fits
  std::memcpy(text, name, name_length);
  text[name_length] = kCr;
  text[name_length + 1] = '\0';
  const auto text_length = static_cast<uint32_t>(name_length + 1);

  char reply[kReplyBufferSize] = {};
  char value_text[kReplyBufferSize] = {};
  uint16_t reply_length = 0;
  // Confirmed values: the value text of the last answer that brought a new value, waiting for a
  // second answer that agrees.
  const bool confirm = ConfirmValues(request->line);
  char unconfirmed[kReplyBufferSize] = {};
  bool waiting = false;
  bool confirming = false;  // the last attempt's answer came whole; this one only asks again

  for (int attempt = 1; attempt <= call.Attempts(kAttempts); ++attempt) {
    // A repeat after an attempt that went wrong waits for the rest of its answer and drains it;
    // asking again to confirm a value follows a whole answer (trailer read), and only the
    // discard before the request runs.
    if (attempt > 1 && !confirming) {
      platform::Current().sleep(kRepeatPauseMs);
      DrainInput(line.port, line.reply_ticks, line.trailer_ticks);
    }
    confirming = false;
    DiscardInput(line.port);
    bool stalled = false;
    // A port that does not take the request in time (flow control, a stalled adapter) ends the
    // read: asking again would only wait out the same bound.
    const bool sent = SendString(line.port, bound, text, text_length, &stalled);
    if (!sent && stalled) {
      call.Attempt(false, 0);
      break;
    }
    uint16_t received = 0;
    const ReplyResult replied =
        ReadReply(line, name, reply, &reply_length, nullptr, text, text_length - 1, &received);
    call.Attempt(sent, received);
    if (replied != kReplyAccepted) continue;

    std::memset(value_text, 0, sizeof value_text);
    const uint16_t block_length = BlockTextLength(reply_length);
    CopyToCR(reply + kBlockTextOffset, block_length, value_text);
    if (CheckErrorReport(value_text, name, line.number, &reported)) {
      // The controller rejected the read: nothing to store, and asking again will not help.
      result = kRefused;
      break;
    }
    if (!HoldsNumber(gate->type, value_text)) continue;  // no value came: unanswered
    if (confirm) {
      if (!IsWholeNumberText(gate->type, value_text)) {
        waiting = false;  // a garbled answer breaks the row
        continue;
      }
      if (!EqualsHeld(*gate, value_text) &&
          (!waiting || std::strcmp(unconfirmed, value_text) != 0)) {
        std::memcpy(unconfirmed, value_text, sizeof unconfirmed);
        waiting = true;  // a new value: asked once more
        confirming = true;
        continue;
      }
    }
    result = kOk;
    break;
  }

  if (result == kFailed && unconfirmed[0] != '\0') {  // a new value came, never confirmed
    err(kLogNotice,
        "QELPRV: SingleRead() Tag %s: no two answers in a row agreed on the new value %s",
        LogText(name).c_str(), LogText(unconfirmed).c_str());
  }
  if (result != kOk) {
    err(kLogNotice, "QELPRV: SingleRead() Tag %s: Read failed. rc = %d ", LogText(name).c_str(),
        static_cast<int>(result));
  }
  if (result == kRefused) LogControllerError(name, reported);
  if (result == kOk) StoreValue(*gate, value_text);
  call.End(result);
  PostTransactionPause(work);
  return result;
}

Result SingleWrite(DriverRequest* request) {
  char name[kGateNameFieldSize];
  if (!CheckTransfer(request, "SingleWrite", name)) return kRefused;
  if (IsHealthGateName(name)) return RefuseHealthGateWrite(name);
  if (RefuseUnsendableName(name, "SingleWrite")) return kRefused;
  const auto* gate = static_cast<const GateTransfer*>(request->arg);
  const LineWorkArea* work = request->work;
  const ReplyLine line = LineOf(*request);  // the trailer timeout taken once for the whole write
  const WriteBound bound = WriteBoundOf(work->port.params, work->reply_timeout);

  // The request text, built once from the low 16 bits of the type.
  char text[kRequestSize];
  int length = -1;
  const auto* value = static_cast<const unsigned char*>(gate->value);
  const auto type = static_cast<uint16_t>(static_cast<uint32_t>(gate->type) & 0xFFFFu);
  if (type == kTypeWord) {
    const auto word = static_cast<uint16_t>(value[2] | (value[3] << 8));
    length = FormatWordWrite(text, sizeof text, name, word);
  } else if (type == kTypeFloat) {
    float f = 0;
    std::memcpy(&f, value, sizeof f);
    if (!std::isfinite(f)) {
      err(kLogNotice, "QELPRV: SingleWrite() Tag %s: refused: the value is not a finite number",
          LogText(name).c_str());
      return kRefused;
    }
    length = FormatFloatWrite(text, sizeof text, name, f);
    if (length < 0) {
      err(kLogNotice,
          "QELPRV: SingleWrite() Tag %s: refused: the request text would be longer than 49 "
          "characters",
          LogText(name).c_str());
      return kRefused;
    }
  } else {
    err(kLogNotice, "QELPRV: SingleWrite() Tag %s: refused: gate type %d cannot be written",
        LogText(name).c_str(), static_cast<int>(gate->type));
    return kRefused;
  }

  LineCall call(request->line, true);  // the line's off-scan gate and counters
  if (call.Skip()) return kFailed;
  Result result = kFailed;
  uint16_t reported = 0;
  char reply[kReplyBufferSize] = {};
  uint16_t reply_length = 0;

  for (int attempt = 1; attempt <= call.Attempts(kAttempts); ++attempt) {
    DiscardInput(line.port);
    bool stalled = false;
    const bool sent = SendString(line.port, bound, text, static_cast<uint32_t>(length), &stalled);
    if (!sent && stalled) {
      call.Attempt(false, 0);
      result = kFailed;  // the request did not go out in time: a failure, whatever came before
      break;
    }
    bool accepted = false;
    uint16_t received = 0;
    (void)ReadReply(line, name, reply, &reply_length, &accepted, text,
                    static_cast<std::size_t>(length) - 1, &received);
    call.Attempt(sent, received);
    // No block of this request (none came, or the reader rejected every one it saw: no STX,
    // no echo of this request, another gate's answer): unanswered, whatever the block held.
    if (!accepted) continue;
    const uint16_t number = CheckResponseData(reply + kBlockTextOffset,
                                              BlockTextLength(reply_length), name, line.number);
    if (number != 0) {
      reported = number;
      result = kRefused;
      continue;
    }
    result = kOk;
    break;
  }

  if (result != kOk) {
    err(kLogNotice, "QELPRV: Tag %s: Write failed. rc = %d ", LogText(name).c_str(),
        static_cast<int>(result));
  }
  if (result == kRefused) LogControllerError(name, reported);
  call.End(result);
  PostTransactionPause(work);
  return result;
}

namespace {

Result RefuseBlockTransfer(const DriverRequest* request, bool read) {
  char name[kGateNameFieldSize] = {};
  bool whole = true;
  if (request != nullptr && request->arg != nullptr) {
    const char* given = static_cast<const GateTransfer*>(request->arg)->name;
    whole = TakeGateName(given, name) || given == nullptr;
  }
  // A name of 32 characters or more is shown cut to 31 with the marker the other refusals use.
  const char* cut = whole ? "" : "...";
  if (read) {
    err(kLogNotice, "QELPR: BlockRead() not supported! Tag '%s%s'", LogText(name).c_str(), cut);
  } else {
    err(kLogNotice, "QELPR: BlockWrite() not supported! Tag '%s%s'", LogText(name).c_str(), cut);
  }
  return kRefused;
}

}  // namespace

Result BlockRead(DriverRequest* request) {
  return RefuseBlockTransfer(request, true);
}
Result BlockWrite(DriverRequest* request) {
  return RefuseBlockTransfer(request, false);
}

}  // namespace qel
