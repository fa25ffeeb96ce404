/*
 * Each gate is defined on the session's line with the type chosen by TypeFor and the value from
 * the options, and the driver's answer and its definition record are printed. The session must
 * load the module and start the line first, and the worst result becomes the exit code.
 */
#include <cstdio>

#include "tools/qelhost/gate_value.h"
#include "tools/qelhost/line.h"
#include "tools/qelhost/report.h"
#include "tools/qelhost/session.h"
#include "tools/qelhost/subcommands.h"

namespace qelhost {

int RunDefine(Options& o) {
  Session s(o);
  if (const int rc = s.Load(); rc != 0) return rc;
  if (const int rc = s.StartLine(); rc != qel::kOk) return rc;
  for (const std::string& gate : s.Gates()) {
    // A Ctrl-C stops before the next gate; gates already defined keep their printed lines.
    if (g_interrupted) break;
    const int32_t type = TypeFor(gate, o.type);
    const Definition d = s.line().Define(gate, type, o.define_value);
    // Outcome turns kOk into 0, kRefused into 1 and any other result into 2.
    s.outcome().Add(d.result);
    const qel::GateDefinition& r = d.record;
    std::printf("%s: %s (%d), type %d (%s)\n", Escaped(gate).c_str(),
                d.result == qel::kOk ? "accepted" : "refused", d.result, static_cast<int>(type),
                TypeName(type));
    std::printf("  value %d, copy %d, max %d, bits %d, zero fields %d %d\n",
                static_cast<int>(r.value), static_cast<int>(r.copy), static_cast<int>(r.max),
                static_cast<int>(r.bits), static_cast<int>(r.zero1), static_cast<int>(r.zero2));
    std::printf("  work area name \"%s\"\n", Escaped(d.work_area_name).c_str());
  }
  FlushOutput();
  s.End();
  return s.outcome().code();
}

}  // namespace qelhost
