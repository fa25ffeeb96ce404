// How readings are shown: rows for people (one line each, or a table that redraws in the
// terminal), CSV and JSON lines for machines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tools/qelhost/clock.h"
#include "tools/qelhost/driver_log.h"

namespace qelhost {

enum class Format { Human, Csv, Json };

// Readings a gate keeps for its trend.
inline constexpr std::size_t kTrendReadings = 16;

// One gate as the last read left it.
struct Reading {
  std::string gate;
  int32_t type = 0;
  int result = -1;                                  // -1: not read yet
  std::optional<double> value;                      // the last value read (float or word)
  std::string value_text;                           // as shown; empty before the first value
  WallClock::time_point time{};                     // of the last read
  bool fresh = false;                               // the last read gave the value
  std::optional<WallClock::time_point> value_time;  // when the value was read
  std::string reason;                               // why the last read was not carried out
  std::optional<WallClock::time_point> changed;     // when the value last changed
  uint64_t reads = 0;
  uint64_t failures = 0;  // reads that did not end with 0
  uint64_t cycle = 0;
  // The line after the read, as the driver's health gates tell it ("on scan", "off scan",
  // "no port"; empty where it tells nothing); how long the read took; its repeated requests.
  std::string line_state;
  std::optional<double> response_ms;
  std::optional<uint32_t> retries;
  // The values of the last kTrendReadings reads, oldest first; nullopt for a read that failed.
  std::deque<std::optional<double>> recent;
};

// Adds a read's value (nullopt when the read failed) to the gate's recent values.
void Remember(Reading& r, std::optional<double> value);

// A float as the fewest digits that read back as the same float, or in full where its exact
// value has at most 9 digits (-1234567.25, not -1234567.2); words in decimal.
std::string ValueText(int32_t type, double value);
// The text to show for a value the user typed: the typed text where it reads back as the same
// float and is no longer than ValueText's (22.123456 stays so, although 22.123455 is the same
// float), else ValueText's.
std::string TypedValueText(int32_t type, double value, const std::string& typed);

// TEXT from outside (the line, a file, the command line) as a person may see it: every byte
// that is not printable ASCII as <0xNN>, so that no control byte (C0, DEL, C1) reaches a
// terminal.
std::string Escaped(const std::string& text);

std::string CsvHeader();
std::string CsvRow(const Reading& r);
std::string JsonRow(const Reading& r);
std::string PlainHeader();
std::string PlainRow(const Reading& r);
// The line's state as the health gate @=STATE gives it, in words; empty for none.
std::string LineStateText(std::optional<double> state);

// The table of a poll, redrawn in place in a terminal. Its TREND column draws each gate's recent
// values in block characters when the terminal shows them (TerminalShowsUnicode), else in ASCII.
class LiveTable : public LiveArea {
 public:
  // notice, when not empty, is shown under the title.
  void Show(const std::string& title, const std::vector<Reading>& readings,
            const std::string& notice = {});
  // Other output wrote this many lines below the table since it was drawn: the next drawing
  // takes their place too.
  void Pushed(std::size_t lines) {
    if (drawn_ != 0) drawn_ += lines;
  }
  void Erase() override;
  void Redraw() override;
  // Leaves the last drawing on the screen and stops redrawing it.
  void Finish();

 private:
  std::vector<std::string> lines_;
  std::size_t drawn_ = 0;
  std::optional<bool> unicode_;  // asked at the first drawing, once the terminal is prepared
};

}  // namespace qelhost
