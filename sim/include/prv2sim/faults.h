// Fault injection: a plan of line faults, written as a short text, decided for each transaction
// from a seed, and applied to the controller's answer before it goes on the line.
//
// Fault list grammar (items separated by commas, blanks around items ignored):
//
//   item  := kind { ":" key "=" value } [ "@" when ]
//   when  := range { ";" range }
//   range := N | N "-" M | N "+"          transaction numbers, counted from 1
//
// An item without "@" may fire at every transaction; "p=" (0..1, default 1) is the chance that
// it fires when its transaction comes. "since=S" and "until=S" (seconds since the fault list was
// installed, any kind) let it fire only from S on, or only before S: "silence:since=20:until=60"
// is a controller that dies 20 s after the start and comes back 40 s later, however many
// requests it misses. Kinds and their keys:
//
//   silence                         no answer at all; the request is not carried out
//   drop      n=1 at=K              leave out n bytes of the answer (at K, or at random)
//   corrupt   n=1 at=K              change n bytes of the answer (at K.., or at random)
//   delay     ms=100 before=answer  wait before the answer, the echo, the block or the trailer
//   gap       ms=10                 wait between every two bytes of the answer
//   echo      text=...              a garbled echo (default: the request with its first
//                                   character replaced); the block is still this request's
//   echo      from=other            another gate's answer first: the answer to a read of the
//                                   next readable gate in the table (its echo names that gate,
//                                   its block holds that gate's value), as a late answer to an
//                                   earlier request arrives; then this request's own answer
//   notrailer                       leave out the trailer
//   noise     n=3 text=...          bytes before the echo (default: n random printable ones)
//   long      n=120                 pad the data block so that the answer has n (>= 99) bytes
//   error     code=86 stx=1         refuse the request with "ERROR code"; not carried out; with
//                                   stx=0 the refusal comes without its STX and header, as
//                                   "ERROR code<CR><ETX>" right after the echo
//   hangup    ms=500 after=0        send `after` bytes of the answer, close the line, come back
//                                   on a new line after ms milliseconds
//   localecho                       the request once more before the controller's echo, as an
//                                   RS-485 adapter that hears its own transmission sends it back
//
// Texts take the escapes \r \n \t \\ and \xNN (write "," ":" "@" as \x2C \x3A \x40).
// Example: "delay:ms=200@5,drop:p=0.01,hangup:ms=500@10,error:code=13@3-4;8+".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prv2sim/model.h"

namespace prv2sim {

enum class FaultKind : std::size_t {
  Silence,
  Drop,
  Corrupt,
  Delay,
  Gap,
  Echo,
  NoTrailer,
  Noise,
  Long,
  Error,
  Hangup,
  LocalEcho,
};
inline constexpr std::size_t kFaultKindCount = 12;
std::string_view to_string(FaultKind kind);
std::optional<FaultKind> parse_fault_kind(std::string_view name);

// The part of an answer that a delay goes before.
enum class Section { Answer, Echo, Block, Trailer };

struct FaultRule {
  FaultKind kind = FaultKind::Silence;
  double p = 1.0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> when;  // empty: every transaction
  std::size_t count = 1;             // drop, corrupt: bytes; noise: bytes (3)
  std::optional<std::size_t> at;     // drop, corrupt: index of the first byte
  unsigned ms = 100;                 // delay (100), gap (10), hangup (500)
  Section before = Section::Answer;  // delay
  std::optional<std::string> text;   // echo, noise
  bool other_gate = false;           // echo: from=other
  int code = 86;                     // error
  bool stx = true;                   // error: the refusal's block opens with STX and header
  std::size_t length = 120;          // long
  std::size_t after = 0;             // hangup
  std::optional<double> since_s;     // fires from this many seconds after installing on
  std::optional<double> until_s;     // ... and only before this many
  std::string source;                // the item as written

  bool scheduled_at(std::uint64_t transaction) const;
  // Whether elapsed_s (seconds since the list was installed) lies in its time window.
  bool in_window(double elapsed_s) const;
};

class FaultListError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class FaultPlan {
 public:
  FaultPlan() = default;
  // Throws FaultListError naming the item and what is wrong with it.
  static FaultPlan parse(std::string_view text);

  const std::vector<FaultRule>& rules() const { return rules_; }
  bool empty() const { return rules_.empty(); }
  // The items as written, joined with commas.
  std::string text() const;
  // Indices of the rules that fire at this transaction (1-based) for this seed, elapsed_s
  // seconds after the list was installed. The same plan, seed, transaction number and time
  // always give the same answer.
  std::vector<std::size_t> fire(std::uint64_t transaction, std::uint64_t seed,
                                double elapsed_s = 0.0) const;
  // When the list was installed, on the clock of transact()'s `now` (seconds).
  double origin() const { return origin_; }
  void set_origin(double now) { origin_ = now; }

 private:
  std::vector<FaultRule> rules_;
  double origin_ = 0.0;
};

// One byte on its way out, with the pause the line makes before it.
struct TxByte {
  char byte = 0;
  double delay_ms = 0.0;
};

// What the simulator does for one request.
struct Transmission {
  Reply reply;                        // the controller's answer before the line faults
  bool carried_out = false;           // the request reached the gate table
  std::vector<TxByte> bytes;          // what goes on the line
  std::optional<unsigned> hangup_ms;  // hang up after `hangup_after` bytes, for this long
  std::size_t hangup_after = 0;
  std::vector<FaultKind> injected;  // the faults that fired, in plan order
  std::string notes;                // the fired items as written, for the trace
  std::string wire() const;         // the bytes, without the pauses
};

// Carries out one request text (without its CR) on the controller under the fault plan, at
// `now` (seconds; the plan's time windows count from its origin()).
Transmission transact(Controller& controller, const FaultPlan& plan, std::uint64_t transaction,
                      std::uint64_t seed, std::string_view request_text, double now);

// The grammar above, as printed by `prv2sim --help`.
std::string_view fault_list_help();

}  // namespace prv2sim
