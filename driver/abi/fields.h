// The plain values of the host contract that travel on their own, away from the records that
// carry them: a port's line parameters, settings and handshake flags, and the sizes of the name
// fields. The serial and protocol layers take these by value; records.h builds the host records
// on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/qelprv.h"

namespace qel {

// Baud rate, data bits, stop-bits code (0 one, 1 one and a half, 2 two) and parity code (0 none,
// 1 odd, 2 even, 3 mark, 4 space); only the low byte of the last three is used.
using LineParameters = ::QelLineParameters;

// Handshake flags: how DTR and RTS are driven when the port opens.
enum HandshakeFlags : uint16_t {
  kDtrEnable = 0x0001,
  kRtsEnable = 0x0002,
  kDtrEnableAlt = 0x0100,
  kRtsEnableAlt = 0x0200,
  kRtsHandshake = 0x1000,
  kRtsToggle = 0x2000,
  kDtrHandshake = 0x8000,
  kLineStartHandshake = 8,  // what a line start-up records: DTR off, RTS off
};

inline constexpr std::size_t kPortNameSize = 12;  // at most 11 characters and the NUL
inline constexpr std::size_t kGateNameFieldSize = 32;
inline constexpr std::size_t kMaxGateName = 31;

// The length of a name in its fixed field of size bytes: up to its NUL, or size when the field
// holds none (the name does not end within its field). Nothing past the field is read.
constexpr std::size_t FieldLength(const char* field, std::size_t size) {
  std::size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return n;
}

// A port's name, line parameters and handshake flags (22 bytes).
using PortSettings = ::QelPortSettings;

static_assert(sizeof(LineParameters) == 8);
static_assert(sizeof(PortSettings) == 22);
static_assert(offsetof(PortSettings, params) == 12);
static_assert(offsetof(PortSettings, handshake) == 20);

}  // namespace qel
