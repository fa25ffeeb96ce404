#include "driver/line/settings.h"

#include <cstdio>
#include <cstring>

#include "driver/abi/log.h"
#include "driver/line/line_state.h"
#include "driver/line/trailer_timeout.h"
#include "driver/platform/platform.h"
#include "driver/protocol/scan.h"

namespace qel {

std::atomic<int32_t> TrailerTimeout{kDefaultTrailerTimeout};

namespace {

constexpr int kPieceSize = 255;  // characters per read, the LF included
constexpr char kTrailerKey[] = "MSG_TRAILER_TIMEOUT";
constexpr char kConfirmKey[] = "MSG_CONFIRM_VALUES";
constexpr char kOffScanCountKey[] = "MSG_OFF_SCAN_COUNT";
constexpr char kOffScanPeriodKey[] = "MSG_OFF_SCAN_PERIOD";
constexpr int32_t kMaxOffScanCount = 1000;
constexpr int32_t kMinOffScanPeriodMs = 100;
constexpr int32_t kMaxOffScanPeriodMs = 3600000;  // one hour
constexpr int32_t kMinimumMs = 100;
// A start-up reads no more of the file than this, and logs no more "Illegal line" lines: a file
// that is no settings file (a log, a binary) costs a bounded time and a bounded log.
constexpr uint32_t kMaxFileBytes = 64 * 1024;
constexpr int kMaxIllegalLogged = 20;

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

constexpr int kCtrlZ =
    0x1A;  // ends a text file, as Windows reads text (old DOS editors end with it)

// The settings file, read through the platform seam a byte at a time from a small buffer.
class SettingsFile {
 public:
  // No name (a line number that makes none) is a file that is not there.
  explicit SettingsFile(const char* name)
      : ops_(platform::Current()),
        file_(name != nullptr ? ops_.open_file(name, &not_regular_) : nullptr) {}
  ~SettingsFile() {
    if (file_ != nullptr) ops_.close_file(file_);
  }
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  // The name is there but is no regular file (a FIFO, a device, a folder): it was not opened.
  bool NotRegular() const { return not_regular_; }
  // The reading stopped at kMaxFileBytes with more of the file behind them.
  bool Cut() const { return cut_; }

  // A file that opens but cannot be read (on Linux a folder of that name opens) is a file that
  // is not there, not an empty one.
  bool Readable() {
    if (file_ == nullptr) return false;
    const int first = Get();
    if (first == EOF) return !failed_;
    Unget(first);
    return true;
  }

  // The next byte, or EOF at the end of the file or after a read error.
  int Get() {
    if (pushed_ != EOF) {
      const int c = pushed_;
      pushed_ = EOF;
      return c;
    }
    if (head_ == tail_) {
      if (ended_) return EOF;
      uint32_t got = 0;
      const uint32_t left = kMaxFileBytes - taken_;
      if (left == 0) {
        // The limit: one byte more tells whether the file goes on.
        unsigned char probe = 0;
        cut_ = ops_.read_file(file_, &probe, 1, &got) && got != 0;
        ended_ = true;
        return EOF;
      }
      if (!ops_.read_file(file_, buffer_, left < sizeof buffer_ ? left : sizeof buffer_, &got)) {
        failed_ = true;
      }
      if (got == 0) {
        ended_ = true;
        return EOF;
      }
      head_ = 0;
      tail_ = got;
      taken_ += got;
    }
    return buffer_[head_++];
  }
  // Gives back one byte that Get returned.
  void Unget(int c) { pushed_ = c; }
  // Ends the file here: every later Get returns EOF.
  void End() {
    ended_ = true;
    head_ = tail_ = 0;
    pushed_ = EOF;
  }

 private:
  const platform::Ops& ops_;
  bool not_regular_ = false;  // set by the open, before file_
  platform::File file_;
  unsigned char buffer_[256];
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  uint32_t taken_ = 0;  // bytes read from the file so far
  int pushed_ = EOF;
  bool ended_ = false;
  bool failed_ = false;
  bool cut_ = false;
};

// Counts the lines that are reported as illegal; true while one is still logged.
bool LogIllegal(int* illegal) {
  return ++*illegal <= kMaxIllegalLogged;
}

// Reads one piece of at most 255 characters, up to and including its LF. A CR directly before
// the LF is not part of the line. A Ctrl-Z ends the file: it and everything after it are never
// read. False at the end of the file or on a read error.
bool ReadPiece(SettingsFile& file, char (&piece)[kPieceSize + 1]) {
  int n = 0;
  while (n < kPieceSize) {
    int c = file.Get();
    if (c == kCtrlZ) {
      file.End();  // stays the end for every later read of this file
      break;
    }
    if (c == EOF) break;
    if (c == '\r') {
      const int next = file.Get();
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        file.Unget(next);  // a Ctrl-Z after the CR ends the file at the next read
      }
    }
    piece[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  piece[n] = '\0';
  return n > 0;
}

}  // namespace

bool MatchKeyLine(const char* line, const char* key, int32_t* value) {
  const std::size_t key_length = std::strlen(key);
  if (std::strncmp(line, key, key_length) != 0) return false;
  const char* p = line + key_length;
  while (IsSpace(*p)) ++p;
  if (*p != '=') return false;
  ++p;
  while (IsSpace(*p)) ++p;

  // An integer as %i reads it: a sign, then hexadecimal after 0x, octal after 0, else decimal.
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  if (DigitValue(*p) >= base) return false;
  // The magnitude may reach 2^31 for a negative value; beyond the 32-bit range it is no value.
  const uint64_t limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
  uint64_t magnitude = 0;
  for (; DigitValue(*p) < base; ++p) {
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(*p));
    if (magnitude > limit) return false;
  }
  *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
  return true;
}

namespace {

// A key of the line's own whose value is in range: stored in the line's slot and logged, or
// logged as ignored on a line without a slot.
void SetLineKey(int32_t line, const char* key, std::atomic<int32_t> LineState::*member,
                int32_t value) {
  LineState* state = LineStateOf(line);
  if (state == nullptr) {
    err(kLogNotice, "QelPRV: %s ignored: line %d is outside 0 to %d", key, static_cast<int>(line),
        static_cast<int>(kLineStateCount - 1));
    return;
  }
  err(kLogNotice, "QelPRV: %s = %i", key, static_cast<int>(value));
  (state->*member).store(value, std::memory_order_relaxed);
}

}  // namespace

bool MatchTrailerTimeoutLine(const char* line, int32_t* value) {
  return MatchKeyLine(line, kTrailerKey, value);
}

void ReadLineSettings(const DriverRequest* request) {
  SetTrailerTimeout(kDefaultTrailerTimeout);
  ResetLineState(request->line);

  // The name holds at most 15 characters: line numbers from -9999 to 99999.
  const int32_t line = request->line;
  char name[16] = {};
  if (line >= -9999 && line <= 99999) {
    std::snprintf(name, sizeof name, "QEL%s%02d.INT", "PRV", static_cast<int>(line));
  }
  SettingsFile file(name[0] != '\0' ? name : nullptr);
  if (file.NotRegular()) {
    // Never read: a FIFO would wait for a writer, a device would never end.
    err(kLogNotice, "QelPRV : Init File %s is not a regular file, taken as not found !", name);
    return;
  }
  if (!file.Readable()) {
    err(kLogNotice, "QelPRV : Init File QELPRV.INT not found !");
    return;
  }

  char piece[kPieceSize + 1];
  int number = 0;
  int illegal = 0;
  while (ReadPiece(file, piece)) {
    ++number;
    int32_t value = 0;
    if (MatchTrailerTimeoutLine(piece, &value)) {
      if (value >= kMinimumMs) {
        err(kLogNotice, "QelPRV: MSG_TRAILER_TIMEOUT = %i", static_cast<int>(value));
        SetTrailerTimeout(value / 10);
      } else {
        if (LogIllegal(&illegal)) {
          err(kLogNotice, "QelPRV: Illegal line %d in Int File", number);
          err(kLogNotice,
              "QelPRV: Check for MSG_TRAILER_TIMEOUT = in your int file. Assuming "
              "MSG_TRAILER_TIMEOUT = 100");
        }
        SetTrailerTimeout(kMinimumMs / 10);
      }
    } else if (MatchKeyLine(piece, kConfirmKey, &value) && (value == 0 || value == 1)) {
      LineState* state = LineStateOf(line);
      if (state != nullptr) {
        err(kLogNotice, "QelPRV: MSG_CONFIRM_VALUES = %i", static_cast<int>(value));
        state->confirm_values.store(value == 1, std::memory_order_relaxed);
      } else {
        err(kLogNotice, "QelPRV: MSG_CONFIRM_VALUES ignored: line %d is outside 0 to %d",
            static_cast<int>(line), static_cast<int>(kLineStateCount - 1));
      }
    } else if (MatchKeyLine(piece, kOffScanCountKey, &value) && value >= 0 &&
               value <= kMaxOffScanCount) {
      SetLineKey(line, kOffScanCountKey, &LineState::off_scan_count, value);
    } else if (MatchKeyLine(piece, kOffScanPeriodKey, &value) && value >= kMinOffScanPeriodMs &&
               value <= kMaxOffScanPeriodMs) {
      SetLineKey(line, kOffScanPeriodKey, &LineState::off_scan_period_ms, value);
    } else if (piece[0] != '\n') {
      if (LogIllegal(&illegal)) err(kLogNotice, "QELPRV> Illegal line %d in Int File", number);
    }
  }
  if (illegal > kMaxIllegalLogged) {
    err(kLogNotice, "QELPRV> %d more illegal lines in Int File not shown",
        illegal - kMaxIllegalLogged);
  }
  if (file.Cut()) {
    err(kLogNotice, "QELPRV> Int File longer than %u bytes: the rest is not read",
        static_cast<unsigned>(kMaxFileBytes));
  }
}

}  // namespace qel
