// The gate file (JSON) and the built-in gate set of a small air-handling unit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "prv2sim/model.h"

namespace prv2sim {

struct GateFile {
  ControllerConfig controller;  // defaults, overridden by the file's "controller" object
  std::vector<GateDef> gates;
};

// The largest gate file read.
inline constexpr std::size_t kMaxGateFileSize = 1024 * 1024;

// Parses a gate file: either an array of gates or an object with "gates" and an optional
// "controller". Unknown keys, wrong types and numbers out of their range (values past a float,
// or a word's 0..65535; a random walk's interval or a sine's period under 1 ms; min above max)
// are refused. Throws std::runtime_error with a message that names the gate and the key. The
// gates are not checked against each other here; GateTable does that.
GateFile parse_gate_file(std::string_view json_text);
// Reads a regular file of at most kMaxGateFileSize bytes (a FIFO, a device or a folder is
// refused at once) and parses it.
GateFile load_gate_file(const std::string& path);

// The JSON text of a gate file with this content (a template for users).
std::string gate_file_json(const ControllerConfig& controller, const std::vector<GateDef>& gates);

// $OAT (outdoor air, float ro, sine), $SAT (supply air, float ro, random walk), $SP (setpoint,
// float rw), @FAN (fan status, word rw), @VLV (valve position, word rw), @HRS (run hours,
// word ro, ramp) and @RST (alarm reset, word wo).
std::vector<GateDef> default_gates();

}  // namespace prv2sim
