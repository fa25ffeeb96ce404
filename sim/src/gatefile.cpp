/*
 * Turns a gate file into a GateFile of ControllerConfig and GateDef values, and writes such values
 * back as JSON. The JSON text is either an object with "controller" and "gates" or a bare gate
 * array. load_gate_file reads a path under a file-type and size limit and hands the text to
 * parse_gate_file, which walks the document through parse_controller, parse_gate and
 * parse_dynamics_value. Each parser checks its object's keys against a fixed list, takes absent
 * fields from the struct's own defaults and range-checks numbers. Any error throws
 * std::runtime_error naming the place, such as "gate 2 ($SP)". gate_file_json produces text that
 * parse_gate_file accepts again.
 */
#include "prv2sim/gatefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace prv2sim {

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error("gate file: " + where + ": " + what);
}

void check_keys(const json& obj, const std::string& where,
                std::initializer_list<std::string_view> allowed) {
  // Refusing unknown keys makes a misspelt key an error, instead of a field silently left at its
  // default.
  if (!obj.is_object()) fail(where, "must be an object");
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (auto a : allowed) known = known || key == a;
    if (!known) fail(where, "unknown key '" + key + "'");
  }
}

// A missing key returns the fallback unchecked; any JSON number, integer or not, is returned as a
// double.
double number(const json& obj, const char* key, const std::string& where, double fallback) {
  if (!obj.contains(key)) return fallback;
  const json& v = obj.at(key);
  if (!v.is_number()) fail(where, std::string("'") + key + "' must be a number");
  return v.get<double>();
}

// The bounds of every number of a gate file. A value past the range of a float, a random walk
// stepping more than a thousand times a second or a sine faster than that would make the
// simulator spin or answer nonsense: the file is refused, with the field named.
constexpr double kLargest = 3.4028234663852886e38;  // the largest float
constexpr double kLargestRate = 1e12;
constexpr double kShortestInterval = 0.001;  // seconds
constexpr double kLongestInterval = 1e9;

std::string text_of(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

double ranged(const json& obj, const char* key, const std::string& where, double fallback,
              double low, double high) {
  const double v = number(obj, key, where, fallback);
  // The test is a negated conjunction, so a NaN, which fails every comparison, is refused as well.
  if (!(v >= low && v <= high)) {
    // text_of uses the stream defaults of six significant digits, so the bound 1e12 prints as
    // "1e+12". A phase of 400 gives "'phase' must be from -360 to 360, not 400".
    fail(where, std::string("'") + key + "' must be from " + text_of(low) + " to " + text_of(high) +
                    ", not " + text_of(v));
  }
  return v;
}

// An absent key yields no bound at all. The 0.0 fallback is never used, because ranged runs only
// when the key exists.
std::optional<double> opt_ranged(const json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key)) return std::nullopt;
  return ranged(obj, key, where, 0.0, -kLargest, kLargest);
}

void check_order(const std::optional<double>& min, const std::optional<double>& max,
                 const std::string& where) {
  // Equal min and max are accepted, pinning the value to one number.
  if (min && max && *min > *max) fail(where, "'min' must not be above 'max'");
}

bool boolean(const json& obj, const char* key, const std::string& where, bool fallback) {
  if (!obj.contains(key)) return fallback;
  const json& v = obj.at(key);
  if (!v.is_boolean()) fail(where, std::string("'") + key + "' must be true or false");
  return v.get<bool>();
}

std::string text(const json& obj, const char* key, const std::string& where,
                 const std::string& fallback) {
  if (!obj.contains(key)) return fallback;
  const json& v = obj.at(key);
  if (!v.is_string()) fail(where, std::string("'") + key + "' must be a string");
  return v.get<std::string>();
}

ControllerConfig parse_controller(const json& obj) {
  const std::string where = "controller";
  check_keys(obj, where,
             {"echo", "header", "decimals", "trailer", "trailer_after_read", "trailer_after_write",
              "case_sensitive"});
  // Starting from a default-constructed config lets every omitted key keep its default, since
  // those members double as the fallbacks below.
  ControllerConfig c;
  c.echo = boolean(obj, "echo", where, c.echo);
  c.header = text(obj, "header", where, c.header);
  // The size counts bytes of the string, not characters.
  if (c.header.size() != 2) fail(where, "'header' must have two characters");
  const double decimals = number(obj, "decimals", where, c.float_decimals);
  // The range is tested before the cast, so the cast only sees values 0..9. For example, 2.5
  // passes the range, casts to 2, differs and is refused, while 3.0 is accepted as 3.
  if (decimals < 0 || decimals > 9 || decimals != static_cast<int>(decimals)) {
    fail(where, "'decimals' must be a whole number 0..9");
  }
  c.float_decimals = static_cast<int>(decimals);
  c.trailer = text(obj, "trailer", where, c.trailer);
  c.trailer_after_read = boolean(obj, "trailer_after_read", where, c.trailer_after_read);
  c.trailer_after_write = boolean(obj, "trailer_after_write", where, c.trailer_after_write);
  c.case_sensitive = boolean(obj, "case_sensitive", where, c.case_sensitive);
  return c;
}

Dynamics parse_dynamics_value(const json& v, const std::string& where) {
  Dynamics d;
  // The string shorthand, such as "ramp", picks only the kind and keeps every parameter at its
  // Dynamics default. A non-string, non-object value is refused by check_keys.
  if (v.is_string()) {
    auto kind = parse_dynamics(v.get<std::string>());
    if (!kind) fail(where, "unknown dynamics '" + v.get<std::string>() + "'");
    d.kind = *kind;
    return d;
  }
  check_keys(
      v, where,
      {"kind", "rate", "amplitude", "period", "phase", "step", "interval", "min", "max", "seed"});
  // In the object form a missing "kind" means constant. Every parameter is validated even when the
  // chosen kind does not use it.
  const std::string kind_text = text(v, "kind", where, "constant");
  auto kind = parse_dynamics(kind_text);
  if (!kind) fail(where, "unknown dynamics kind '" + kind_text + "'");
  d.kind = *kind;
  d.rate = ranged(v, "rate", where, d.rate, -kLargestRate, kLargestRate);
  d.amplitude = ranged(v, "amplitude", where, d.amplitude, -kLargestRate, kLargestRate);
  d.period = ranged(v, "period", where, d.period, kShortestInterval, kLongestInterval);
  d.phase = ranged(v, "phase", where, d.phase, -360, 360);
  d.step = ranged(v, "step", where, d.step, -kLargestRate, kLargestRate);
  d.interval = ranged(v, "interval", where, d.interval, kShortestInterval, kLongestInterval);
  d.min = opt_ranged(v, "min", where);
  d.max = opt_ranged(v, "max", where);
  check_order(d.min, d.max, where);
  // The seed arrives as a double; converting it to uint64 and back exposes a fraction. For
  // example, 7.5 becomes 7, differs and is refused. The upper bound keeps the cast in range.
  const double seed = ranged(v, "seed", where, 0, 0, 9007199254740992.0);
  if (seed != static_cast<double>(static_cast<std::uint64_t>(seed))) {
    fail(where, "'seed' must be a whole number of 0 or more");
  }
  d.seed = static_cast<std::uint64_t>(seed);
  return d;
}

GateDef parse_gate(const json& obj, std::size_t index) {
  // Gates are counted from 1 in messages. Once the name is known it is appended, giving for
  // example "gate 4 (@FAN)".
  std::string where = "gate " + std::to_string(index + 1);
  check_keys(obj, where, {"name", "type", "access", "value", "min", "max", "dynamics"});
  // The name is required and read before the other fields, so every later message carries it.
  if (!obj.contains("name") || !obj.at("name").is_string()) fail(where, "needs a 'name' string");
  GateDef g;
  g.name = obj.at("name").get<std::string>();
  where += " (" + g.name + ")";
  const std::string type = text(obj, "type", where, "float");
  auto t = parse_gate_type(type);
  if (!t) fail(where, "'type' must be \"float\" or \"word\"");
  g.type = *t;
  const std::string access = text(obj, "access", where, "rw");
  auto a = parse_access(access);
  if (!a) fail(where, "'access' must be \"rw\", \"ro\" or \"wo\"");
  g.access = *a;
  // Only the starting value is limited by type: a word gate's value must be 0..65535, while its
  // min and max are checked only against the float range.
  if (g.type == GateType::Word) {
    g.value = ranged(obj, "value", where, 0.0, 0, 65535);
  } else {
    g.value = ranged(obj, "value", where, 0.0, -kLargest, kLargest);
  }
  g.write_min = opt_ranged(obj, "min", where);
  g.write_max = opt_ranged(obj, "max", where);
  check_order(g.write_min, g.write_max, where);
  // Without the key the gate keeps the default-constructed Dynamics.
  if (obj.contains("dynamics")) g.dynamics = parse_dynamics_value(obj.at("dynamics"), where);
  return g;
}

// Emits only the parameters the kind uses, and leaves out phase and seed when they are zero, so
// the output parses back to the same values.
json dynamics_json(const Dynamics& d) {
  json j;
  j["kind"] = to_string(d.kind);
  switch (d.kind) {
    case DynamicsKind::Constant:
      // A constant dynamics is written as the bare kind string, the shorthand parse_dynamics_value
      // accepts. Its min and max are not written.
      return to_string(d.kind);
    case DynamicsKind::Ramp:
      j["rate"] = d.rate;
      break;
    case DynamicsKind::Sine:
      j["amplitude"] = d.amplitude;
      j["period"] = d.period;
      if (d.phase != 0) j["phase"] = d.phase;
      break;
    case DynamicsKind::RandomWalk:
      j["step"] = d.step;
      j["interval"] = d.interval;
      if (d.seed != 0) j["seed"] = d.seed;
      break;
  }
  if (d.min) j["min"] = *d.min;
  if (d.max) j["max"] = *d.max;
  return j;
}

}  // namespace

// A top-level array is taken as the gate list with a default controller. An object must have a
// "gates" array and may have a "controller".
GateFile parse_gate_file(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::exception& e) {  // a syntax error, or a number past a double
    throw std::runtime_error(std::string("gate file: not valid JSON: ") + e.what());
  }
  GateFile file;
  const json* gates = &doc;
  if (doc.is_object()) {
    check_keys(doc, "top level", {"controller", "gates"});
    if (doc.contains("controller")) file.controller = parse_controller(doc.at("controller"));
    if (!doc.contains("gates")) fail("top level", "needs a 'gates' array");
    gates = &doc.at("gates");
  }
  // For the array form this tests doc itself, so a top-level number or string is refused here with
  // the same message.
  if (!gates->is_array()) fail("top level", "'gates' must be an array");
  // The index is passed so that messages number gates in file order.
  for (std::size_t i = 0; i < gates->size(); ++i) file.gates.push_back(parse_gate(gates->at(i), i));
  return file;
}

GateFile load_gate_file(const std::string& path) {
  // Opened without waiting (a FIFO would block an open for reading until a writer comes), and
  // read only when it is a regular file of a size that a gate file has.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("gate file: cannot open " + path + ": " + std::strerror(errno));
  }
  // The first problem found is kept in why. The reading loop runs only while why is empty, and the
  // descriptor is closed before any throw.
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_size > static_cast<off_t>(kMaxGateFileSize)) {
    why = "larger than " + std::to_string(kMaxGateFileSize / 1024) + " KiB";
  }
  std::string text;
  while (why.empty()) {
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      why = std::strerror(errno);
    } else if (text.size() + static_cast<std::size_t>(n) > kMaxGateFileSize) {
      why = "larger than " + std::to_string(kMaxGateFileSize / 1024) + " KiB";
    } else {
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!why.empty()) throw std::runtime_error("gate file: " + path + ": " + why);
  return parse_gate_file(text);
}

std::string gate_file_json(const ControllerConfig& c, const std::vector<GateDef>& gates) {
  json doc;
  // Every controller field is written, even at its default, so the output fully states the
  // controller settings.
  doc["controller"] = {{"echo", c.echo},
                       {"header", c.header},
                       {"decimals", c.float_decimals},
                       {"trailer", c.trailer},
                       {"trailer_after_read", c.trailer_after_read},
                       {"trailer_after_write", c.trailer_after_write},
                       {"case_sensitive", c.case_sensitive}};
  json list = json::array();
  for (const auto& g : gates) {
    json j;
    j["name"] = g.name;
    j["type"] = to_string(g.type);
    j["access"] = to_string(g.access);
    // The value is always written; min, max and dynamics only when set or not constant.
    j["value"] = g.value;
    if (g.write_min) j["min"] = *g.write_min;
    if (g.write_max) j["max"] = *g.write_max;
    if (g.dynamics.kind != DynamicsKind::Constant) j["dynamics"] = dynamics_json(g.dynamics);
    list.push_back(j);
  }
  doc["gates"] = list;
  // Written with two-space indentation and a final newline.
  return doc.dump(2) + "\n";
}

// Seven sample gates. In this set, names starting with '$' are floats and names starting with '@'
// are words, with every access mode present and one gate each with sine, random-walk and ramp
// dynamics.
std::vector<GateDef> default_gates() {
  std::vector<GateDef> g;
  g.push_back({.name = "$OAT",
               .type = GateType::Float,
               .access = Access::ReadOnly,
               .value = 8.0,
               .dynamics = {.kind = DynamicsKind::Sine, .amplitude = 6.0, .period = 120.0}});
  g.push_back({.name = "$SAT",
               .type = GateType::Float,
               .access = Access::ReadOnly,
               .value = 18.0,
               .dynamics = {.kind = DynamicsKind::RandomWalk,
                            .step = 0.1,
                            .interval = 1.0,
                            .min = 12.0,
                            .max = 24.0}});
  g.push_back({.name = "$SP", .type = GateType::Float, .access = Access::ReadWrite, .value = 21.0});
  g.push_back({.name = "@FAN", .type = GateType::Word, .access = Access::ReadWrite, .value = 1});
  g.push_back({.name = "@VLV", .type = GateType::Word, .access = Access::ReadWrite, .value = 35});
  // The ramp's min and max equal the word range 0..65535.
  g.push_back({.name = "@HRS",
               .type = GateType::Word,
               .access = Access::ReadOnly,
               .value = 1200,
               .dynamics = {.kind = DynamicsKind::Ramp, .rate = 0.5, .min = 0, .max = 65535}});
  g.push_back({.name = "@RST", .type = GateType::Word, .access = Access::WriteOnly, .value = 0});
  return g;
}

}  // namespace prv2sim
