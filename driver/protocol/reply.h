// Collecting a controller's answer to one request: the echo, the data block, the trailer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/platform/platform.h"
#include "driver/protocol/scan.h"

namespace qel {

inline constexpr std::size_t kReplyBufferSize = 100;
inline constexpr char kStx = '\x02';
inline constexpr char kEtx = '\x03';

enum ReplyResult : uint8_t {
  kReplyAccepted = 0,  // a block passed the check and its trailer was read through its ETX
  kReplyTooLong = 1,   // the 99th character of the call arrived during the reply phase
  kReplyFailed = 2,    // a character did not come, three blocks were rejected, or the trailer
                       // ran to the 99th character
};

// The line an answer is read from: its port, its reply timeout and the trailer timeout for the
// trailer phase (ticks, as the caller took them), and its number for the log.
struct ReplyLine {
  platform::Handle port;
  int32_t reply_ticks;
  int32_t trailer_ticks;
  uint16_t number;
};

// Collects one answer into reply (kReplyBufferSize bytes, zero-filled by the caller before its
// first call for a command and passed untouched to every later one). *reply_length is the count
// stored through the block's ETX, and 0 after a block that the port received with a line error
// (parity, framing, overrun, break: line_io.h), which is rejected. name is the gate name the echo
// is compared with, terminated and at most 31 characters long.
// *accepted (when given) tells whether the stored block is one the reader accepted: true also
// when the trailer then failed (kReplyFailed with an accepted block), false when the last block was
// rejected or none came. sent (when given) is the request text as sent, without its CR, that the
// echo before a block must end with (EchoAnswersRequest, driver/protocol/echo.h); without it,
// the gate name. *received (when given) is the count of characters the call read: 0 when the
// line stayed silent.
ReplyResult ReadReply(const ReplyLine& line, const char* name, char* reply, uint16_t* reply_length,
                      bool* accepted = nullptr, const char* sent = nullptr,
                      std::size_t sent_length = 0, uint16_t* received = nullptr);

}  // namespace qel
