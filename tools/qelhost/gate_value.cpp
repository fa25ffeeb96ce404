/*
 * Turns command-line text into a gate type and a value area, and a value area back into a number.
 * TypeFor picks the type, ParseValue checks and packs text for that type, and ValueOf reads the
 * area back by the same type.
 */
#include "tools/qelhost/gate_value.h"

#include <cmath>
#include <cstdlib>

namespace qelhost {

// A forced type wins when it is "float"/"3" or "word"/"6"; any other forced text falls through to
// the name, where a leading '@' means word and anything else, an empty name included, means float.
int32_t TypeFor(const std::string& gate, const std::string& forced) {
  if (forced == "float" || forced == "3") return qel::kTypeFloat;
  if (forced == "word" || forced == "6") return qel::kTypeWord;
  if (!gate.empty() && gate[0] == '@') return qel::kTypeWord;
  return qel::kTypeFloat;
}

bool ParseValue(int32_t type, const std::string& text, ValueArea* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  if (type == qel::kTypeWord) {
    // Digits only, so a sign, a space or "0x" is refused before strtoul could accept it.
    if (text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long w = std::strtoul(text.c_str(), &end, 10);
    // "65535" passes, "65536" fails; an overflow gives ULONG_MAX, which fails too.
    if (*end != '\0' || w > 0xFFFF) return false;
    *out = ValueArea::FromWord(static_cast<uint16_t>(w));
    return true;
  }
  const float f = std::strtof(text.c_str(), &end);
  // Trailing text, "inf", "nan" and overflows such as "1e40", which give infinity, are refused.
  if (*end != '\0' || !std::isfinite(f)) return false;
  *out = ValueArea::FromFloat(f);
  return true;
}

double ValueOf(int32_t type, const ValueArea& v) {
  return type == qel::kTypeWord ? static_cast<double>(v.AsWord())
                                : static_cast<double>(v.AsFloat());
}

}  // namespace qelhost
