// The reply reader.
//
// An answer arrives as three pieces: the echo of the request, the data block STX ... ETX, and a
// trailer up to the next ETX. The reply phase stores what arrives until an ETX, restarting the
// store at every STX. The stored block then is judged; a rejected block is followed by another
// attempt that reads on from the line without a new request (three attempts at most). The
// trailer phase reads and discards up to the next ETX under the trailer timeout. One counter
// limits the whole call: its 99th character ends it.
//
// A block is accepted only when it is this request's answer by the rule of EchoAnswersRequest
// (driver/protocol/echo.h): it begins with STX and what arrived before that STX ends with the
// request's own text. Every other block (no STX, no echo, a cut or prefixed echo, another gate's
// answer still on its way when this request went out) is rejected: a level-8 line, nothing
// accepted, and the reader reads on, within its three attempts, to this request's own answer.
// A rejected block is never searched for an error report: a report that cannot be tied to this
// request is not pinned on its gate.
//
// A block whose bytes (or the bytes before it since the last block) the port received with a
// line error (parity, framing, overrun, break) is corrupt whatever it reads: it is a rejected
// block, with a warning that names the error, and it is not even checked for an error report;
// so is what is read on behind it until the next STX.
#include "driver/protocol/reply.h"

#include <cstring>

#include "driver/abi/fields.h"
#include "driver/abi/log.h"
#include "driver/abi/log_text.h"
#include "driver/platform/platform.h"
#include "driver/protocol/echo.h"
#include "driver/protocol/response.h"
#include "driver/serial/line_io.h"
#include "driver/serial/serial.h"

namespace qel {

namespace {

constexpr int kTriesPerCharacter = 3;
constexpr uint32_t kTryPauseMs = 50;
constexpr int kAttempts = 3;
constexpr uint16_t kExchangeLimit = 99;

// Up to three tries for one character, 50 ms apart.
bool ReadCharacter(platform::Handle port, char* c) {
  for (int attempt = 1; attempt <= kTriesPerCharacter; ++attempt) {
    if (RecvString(port, c, 1)) return true;
    if (attempt < kTriesPerCharacter) platform::Current().sleep(kTryPauseMs);
  }
  err(kLogNotice,
      "QELPRV: ReadReply() Failed to read a character from PLC (Returning Recovery Error)");
  return false;
}

// Takes the port's line errors at the end of a block: true, after a warning, when there were any.
bool LineErrorIn(platform::Handle port, const char* name) {
  const uint32_t errors = TakeLineErrors(port);
  if (errors == 0) return false;
  char names[kLineErrorNamesSize];
  NameLineErrors(errors, names, sizeof names);
  err(kLogWarning, "QELPRV: ReadReply() Line error in the response (%s) : Gate %s", names,
      LogText(name).c_str());
  return true;
}

}  // namespace

ReplyResult ReadReply(const ReplyLine& line, const char* name, char* reply, uint16_t* reply_length,
                      bool* accepted, const char* sent, std::size_t sent_length,
                      uint16_t* received) {
  *reply_length = 0;
  if (accepted != nullptr) *accepted = false;
  const std::size_t name_length = std::strlen(name);
  const platform::Handle port = line.port;

  // The request text the echo must end with; without it, the gate name.
  const char* expected = sent != nullptr ? sent : name;
  const std::size_t expected_length = sent != nullptr ? sent_length : name_length;

  uint16_t store = 0;
  uint16_t counted = 0;
  uint16_t& exchanged = received != nullptr ? *received : counted;  // characters read so far
  exchanged = 0;
  int rejected = 0;
  char c = 0;
  uint16_t echo_start = 0;  // where what arrived after the last ETX begins in reply
  bool own = false;         // the block at reply[0] began with STX after this request's echo
  bool spoiled = false;     // the block at reply[0] came with a line error

  for (;;) {
    (void)SerSetReadTimeout(port, line.reply_ticks);
    c = 0;
    while (c != kEtx) {
      if (!ReadCharacter(port, &c)) return kReplyFailed;
      if (++exchanged == kExchangeLimit) return kReplyTooLong;
      if (c == kStx) {
        // What is stored before the STX, since the last ETX, is the echo.
        const std::size_t echo_length = store - echo_start;
        own = EchoAnswersRequest(reply + echo_start, echo_length, expected, expected_length);
        spoiled = false;
        if (!own) {
          err(kLogWarning,
              "QELPRV: CheckResponseData() The response (%s) is not regarding the tag read (%s)",
              LogText(reply + echo_start, echo_length).c_str(), LogText(name).c_str());
        }
        store = 0;
        echo_start = 0;
      }
      reply[store++] = c;  // store < exchanged <= 98, so indices 98 and 99 stay untouched
      if (c == kEtx) {
        *reply_length = store;
        echo_start = store;
      }
    }
    // What is read on behind a spoiled block, up to the next STX, is spoiled with it.
    if (LineErrorIn(port, name)) spoiled = true;
    if (spoiled) *reply_length = 0;  // no block at all: nothing of it is parsed or kept
    // A block without STX, after an echo that is not this request's, or spoiled by a line error,
    // is never checked for an error report: it is rejected as it is.
    const bool accept =
        own && !spoiled && CheckResponseData(reply, *reply_length, name, line.number) == 0;
    own = false;  // what follows this ETX needs an STX and an echo of its own
    if (accept) break;
    err(kLogWarning,
        "QELPRV: ReadReply() Wrong response has been received : Gate %s, Received : %s",
        LogText(name).c_str(), LogText(reply).c_str());
    if (++rejected == kAttempts) {
      err(kLogNotice, "QELPRV: ReadReply() Maximum retry count reached.");
      return kReplyFailed;
    }
  }

  if (accepted != nullptr) *accepted = true;
  (void)SerSetReadTimeout(port, line.trailer_ticks);
  c = 0;
  while (c != kEtx) {
    if (!ReadCharacter(port, &c)) return kReplyFailed;
    if (++exchanged == kExchangeLimit) {
      err(kLogNotice, "QELPRV: ReadReply() 99 bytes read and ETX not found!");
      return kReplyFailed;
    }
  }
  (void)TakeLineErrors(port);  // errors in the trailer spoil nothing that is kept
  (void)SerSetReadTimeout(port, line.reply_ticks);
  return kReplyAccepted;
}

}  // namespace qel
