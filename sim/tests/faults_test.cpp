/*
 * Checks FaultPlan: parsing a comma-separated fault list into rules and printing it back, and
 * firing rules by transaction number, seed and elapsed time. It also checks transact, which builds
 * one answer's wire bytes from a Controller and a plan. A clean answer reads: request echo, STX,
 * header and payload, CR, ETX, trailer CR LF, ETX. The tests pin exact bytes, positions and delays
 * for each fault kind. They also check that silenced or refused writes leave the gate unchanged.
 */
#include <gtest/gtest.h>

#include "prv2sim/faults.h"

namespace prv2sim {
namespace {

TEST(FaultListTest, ParsesItems) {
  const FaultPlan plan = FaultPlan::parse(
      " silence@3 , drop:p=0.01, delay:ms=200:before=trailer@5-7;9+, hangup:ms=50:after=4@10,"
      "echo:text=$X\\r, noise:n=5, long:n=150, error:code=13, corrupt:at=2:n=3, gap, notrailer");
  const auto& r = plan.rules();
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(r[0].kind, FaultKind::Silence);
  // A single number n is stored as the range {n, n}.
  EXPECT_EQ(r[0].when, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 3}}));
  EXPECT_DOUBLE_EQ(r[1].p, 0.01);
  // Without an "@" part every transaction is eligible, subject to the chance p.
  EXPECT_TRUE(r[1].when.empty());
  EXPECT_EQ(r[2].ms, 200u);
  EXPECT_EQ(r[2].before, Section::Trailer);
  EXPECT_EQ(r[2].when.size(), 2u);
  EXPECT_TRUE(r[2].scheduled_at(6));
  EXPECT_FALSE(r[2].scheduled_at(8));
  EXPECT_TRUE(r[2].scheduled_at(1000000));
  EXPECT_EQ(r[3].ms, 50u);
  EXPECT_EQ(r[3].after, 4u);
  EXPECT_EQ(r[4].text, "$X\r");
  EXPECT_EQ(r[5].count, 5u);
  EXPECT_EQ(r[6].length, 150u);
  EXPECT_EQ(r[7].code, 13);
  EXPECT_EQ(r[8].at, 2u);
  EXPECT_EQ(r[8].count, 3u);
  EXPECT_EQ(r[9].ms, 10u);  // gap's own default
  // text() prints the rules back in one form, without the input's spaces.
  EXPECT_EQ(plan.text(),
            "silence@3,drop:p=0.01,delay:ms=200:before=trailer@5-7;9+,hangup:ms=50:after=4@10,"
            "echo:text=$X\\r,noise:n=5,long:n=150,error:code=13,corrupt:at=2:n=3,gap,notrailer");
  EXPECT_TRUE(FaultPlan::parse("  ").empty());
}

TEST(FaultListTest, RefusesMistakes) {
  for (const char* bad :
       {"bogus", "drop:p=2", "drop:p=x", "silence:ms=5", "delay:ms=-1", "delay:ms", "drop@0",
        "drop@5-3", "drop@x", "long:n=98", "drop:n=0", "delay:before=middle", "echo:text=\\q",
        "noise:text=\\x4", "silence,,drop", "error:code=1000000", "error:stx=2", "echo:from=me"}) {
    EXPECT_THROW(FaultPlan::parse(bad), FaultListError) << bad;
  }
}

// A controller that dies and comes back: a time window, whatever the transaction numbers.
TEST(FaultListTest, TimeWindowsCountFromTheInstallation) {
  FaultPlan plan = FaultPlan::parse("silence:since=20:until=60,drop:until=1.5,corrupt:since=5");
  // Elapsed time counts from origin 100. Since is inclusive and until exclusive: at 120.0 silence
  // (rule 0) fires, and at 101.5 drop (rule 1) has stopped.
  plan.set_origin(100.0);
  struct Case {
    double now;
    std::vector<std::size_t> fired;
  };
  const Case cases[] = {{100.0, {1}}, {101.4, {1}},    {101.5, {}},     {105.0, {2}},
                        {119.9, {2}}, {120.0, {0, 2}}, {159.9, {0, 2}}, {160.0, {2}}};
  for (const Case& c : cases) {
    // fire returns the indices of the rules that fire, in rule order.
    EXPECT_EQ(plan.fire(7, 1, c.now - plan.origin()), c.fired) << c.now;
  }
  Controller controller{{}, {{.name = "$SP", .value = 21.0}}};
  const FaultPlan dead = [] {
    FaultPlan p = FaultPlan::parse("silence:since=20:until=60");
    p.set_origin(10.0);
    return p;
  }();
  // With origin 10, now 29 is 19 s in, before the window, and is answered. Now 30 is 20 s in and
  // yields no bytes. Now 70 is 60 s in and is answered again.
  EXPECT_FALSE(transact(controller, dead, 1, 1, "$SP", 29.0).bytes.empty());
  EXPECT_TRUE(transact(controller, dead, 2, 1, "$SP", 30.0).bytes.empty());
  EXPECT_FALSE(transact(controller, dead, 3, 1, "$SP", 70.0).bytes.empty());
  for (const char* bad : {"silence:since=-1", "silence:until=x", "silence:since="}) {
    EXPECT_THROW(FaultPlan::parse(bad), FaultListError) << bad;
  }
}

TEST(FaultListTest, FiringRepeatsForASeedAndFollowsTheChance) {
  const FaultPlan plan = FaultPlan::parse("drop:p=0.3,silence@4;7");
  int drops = 0;
  bool seeds_differ = false;
  for (std::uint64_t n = 1; n <= 1000; ++n) {
    // The same transaction and seed must give the same rules every time; across 1000 transactions,
    // seed 43 must differ from 42 at least once.
    const auto fired = plan.fire(n, 42);
    EXPECT_EQ(fired, plan.fire(n, 42));
    seeds_differ = seeds_differ || fired != plan.fire(n, 43);
    bool silence = false;
    for (auto i : fired) {
      drops += i == 0;
      silence = silence || i == 1;
    }
    EXPECT_EQ(silence, n == 4 || n == 7) << n;
  }
  // With p 0.3, about 300 of 1000 transactions should drop; the range 200..400 allows for chance.
  EXPECT_GT(drops, 200);
  EXPECT_LT(drops, 400);
  EXPECT_TRUE(seeds_differ);
}

// The answer bytes of one read of $SP (21.00) or write under a fault list.
class TransactTest : public ::testing::Test {
 protected:
  Transmission run(const char* faults, const char* request = "$SP", std::uint64_t n = 1) {
    // Each run parses a fresh plan with seed 7 at time 0, so results depend only on the fault
    // list, the request and the transaction number.
    return transact(controller, FaultPlan::parse(faults), n, 7, request, 0.0);
  }
  Controller controller{{}, {{.name = "$SP", .value = 21.0}}};
  // Byte positions: "$SP\r" 0-3, STX 4, header "00" 5-6, "21.00" 7-11, CR 12, ETX 13, "\r\n"
  // 14-15, final ETX 16.
  static constexpr const char* kClean =
      "$SP\r\x02"
      "0021.00\r\x03\r\n\x03";
};

TEST_F(TransactTest, ShapesTheAnswer) {
  struct Case {
    const char* faults;
    std::string wire;
  };
  // A plain echo garbles the echoed '$' into '?', and drop:at=4 removes the STX. An error keeps
  // the header before "ERROR 13", unless stx=0 leaves out both STX and header. drop@2 leaves
  // transaction 1 untouched.
  const Case cases[] = {
      {"", kClean},
      {"notrailer",
       "$SP\r\x02"
       "0021.00\r\x03"},
      {"echo",
       "?SP\r\x02"
       "0021.00\r\x03\r\n\x03"},
      {"echo:text=$OAT\\r\\n",
       "$OAT\r\n\x02"
       "0021.00\r\x03\r\n\x03"},
      {"noise:text=\\x15ab",
       "\x15"
       "ab$SP\r\x02"
       "0021.00\r\x03\r\n\x03"},
      {"echo:text=",
       "\x02"
       "0021.00\r\x03\r\n\x03"},  // no echo at all
      {"localecho",
       "$SP\r$SP\r\x02"
       "0021.00\r\x03\r\n\x03"},
      {"noise:text=~,localecho",
       "$SP\r~$SP\r\x02"
       "0021.00\r\x03\r\n\x03"},
      {"drop:at=4", "$SP\r0021.00\r\x03\r\n\x03"},
      {"drop:at=12:n=2",
       "$SP\r\x02"
       "0021.00\r\n\x03"},  // the block's CR and ETX
      {"error:code=13",
       "$SP\r\x02"
       "00ERROR 13\r\x03\r\n\x03"},
      {"error:code=26:stx=0", "$SP\rERROR 26\r\x03\r\n\x03"},
      {"silence", ""},
      {"drop@2", kClean},  // not its transaction
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.faults);
    EXPECT_EQ(run(tc.faults).wire(), tc.wire);
  }
}

// A late answer: the next readable gate's whole answer goes before this request's own.
TEST_F(TransactTest, AnotherGatesAnswerComesFirst) {
  Controller three{{},
                   {{.name = "$SP", .value = 21.0},
                    {.name = "$WO", .access = Access::WriteOnly, .value = 1.0},
                    {.name = "$T1", .value = 5.0}}};
  // $WO is write-only and is skipped, so $T1 answers first with "00" and "5.00".
  EXPECT_EQ(transact(three, FaultPlan::parse("echo:from=other"), 1, 7, "$SP", 0.0).wire(),
            "$T1\r\x02"
            "005.00\r\x03\r\n\x03" +
                std::string(kClean));
  EXPECT_EQ(run("echo:from=other").wire(), kClean);  // no other gate to answer for
  // from=garbled gives the same bytes as a plain echo.
  EXPECT_EQ(run("echo:from=garbled").wire(), run("echo").wire());
}

TEST_F(TransactTest, RandomDropAndCorruptChangeWhatTheySay) {
  const std::string clean = kClean;
  const auto dropped = run("drop:n=3").wire();
  // drop:n=3 removes three bytes. corrupt:n=1 alters exactly one byte and keeps the length.
  EXPECT_EQ(dropped.size(), clean.size() - 3);
  const auto corrupted = run("corrupt:n=1").wire();
  ASSERT_EQ(corrupted.size(), clean.size());
  int changed = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) changed += corrupted[i] != clean[i];
  EXPECT_EQ(changed, 1);
  // Index 5 is the first header byte.
  EXPECT_EQ(run("corrupt:at=5").wire()[5] != clean[5], true);
  // Same seed and transaction, same damage; another transaction, other damage somewhere.
  EXPECT_EQ(run("corrupt:n=2", "$SP", 9).wire(), run("corrupt:n=2", "$SP", 9).wire());
  bool varies = false;
  for (std::uint64_t n = 1; n < 20 && !varies; ++n) {
    // The seed is fixed, so any difference between neighbouring transactions comes from the
    // transaction number.
    varies = run("drop", "$SP", n).wire() != run("drop", "$SP", n + 1).wire();
  }
  EXPECT_TRUE(varies);
}

TEST_F(TransactTest, LongAnswerHasTheLengthAndNoEarlyEtx) {
  const auto wire = run("long").wire();
  const auto etx = wire.find('\x03');
  // By default the first ETX lies at index 119 or later, while the answer still opens with the
  // normal echo, STX, header and leading digits.
  EXPECT_GE(etx, 119u);
  EXPECT_EQ(wire.substr(0, 9),
            "$SP\r\x02"
            "0021");
  const auto wire99 = run("long:n=99").wire();
  EXPECT_EQ(wire99.find('\x03'), 98u);  // the block's ETX is the 99th byte
}

TEST_F(TransactTest, DelaysGoBeforeTheirSection) {
  auto tx = run("delay:ms=200");
  // Without a section, the delay goes before the first byte.
  EXPECT_EQ(tx.bytes.front().delay_ms, 200.0);
  tx = run("delay:ms=150:before=trailer");
  // The last three bytes, CR, LF and ETX, form the trailer, so only its first byte carries the
  // delay.
  const std::size_t trailer_start = std::string(kClean).size() - 3;
  for (std::size_t i = 0; i < tx.bytes.size(); ++i) {
    EXPECT_EQ(tx.bytes[i].delay_ms, i == trailer_start ? 150.0 : 0.0) << i;
  }
  tx = run("gap:ms=5");
  // gap puts its delay before every byte except the first.
  EXPECT_EQ(tx.bytes[0].delay_ms, 0.0);
  EXPECT_EQ(tx.bytes[1].delay_ms, 5.0);
  EXPECT_EQ(tx.bytes.back().delay_ms, 5.0);
}

TEST_F(TransactTest, SilenceAndErrorLeaveTheGateAlone) {
  for (const char* faults : {"silence", "error"}) {
    SCOPED_TRACE(faults);
    const auto tx = run(faults, "$SP=5");
    // Neither silence nor error applies the write, so $SP still reads 21.00.
    EXPECT_FALSE(tx.carried_out);
    EXPECT_EQ(controller.handle("$SP", 0).payload, "21.00");
  }
  const auto tx = run("hangup:ms=300:after=4", "$SP=5");
  // A hangup still carries out the write, and the transmission reports its ms and after values.
  EXPECT_TRUE(tx.carried_out);
  EXPECT_EQ(tx.hangup_ms, 300u);
  EXPECT_EQ(tx.hangup_after, 4u);
  EXPECT_EQ(controller.handle("$SP", 0).payload, "5.00");
}

TEST_F(TransactTest, ReportsWhatFired) {
  const auto tx = run("notrailer,drop@2,delay:ms=1");
  // drop@2 is not due on transaction 1, so only the two faults that fired are listed, in list
  // order; notes prints them in fault-list syntax.
  EXPECT_EQ(tx.injected, (std::vector<FaultKind>{FaultKind::NoTrailer, FaultKind::Delay}));
  EXPECT_EQ(tx.notes, "notrailer,delay:ms=1");
}

}  // namespace
}  // namespace prv2sim
