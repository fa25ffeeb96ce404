/*
 * Turns each GATE=VALUE argument into a gate, a type and a parsed value. It stops with
 * kExitCannotStart at the first argument that is malformed or will not parse, before any session
 * is made. It then loads the module, starts the line, and writes the items in the order given.
 * Gates that the driver's definition check refuses are skipped, and the loop stops once
 * g_interrupted is set. Each write prints one line and is flushed at once, so a reader that has
 * gone ends the session. The result is the session's worst outcome after End.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "tools/qelhost/gate_value.h"
#include "tools/qelhost/report.h"
#include "tools/qelhost/session.h"
#include "tools/qelhost/subcommands.h"

namespace qelhost {

int RunWrite(Options& o) {
  // The values are checked before anything is started.
  struct Item {
    std::string gate;
    int32_t type;
    std::string text;
    ValueArea value;
  };
  std::vector<Item> items;
  for (const std::string& w : o.writes) {
    const auto eq = w.find('=');
    // npos means the argument has no '='; 0 means the gate name is empty, as in "=5".
    if (eq == std::string::npos || eq == 0) {
      // "$SP=5" in double quotes reaches qelhost as "=5": the shell took $SP for a variable.
      const char* hint = eq == 0 ? "; the shell took the gate's $NAME as one of its variables: put "
                                   "the argument in single quotes ('$SP=5')"
                                 : "";
      std::fprintf(stderr, "qelhost: write wants GATE=VALUE, not \"%s\"%s\n", w.c_str(), hint);
      return kExitCannotStart;
    }
    // Splits at the first '=', so "$A=1=2" gives gate $A and the text "1=2", which ParseValue then
    // judges.
    Item item{w.substr(0, eq), 0, w.substr(eq + 1), {}};
    item.type = TypeFor(item.gate, o.type);
    if (!ParseValue(item.type, item.text, &item.value)) {
      std::fprintf(stderr, "qelhost: \"%s\" is no %s value for %s\n", item.text.c_str(),
                   item.type == qel::kTypeWord ? "word (0..65535)" : "float", item.gate.c_str());
      return kExitCannotStart;
    }
    items.push_back(item);
  }
  Session s(o);
  if (const int rc = s.Load(); rc != 0) return rc;
  if (const int rc = s.StartLine(); rc != qel::kOk) return rc;
  for (const Item& item : items) {
    if (g_interrupted) break;
    // A refused gate is only left out; its refusal still counts in the outcome through Accept.
    if (!s.Accept(item.gate, item.type)) continue;
    const CallResult result = s.Write(item.gate, item.type, item.value);
    const std::string reason = result.reason.empty() ? "" : ": " + Escaped(result.reason);
    std::printf("%s = %s (%s): %s (%d)%s\n", Escaped(item.gate).c_str(),
                TypedValueText(item.type, ValueOf(item.type, item.value), item.text).c_str(),
                TypeName(item.type), ResultName(result.rc), result.rc, reason.c_str());
    FlushOutput();
  }
  s.End();
  return s.outcome().code();
}

// read and poll: cycles of reads of every gate.

}  // namespace qelhost
