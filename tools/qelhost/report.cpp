#include "tools/qelhost/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/qelhost/line.h"
#include "tools/qelhost/terminal.h"

namespace qelhost {

namespace {

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (byte < 0x20 || byte >= 0x7F) {
      // A byte past ASCII is no UTF-8 of its own: as the character of its value, so that
      // every line is valid JSON.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", byte);
      out += esc;
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (const char ch : s) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  return out + "\"";
}

std::string ResultText(const Reading& r) {
  return r.result < 0 ? "-" : ResultName(r.result);
}

std::string Changed(const Reading& r) {
  return r.changed ? TimeOfDay(*r.changed) : "-";
}

// Characters, not bytes, of a UTF-8 text: each one has a single lead byte.
std::size_t Characters(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

std::string Pad(std::string s, std::size_t width) {
  const std::size_t characters = Characters(s);
  if (characters < width) s.append(width - characters, ' ');
  return s;
}

// Cells padded to their column's width and one blank; the last cell as it is.
std::string Row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i + 1 == cells.size()) {
      line += cells[i];
    } else {
      line += Pad(cells[i], i < widths.size() ? widths[i] : 8) + " ";
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

const std::vector<std::size_t> kPlainWidths = {12, 5, 12, 5, 7, 12, 12, 8, 8, 7};
const std::vector<std::size_t> kTableWidths = {12, 12, kTrendReadings, 5, 7, 12, 8, 8, 7};

// Milliseconds with one decimal; "-" for none.
std::string Ms(const std::optional<double>& ms) {
  if (!ms) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *ms);
  return text;
}
std::string Retries(const std::optional<uint32_t>& retries) {
  return retries ? std::to_string(*retries) : "-";
}

// The last good value; in brackets when the last read did not give it.
std::string ShownValue(const Reading& r) {
  if (r.value_text.empty()) return "-";
  return r.fresh ? r.value_text : "(" + r.value_text + ")";
}

// The levels of a trend from low to high, and the mark of a read that failed or brought no
// number.
struct TrendGlyphs {
  std::vector<std::string> levels;
  std::string missing;
};
const TrendGlyphs kUnicodeTrend = {
    {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"}, "\u00B7"};
const TrendGlyphs kAsciiTrend = {{"_", ".", "-", "~", "^"}, "?"};

// One character per recent read, scaled between the lowest and the highest value of the
// window; a window whose values are all the same is a flat line at half height.
std::string Trend(const Reading& r, const TrendGlyphs& glyphs) {
  if (r.recent.empty()) return "-";
  std::optional<double> low, high;
  for (const std::optional<double>& v : r.recent) {
    if (!v || !std::isfinite(*v)) continue;
    low = std::min(low.value_or(*v), *v);
    high = std::max(high.value_or(*v), *v);
  }
  const std::size_t top = glyphs.levels.size() - 1;
  std::string trend;
  for (const std::optional<double>& v : r.recent) {
    if (!v || std::isnan(*v)) {
      trend += glyphs.missing;
    } else if (std::isinf(*v)) {
      trend += *v > 0 ? glyphs.levels[top] : glyphs.levels[0];
    } else if (*high == *low) {
      trend += glyphs.levels[top / 2];
    } else {
      // Two different finite values are never 0 apart; a span too wide for a double is halved.
      const double span = *high - *low;
      const double part =
          std::isfinite(span) ? (*v - *low) / span : (*v / 2 - *low / 2) / (*high / 2 - *low / 2);
      const auto level = static_cast<std::size_t>(part * static_cast<double>(top + 1));
      trend += glyphs.levels[std::min(level, top)];
    }
  }
  return trend;
}

}  // namespace

std::string ValueText(int32_t type, double value) {
  if (type == qel::kTypeWord) return std::to_string(static_cast<unsigned>(value));
  const float f = static_cast<float>(value);
  char exact[40];
  const auto [exact_end, exact_ec] =
      std::to_chars(exact, exact + sizeof exact, static_cast<double>(f));
  if (exact_ec == std::errc()) {
    // The double's shortest text is the float's exact value: use it when it is short.
    std::size_t digits = 0;
    for (const char* p = exact; p != exact_end && *p != 'e'; ++p) {
      if (*p >= '0' && *p <= '9' && (digits > 0 || *p != '0')) ++digits;
    }
    if (digits <= 9) return std::string(exact, exact_end);
  }
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, f);
  return ec == std::errc() ? std::string(text, end) : std::string("?");
}

std::string TypedValueText(int32_t type, double value, const std::string& typed) {
  const std::string shown = ValueText(type, value);
  if (type == qel::kTypeWord || typed.empty() || typed.size() > shown.size()) return shown;
  char* end = nullptr;
  const float f = std::strtof(typed.c_str(), &end);
  return *end == '\0' && f == static_cast<float>(value) ? typed : shown;
}

std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte <= 0x7E) {
      out.push_back(ch);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "<0x%02X>", byte);
      out += code;
    }
  }
  return out;
}

void Remember(Reading& r, std::optional<double> value) {
  r.recent.push_back(value);
  while (r.recent.size() > kTrendReadings) r.recent.pop_front();
}

std::string LineStateText(std::optional<double> state) {
  if (!state) return {};
  if (*state == 0) return "on scan";
  if (*state == 1) return "off scan";
  if (*state == 2) return "no port";
  return "state " + std::to_string(static_cast<long>(*state));
}

std::string CsvHeader() {
  return "time,cycle,gate,type,result,rc,value,last_change,failures,reason,last_value,"
         "last_value_time,line_state,response_ms,retries";
}

// A read that was not carried out has no value; the last good one has fields of its own, so
// that nobody takes a stale value for a fresh one.
std::string CsvRow(const Reading& r) {
  return IsoUtc(r.time) + "," + std::to_string(r.cycle) + "," + CsvField(r.gate) + "," +
         TypeName(r.type) + "," + ResultText(r) + "," + std::to_string(r.result) + "," +
         (r.fresh ? r.value_text : "") + "," + (r.changed ? IsoUtc(*r.changed) : "") + "," +
         std::to_string(r.failures) + "," + CsvField(r.reason) + "," + r.value_text + "," +
         (r.value_time ? IsoUtc(*r.value_time) : "") + "," + CsvField(r.line_state) + "," +
         (r.response_ms ? Ms(r.response_ms) : "") + "," +
         (r.retries ? std::to_string(*r.retries) : "");
}

std::string JsonRow(const Reading& r) {
  const bool number = r.value && std::isfinite(*r.value);
  const std::string last = number ? r.value_text : std::string("null");
  return "{\"time\":" + Quoted(IsoUtc(r.time)) + ",\"cycle\":" + std::to_string(r.cycle) +
         ",\"gate\":" + Quoted(r.gate) + ",\"type\":" + Quoted(TypeName(r.type)) +
         ",\"type_code\":" + std::to_string(r.type) + ",\"result\":" + Quoted(ResultText(r)) +
         ",\"rc\":" + std::to_string(r.result) +
         ",\"value\":" + (r.fresh ? last : std::string("null")) +
         ",\"last_change\":" + (r.changed ? Quoted(IsoUtc(*r.changed)) : std::string("null")) +
         ",\"failures\":" + std::to_string(r.failures) +
         ",\"reason\":" + (r.reason.empty() ? std::string("null") : Quoted(r.reason)) +
         ",\"last_value\":" + last + ",\"last_value_time\":" +
         (r.value_time ? Quoted(IsoUtc(*r.value_time)) : std::string("null")) +
         ",\"line_state\":" + (r.line_state.empty() ? std::string("null") : Quoted(r.line_state)) +
         ",\"response_ms\":" + (r.response_ms ? Ms(r.response_ms) : std::string("null")) +
         ",\"retries\":" + (r.retries ? std::to_string(*r.retries) : std::string("null")) + "}";
}

std::string PlainHeader() {
  return Row({"TIME", "CYCLE", "GATE", "TYPE", "RESULT", "VALUE", "LAST CHANGE", "FAILURES", "MS",
              "RETRIES", "REASON"},
             kPlainWidths);
}

// A read that was not carried out shows the last good value in brackets.
std::string PlainRow(const Reading& r) {
  return Row({TimeOfDay(r.time), std::to_string(r.cycle), Escaped(r.gate), TypeName(r.type),
              ResultText(r), ShownValue(r), Changed(r), std::to_string(r.failures),
              Ms(r.response_ms), Retries(r.retries), Escaped(r.reason)},
             kPlainWidths);
}

void LiveTable::Show(const std::string& title, const std::vector<Reading>& readings,
                     const std::string& notice) {
  Erase();
  if (!unicode_) unicode_ = TerminalShowsUnicode();
  const TrendGlyphs& glyphs = *unicode_ ? kUnicodeTrend : kAsciiTrend;
  lines_.clear();
  lines_.push_back(title);
  if (!notice.empty()) lines_.push_back(notice);
  lines_.push_back(Row({"GATE", "VALUE", "TREND", "TYPE", "RESULT", "LAST CHANGE", "FAILURES", "MS",
                        "RETRIES", "REASON"},
                       kTableWidths));
  for (const Reading& r : readings) {
    lines_.push_back(Row({Escaped(r.gate), ShownValue(r), Trend(r, glyphs), TypeName(r.type),
                          ResultText(r), Changed(r), std::to_string(r.failures), Ms(r.response_ms),
                          Retries(r.retries), Escaped(r.reason)},
                         kTableWidths));
  }
  Redraw();
}

void LiveTable::Erase() {
  if (drawn_ == 0) return;
  // To the start of the table's first line, then clear to the end of the screen.
  std::printf("\x1b[%zuF\x1b[J", drawn_);
  std::fflush(stdout);
  drawn_ = 0;
}

void LiveTable::Redraw() {
  for (const std::string& line : lines_) {
    std::fputs(line.c_str(), stdout);
    std::fputs("\x1b[K\n", stdout);
  }
  drawn_ = lines_.size();
  std::fflush(stdout);
}

void LiveTable::Finish() {
  drawn_ = 0;
}

}  // namespace qelhost
