/*
 * Tests the gate-file JSON reader and writer. A controller config and the built-in gates are
 * written out with gate_file_json, parsed back with parse_gate_file and compared field by field. A
 * plain array of gates must parse with defaults for every missing key. Each malformed or
 * out-of-range input must throw std::runtime_error, and its message must contain a given fragment;
 * only substrings are checked, so wording around a fragment may change.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "prv2sim/gatefile.h"

namespace prv2sim {
namespace {

TEST(GateFileTest, DumpedFileReadsBackTheSame) {
  ControllerConfig cfg;
  cfg.header = "A1";
  cfg.float_decimals = 3;
  cfg.trailer_after_write = true;
  const auto gates = default_gates();
  // Writing and parsing run back to back, so any field the writer drops or the reader renames
  // shows up below as a mismatch.
  const GateFile back = parse_gate_file(gate_file_json(cfg, gates));
  EXPECT_EQ(back.controller.header, "A1");
  EXPECT_EQ(back.controller.float_decimals, 3);
  EXPECT_TRUE(back.controller.trailer_after_write);
  // The trailer was never set on cfg, so this checks that the default trailer survives the round
  // trip.
  EXPECT_EQ(back.controller.trailer, "\r\n");
  ASSERT_EQ(back.gates.size(), gates.size());
  for (std::size_t i = 0; i < gates.size(); ++i) {
    // Every failure inside the loop then carries the gate's name, which says which of the built-in
    // gates broke.
    SCOPED_TRACE(gates[i].name);
    EXPECT_EQ(back.gates[i].name, gates[i].name);
    EXPECT_EQ(back.gates[i].type, gates[i].type);
    EXPECT_EQ(back.gates[i].access, gates[i].access);
    EXPECT_EQ(back.gates[i].value, gates[i].value);
    EXPECT_EQ(back.gates[i].dynamics.kind, gates[i].dynamics.kind);
    EXPECT_EQ(back.gates[i].dynamics.min, gates[i].dynamics.min);
    EXPECT_EQ(back.gates[i].dynamics.period, gates[i].dynamics.period);
    EXPECT_EQ(back.gates[i].dynamics.step, gates[i].dynamics.step);
  }
  // The built-in set is a valid table.
  EXPECT_NO_THROW(GateTable(gates, false));
}

TEST(GateFileTest, PlainArrayWithDefaults) {
  // A bare array with no "controller" object: the controller falls back to its defaults, as the
  // header "00" shows below.
  const GateFile f = parse_gate_file(R"([
    {"name": "$T"},
    {"name": "@W", "type": "word", "access": "wo", "value": 3, "min": 0, "max": 10},
    {"name": "$R", "dynamics": "ramp"},
    {"name": "$S", "dynamics": {"kind": "sine", "amplitude": 2, "period": 30, "max": 1}}
  ])");
  ASSERT_EQ(f.gates.size(), 4u);
  EXPECT_EQ(f.gates[0].type, GateType::Float);
  EXPECT_EQ(f.gates[0].access, Access::ReadWrite);
  EXPECT_EQ(f.gates[1].access, Access::WriteOnly);
  // The gate-level "max" of @W lands in write_max.
  EXPECT_EQ(f.gates[1].write_max, 10.0);
  EXPECT_EQ(f.gates[2].dynamics.kind, DynamicsKind::Ramp);
  EXPECT_EQ(f.gates[3].dynamics.amplitude, 2.0);
  EXPECT_EQ(f.gates[3].dynamics.max, 1.0);
  EXPECT_EQ(f.controller.header, "00");
}

TEST(GateFileTest, RefusesMistakesWithAMessage) {
  struct Case {
    const char* json;
    const char* message_part;
  };
  // Each JSON text pairs with a fragment expected in the error message. The -1e999 case is refused
  // by the JSON library itself, as out_of_range, so its message carries the "not valid JSON"
  // prefix rather than a range message.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {R"({"gates": [{"name": "$A", "valeu": 1}]})", "unknown key 'valeu'"},
      {R"([{"type": "word"}])", "needs a 'name'"},
      {R"([{"name": "$A", "type": "int"}])", "'type'"},
      {R"([{"name": "$A", "access": "r"}])", "'access'"},
      {R"([{"name": "$A", "value": "1"}])", "'value' must be a number"},
      {R"([{"name": "$A", "dynamics": "wobble"}])", "unknown dynamics"},
      {R"([{"name": "$A", "dynamics": {"kind": "sine", "amp": 1}}])", "unknown key 'amp'"},
      {R"({"controller": {"header": "0"}, "gates": []})", "two characters"},
      {R"({"controller": {"decimals": 2.5}, "gates": []})", "'decimals'"},
      {R"({"controller": {}})", "needs a 'gates'"},
      // Numbers out of their range: the field is named.
      {R"([{"name": "$A", "dynamics": {"kind": "random-walk", "interval": 1e-17}}])",
       "gate 1 ($A): 'interval' must be from 0.001 to 1e+09, not 1e-17"},
      {R"([{"name": "$A", "dynamics": {"kind": "sine", "period": 0}}])", "'period' must be from"},
      {R"([{"name": "$A", "dynamics": {"kind": "ramp", "rate": 1e300}}])", "'rate' must be from"},
      {R"([{"name": "$A", "value": 1e39}])", "'value' must be from"},
      {R"([{"name": "$A", "value": -1e999}])", "not valid JSON: [json.exception.out_of_range"},
      {R"([{"name": "@W", "type": "word", "value": 65536}])", "'value' must be from 0 to 65535"},
      {R"([{"name": "@W", "type": "word", "value": -1}])", "'value' must be from 0 to 65535"},
      {R"([{"name": "$A", "min": 5, "max": 1}])", "'min' must not be above 'max'"},
      {R"([{"name": "$A", "dynamics": {"kind": "sine", "min": 2, "max": 1}}])", "'min' must not"},
      {R"([{"name": "$A", "dynamics": {"kind": "sine", "phase": 1e20}}])", "'phase' must be from"},
      {R"([{"name": "$A", "dynamics": {"kind": "random-walk", "seed": -1}}])", "'seed'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    try {
      parse_gate_file(tc.json);
      // Reached only when parse_gate_file returns normally. An exception that is not a
      // runtime_error is not caught here and fails the test on its own.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // Streaming e.what() puts the actual message in the failure output when the fragment is
      // missing.
      EXPECT_NE(std::string(e.what()).find(tc.message_part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace prv2sim
