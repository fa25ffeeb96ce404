// End to end: which block answers a request. The built module, driven through QelMain, against
// the simulator on a pty, with gates whose names end in digits and values that differ gate by
// gate, so that a block taken from the wrong answer always shows as a wrong value.
//
// A block is this request's answer only when it begins with STX and what came before that STX
// ends with the request's own text. Each case puts on the line what the driver met in the field:
// the tail of a late answer that the discard before the request cut, noise before another gate's
// answer, another gate's error report, a block whose STX was lost with or without its echo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "prv2sim/fixture.h"
#include "tests/support/link_name.h"
#include "tests/support/module_host.h"
#include "tests/support/scoped_current_dir.h"

namespace qel::e2e {
namespace {

using test::HostLine;
using test::kLinkPlaceholder;
using test::LoadedModule;
using test::LogLine;
using test::ValueArea;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr float kT1 = 9.5f;
constexpr float kT101 = 55.5f;
constexpr uint16_t kP12 = 300;

std::vector<prv2sim::GateDef> Gates() {
  std::vector<prv2sim::GateDef> gates(3);
  gates[0].name = "$T1";
  gates[0].value = kT1;
  gates[1].name = "$T101";
  gates[1].value = kT101;
  gates[2].name = "@P12";
  gates[2].type = prv2sim::GateType::Word;
  gates[2].value = kP12;
  return gates;
}

class EchoRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = &LoadedModule::Built();
    link_ = test::ReserveLinkPath("qr");
    ASSERT_FALSE(link_.empty()) << "no free link name under /tmp";
    prv2sim::EngineOptions options;
    options.link = link_;
    options.gates = Gates();
    sim_ = std::make_unique<prv2sim::InProcessSimulator>(std::move(options));
    line_ = std::make_unique<HostLine>(*module_);
    // A reply timeout of 100 ms (PortUpdate on the closed port): an attempt that reads past a
    // rejected block into silence ends in a third of a second.
    ASSERT_EQ(line_->Start(link_, 100), kOk);
    ASSERT_EQ(line_->Close(), kOk);
    ASSERT_EQ(line_->Update(link_, 10), kOk);
    module_->ClearLog();
  }

  void TearDown() override {
    if (line_ && line_->work.port_handle != 0) {
      EXPECT_EQ(line_->Stop(), kOk);
    }
    sim_.reset();
    char target[64] = {};
    if (!link_.empty() && ::readlink(link_.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target) == kLinkPlaceholder) {
      ::unlink(link_.c_str());
    }
  }

  std::size_t Requests() const {
    std::size_t n = 0;
    for (const auto& e : sim_->trace()) n += e.direction == prv2sim::Direction::Rx ? 1 : 0;
    return n;
  }
  // Lines that would pin a controller error report on the gate.
  std::size_t ReportLines() const {
    std::size_t n = 0;
    for (const LogLine& l : module_->Log()) {
      n += l.text.find("CheckResponseData() Error") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  LoadedModule* module_ = nullptr;
  std::string link_;
  std::unique_ptr<prv2sim::InProcessSimulator> sim_;
  std::unique_ptr<HostLine> line_;
};

// Bytes before this request's answer: each is read past, and the value is this gate's own.
TEST_F(EchoRuleTest, WhatComesBeforeThisRequestsAnswerIsReadPast) {
  struct Case {
    const char* label;
    const char* faults;
  };
  const Case cases[] = {
      // What a discard leaves of a late answer to "$OTHER": "HER<CR><STX>0099.5<CR><ETX>AB<ETX>".
      {"the tail of a late answer cut by the discard",
       "noise:text=HER\\r\\x020099.5\\r\\x03AB\\x03"},
      {"noise before another gate's answer", "noise:text=~$T1\\r\\x020009.50\\r\\x03\\r\\n\\x03"},
      {"another gate's late answer", "echo:from=other"},
      {"an adapter's local echo before the controller's", "localecho"},
      {"line noise before the echo", "noise:text=~\\x15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    module_->ClearLog();
    sim_->set_faults(c.faults);
    ValueArea value = ValueArea::Float(-7.0f);
    EXPECT_EQ(line_->Read("$T101", kTypeFloat, &value), kOk);
    EXPECT_EQ(value.AsFloat(), kT101);
    ValueArea word = ValueArea::Word(7);
    EXPECT_EQ(line_->Read("@P12", kTypeWord, &word), kOk);
    EXPECT_EQ(word.AsWord(), kP12);
    EXPECT_EQ(line_->WriteFloat("$T101", 56.25f), kOk);
    EXPECT_DOUBLE_EQ(sim_->gate("$T101")->value, 56.25);
    EXPECT_EQ(line_->WriteFloat("$T101", kT101), kOk);
    EXPECT_EQ(ReportLines(), 0u);
  }
  sim_->set_faults("");
}

// Blocks that no echo of this request stands before, on every answer: a read stores nothing and
// fails with 2 (before, $T101 stored 1 and @P12 stored 2 from the bytes after the echo); a write
// is neither confirmed nor refused (2), and the report is not pinned on the gate.
TEST_F(EchoRuleTest, BlocksWithoutThisRequestsEchoAreNeverTaken) {
  struct Case {
    const char* label;
    const char* t101_read;  // the faults for each of the three requests
    const char* p12_read;
    const char* p12_write;
  };
  const Case cases[] = {
      // The STX stands right after the echo: "$T101<CR>", "@P12<CR>", "@P12=9<CR>".
      {"STX dropped, echo kept", "drop:at=6", "drop:at=5", "drop:at=7"},
      {"STX dropped and no echo", "echo:text=,drop:at=0", "echo:text=,drop:at=0",
       "echo:text=,drop:at=0"},
      {"no echo", "echo:text=", "echo:text=", "echo:text="},
      {"a garbled echo and a corrupted value", "echo:text=$\\xF8\\r,corrupt:at=6",
       "echo:text=$\\xF8\\r,corrupt:at=6", "echo:text=$\\xF8\\r,corrupt:at=6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    module_->ClearLog();
    sim_->set_faults(c.t101_read);
    ValueArea value = ValueArea::Float(-7.0f);
    EXPECT_EQ(line_->Read("$T101", kTypeFloat, &value), kFailed);
    EXPECT_EQ(value.AsFloat(), -7.0f);
    sim_->set_faults(c.p12_read);
    ValueArea word = ValueArea::Word(7);
    EXPECT_EQ(line_->Read("@P12", kTypeWord, &word), kFailed);
    EXPECT_EQ(word.AsWord(), 7);
    sim_->set_faults(c.p12_write);
    EXPECT_EQ(line_->WriteWord("@P12", 9), kFailed);
    EXPECT_EQ(ReportLines(), 0u);
  }
  sim_->set_faults("");
}

// A refusal that comes without its STX, with or without the echo, or with its STX but without
// the echo, cannot be tied to this request: the write ends with 2 ("no usable reply"), never 0
// and never 1 with the controller's error text. With both it is refused (1).
TEST_F(EchoRuleTest, WriteRefusedWithoutEchoOrStx) {
  struct Case {
    const char* faults;
    int result;
  };
  const Case cases[] = {
      {"echo:text=,error:code=26:stx=0", kFailed},
      {"error:code=26:stx=0", kFailed},
      {"echo:text=,error:code=26", kFailed},
      {"error:code=26", kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    module_->ClearLog();
    sim_->clear_trace();
    sim_->set_faults(c.faults);
    EXPECT_EQ(line_->WriteFloat("$T1", 30.0f), c.result);
    EXPECT_EQ(Requests(), 5u);
    EXPECT_DOUBLE_EQ(sim_->gate("$T1")->value, kT1);  // none was carried out
    if (c.result == kFailed) {
      EXPECT_EQ(ReportLines(), 0u);
      EXPECT_THAT(module_->Log(), Not(Contains(Field(&LogLine::text, HasSubstr("Illegal Value")))));
      EXPECT_EQ(module_->Log().back(), (LogLine{32, "QELPRV: Tag $T1: Write failed. rc = 2 "}));
    } else {
      EXPECT_EQ(ReportLines(), 5u);
      EXPECT_EQ(module_->Log().back(), (LogLine{32, "QELPRV: Tag $T1: Illegal Value"}));
    }
  }
  sim_->set_faults("");
}

// Another gate's error report before this write's own answer (after noise, so that it is no
// complete request either): never blamed on this gate; its own answer confirms the write.
TEST_F(EchoRuleTest, AnotherGatesErrorReportIsNotThisWritesResult) {
  sim_->set_faults("noise:text=~\\x40P12=5\\r\\x0200ERROR 26\\r\\x03\\r\\n\\x03");
  EXPECT_EQ(line_->WriteFloat("$T1", 12.5f), kOk);
  EXPECT_DOUBLE_EQ(sim_->gate("$T1")->value, 12.5);
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(ReportLines(), 0u);
  EXPECT_THAT(module_->Log(),
              Contains(LogLine{8,
                               "QELPRV: CheckResponseData() The response (~@P12=5<CR>) is not "
                               "regarding the tag read ($T1)"}));
  sim_->set_faults("");
}

// MSG_CONFIRM_VALUES = 1 in the line's settings file: a byte lost inside the value ("5.50" for
// "55.50"), which the protocol cannot see, is not stored; the read asks until two answers agree.
// Without the key the same fault stores 5.5.
TEST_F(EchoRuleTest, ConfirmedValuesKeepALostDigitOut) {
  test::ScopedCurrentDir dir;
  for (const bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "MSG_CONFIRM_VALUES = 1" : "no settings file");
    if (confirm) dir.Write("QELPRV01.INT", "MSG_CONFIRM_VALUES = 1\n");
    ASSERT_EQ(line_->Stop(), kOk);
    ASSERT_EQ(line_->Start(link_, 100), kOk);  // reads the settings file
    sim_->clear_trace();
    sim_->set_faults("drop:at=9@1");  // "$T101<CR><STX>00" then the first digit of 55.50
    ValueArea value = ValueArea::Float(-7.0f);
    EXPECT_EQ(line_->Read("$T101", kTypeFloat, &value), kOk);
    EXPECT_EQ(value.AsFloat(), confirm ? kT101 : 5.5f);
    EXPECT_EQ(Requests(), confirm ? 3u : 1u);
    // The value held now: read again at the cost of one request.
    sim_->clear_trace();
    EXPECT_EQ(line_->Read("$T101", kTypeFloat, &value), kOk);
    EXPECT_EQ(Requests(), 1u);
  }
  sim_->set_faults("");
}

}  // namespace
}  // namespace qel::e2e
