// The reply reader.
//
// An answer arrives as three pieces: the echo of the request (which begins with the gate name),
// the data block STX ... ETX, and a trailer up to the next ETX. The reply phase stores what
// arrives until an ETX, restarting the store at every STX, where it also compares the stored echo
// with the gate name. The stored block then goes to the response check; a rejected block is
// followed by another attempt that reads on from the line without a new request (three attempts
// at most). The trailer phase reads and discards up to the next ETX under the trailer timeout.
// One counter limits the whole call: its 99th character ends it.
//
// A block whose echo is a complete request for another gate (a late answer to an earlier
// request, still on its way when this request went out) is not this gate's answer: besides the
// echo warning, it counts as a rejected block, and so does what is read on behind it until the
// next STX. Nothing of it is accepted; within the three attempts the reader reads on to this
// gate's own answer. Any other echo mismatch (noise, a cut echo, none at all) only warns.
#include "driver/protocol/reply.h"

#include <cstring>

#include "driver/abi/fields.h"
#include "driver/abi/log.h"
#include "driver/abi/log_text.h"
#include "driver/platform/platform.h"
#include "driver/protocol/response.h"
#include "driver/serial/line_io.h"
#include "driver/serial/serial.h"

namespace qel {

namespace {

constexpr int kTriesPerCharacter = 3;
constexpr uint32_t kTryPauseMs = 50;
constexpr int kAttempts = 3;
constexpr uint16_t kExchangeLimit = 99;
constexpr std::size_t kMaxRequestText = 49;  // a request text, its CR included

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

}  // namespace

bool IsOtherRequestsEcho(const char* echo, std::size_t count, const char* expected,
                         std::size_t expected_length, bool whole_text) {
  if (expected_length == 0) return false;  // an empty name compares nothing, as the echo check
  std::size_t i = 0;
  while (i < count && (echo[i] == kCr || echo[i] == '\n' || echo[i] == '\0')) ++i;
  if (i == count || (echo[i] != '$' && echo[i] != '@')) return false;
  if (echo[count - 1] != kCr || count - i > kMaxRequestText) return false;
  // A request text is printable up to its CR: a control byte inside makes it a garbled echo.
  for (std::size_t j = i; j + 1 < count; ++j) {
    if (echo[j] <= ' ' || echo[j] == '\x7F') return false;
  }
  const char* body = echo + i;
  const std::size_t body_length = count - 1 - i;
  std::size_t name_length = 0;
  while (name_length < body_length && body[name_length] != '=') ++name_length;
  if (name_length > kMaxGateName) return false;  // longer than any gate name
  std::size_t expected_name = 0;
  while (expected_name < expected_length && expected[expected_name] != '=') ++expected_name;
  // The names without regard to case, the rest ('=' and the value) as sent.
  if (name_length != expected_name) return true;
  for (std::size_t k = 0; k < name_length; ++k) {
    if (UpperAscii(body[k]) != UpperAscii(expected[k])) return true;
  }
  if (!whole_text) return false;
  const std::size_t rest = body_length - name_length;
  return rest != expected_length - expected_name ||
         std::memcmp(body + name_length, expected + expected_name, rest) != 0;
}

ReplyResult ReadReply(const ReplyLine& line, const char* name, char* reply, uint16_t* reply_length,
                      bool* accepted, const char* sent, std::size_t sent_length,
                      uint16_t* received) {
  *reply_length = 0;
  if (accepted != nullptr) *accepted = false;
  const std::size_t name_length = std::strlen(name);
  const platform::Handle port = line.port;

  uint16_t store = 0;
  uint16_t counted = 0;
  uint16_t& exchanged = received != nullptr ? *received : counted;  // characters read so far
  exchanged = 0;
  int rejected = 0;
  char c = 0;
  uint16_t echo_start = 0;     // where what arrived after the last ETX begins in reply
  bool other_request = false;  // the block at reply[0] answers another gate's request

  for (;;) {
    (void)SerSetReadTimeout(port, line.reply_ticks);
    c = 0;
    while (c != kEtx) {
      if (!ReadCharacter(port, &c)) return kReplyFailed;
      if (++exchanged == kExchangeLimit) return kReplyTooLong;
      if (c == kStx) {
        // Compared with the request text as sent where the caller gives it, else the name.
        other_request = store > echo_start &&
                        IsOtherRequestsEcho(
                            reply + echo_start, store - echo_start, sent != nullptr ? sent : name,
                            sent != nullptr ? sent_length : name_length, sent != nullptr);
        store = 0;
        echo_start = 0;
        // What is stored before the STX is the echo.
        if (std::strncmp(reply, name, name_length) != 0) {
          err(kLogWarning,
              "QELPRV: CheckResponseData() The response (%s) is not regarding the tag read (%s)",
              LogText(reply).c_str(), LogText(name).c_str());
        }
      }
      reply[store++] = c;  // store < exchanged <= 98, so indices 98 and 99 stay untouched
      if (c == kEtx) {
        *reply_length = store;
        echo_start = store;
      }
    }
    if (!other_request && CheckResponseData(reply, *reply_length, name, line.number) == 0) break;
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
  (void)SerSetReadTimeout(port, line.reply_ticks);
  return kReplyAccepted;
}

}  // namespace qel
