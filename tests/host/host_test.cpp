// qelhost as a user runs it: the built program, loading the built module, against the simulator
// on a pseudo-terminal (served by this test, whose view of the gates is the truth), or with
// --sim inside qelhost.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "prv2sim/fixture.h"
#include "prv2sim/trace.h"
#include "tests/host/host_run.h"
#include "tests/support/link_name.h"

namespace {

using qelhost_test::HostRun;
using qelhost_test::Lines;
using qelhost_test::RunHost;
using qelhost_test::RunHostInTerminal;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// A short link for the simulator's pty, reserved so that two runs at once never share one.
std::string LinkName() {
  const std::string path = qel::test::ReserveLinkPath("qt");
  if (path.empty()) ADD_FAILURE() << "no free link name under /tmp";
  return path;
}

// Where qelhost makes its links: a folder only root can write when it runs as root.
std::string LinkFolder() {
  return ::geteuid() == 0 ? "/run/" : "/tmp/";
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prv2sim::EngineOptions options;
    options.link = LinkName();
    sim_ = std::make_unique<prv2sim::InProcessSimulator>(options);
    port_ = options.link;
  }

  // The "RX" lines of the trace: what the controller received.
  std::vector<std::string> Received() const {
    std::vector<std::string> rx;
    for (const std::string& line : sim_->trace_lines()) {
      if (line.find(" RX #") != std::string::npos) rx.push_back(line);
    }
    return rx;
  }

  std::unique_ptr<prv2sim::InProcessSimulator> sim_;
  std::string port_;
};

// A log line as qelhost shows it: time of day, level, the driver's text.
const std::regex kLogLine(R"(^\d\d:\d\d:\d\d\.\d\d\d \[(8|32)\] .+$)");

std::vector<std::string> LogLines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(err)) {
    if (std::regex_match(line, kLogLine)) lines.push_back(line);
  }
  return lines;
}

TEST(HostInfo, ShowsTheDescriptionAndTheBannerInBoxDrawingCharacters) {
  const HostRun run = RunHost({"info"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, AllOf(HasSubstr("code              70"),
                             HasSubstr("short name        PRV - Landis & Staefa PRV2"),
                             HasSubstr("work area         80 bytes"),
                             HasSubstr("9600 baud, 8 data bits, parity none, 1 stop bit")));
  // Six banner lines of 62 characters, framed in box-drawing characters.
  std::vector<std::string> banner;
  for (const std::string& line : Lines(run.out)) {
    if (line.rfind("\u250C", 0) == 0 || line.rfind("\u2502", 0) == 0 ||
        line.rfind("\u2514", 0) == 0) {
      banner.push_back(line);
    }
  }
  ASSERT_EQ(banner.size(), 6u) << run.out;
  std::string top = "\u250C";
  for (int i = 0; i < 60; ++i) top += "\u2500";
  EXPECT_EQ(banner[0], top + "\u2510");
  EXPECT_THAT(banner[1], HasSubstr("\u2588\u2588\u2588\u2588\u2588\u2593"));
  EXPECT_THAT(banner[1], HasSubstr("\u2591 Q E L P R V \u2591"));
  EXPECT_THAT(banner[4], HasSubstr(" - Version 7.03"));
  for (const std::string& line : banner) {
    std::size_t characters = 0;
    for (const char ch : line) characters += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    EXPECT_EQ(characters, 62u) << line;
  }
  // No line was started: the driver said nothing.
  EXPECT_TRUE(LogLines(run.err).empty()) << run.err;
}

TEST_F(HostTest, ReadShowsTheControllersValuesAndTheDriversLogLines) {
  const HostRun run = RunHost({"read", "--port", port_, "$SP", "@VLV"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("$SP = 21 (float, ok)"));
  EXPECT_THAT(run.out, HasSubstr("@VLV = 35 (word, ok)"));
  EXPECT_EQ(sim_->gate("$SP")->reads, 1u);
  EXPECT_EQ(sim_->gate("@VLV")->reads, 1u);
  const std::vector<std::string> log = LogLines(run.err);
  ASSERT_FALSE(log.empty()) << run.err;
  EXPECT_THAT(log[0], HasSubstr("[32] QELPRV> version compiled on "));
  EXPECT_THAT(run.err, HasSubstr("[32] QELPRV: Landis&Stafea Driver loaded successfully."));
}

TEST_F(HostTest, WriteSendsTheValueByTheTypeOfTheName) {
  const HostRun run = RunHost({"write", "--port", port_, "$SP=22.5", "@VLV=70"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("$SP = 22.5 (float): ok (0)"));
  EXPECT_THAT(run.out, HasSubstr("@VLV = 70 (word): ok (0)"));
  EXPECT_DOUBLE_EQ(sim_->gate("$SP")->value, 22.5);
  EXPECT_DOUBLE_EQ(sim_->gate("@VLV")->value, 70.0);
  const auto rx = Received();
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_THAT(rx[0], HasSubstr("$SP=22.500000<CR>"));
  EXPECT_THAT(rx[1], HasSubstr("@VLV=70<CR>"));
}

TEST_F(HostTest, TypeOptionOverridesTheName) {
  const HostRun run = RunHost({"write", "--port", port_, "--type", "word", "$SP=3"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto rx = Received();
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_THAT(rx[0], HasSubstr("$SP=3<CR>"));
  // A value that is no word is refused before anything is started.
  EXPECT_EQ(RunHost({"write", "--port", port_, "--type", "6", "$SP=2.5"}).status, 3);
  EXPECT_EQ(Received().size(), 1u);
}

TEST_F(HostTest, DefineShowsTheResultAndTheFields) {
  const HostRun run =
      RunHost({"define", "--port", port_, "--value", "7", "$temp1", "@flag", "temp1", "$x"});
  EXPECT_EQ(run.status, 1) << run.err;  // one refused
  EXPECT_THAT(run.out, HasSubstr("$temp1: accepted (0), type 3 (float)\n"
                                 "  value 7, copy 7, max 255, bits 32, zero fields 0 0\n"
                                 "  work area name \"$TEMP1\""));
  EXPECT_THAT(run.out, HasSubstr("@flag: accepted (0), type 6 (word)\n"
                                 "  value 7, copy 7, max 255, bits 16"));
  EXPECT_THAT(run.out, HasSubstr("temp1: refused (1), type 3 (float)\n"
                                 "  value 7, copy 0, max 255, bits 16, zero fields 0 0\n"
                                 "  work area name \"TEMP1\""));
  // The definition check sends nothing on the line.
  EXPECT_TRUE(Received().empty());
  // Without a port the line starts unused and the check still answers.
  EXPECT_EQ(RunHost({"define", "$a"}).status, 0);
}

// Exit status: 0 carried out, 1 refused or rejected, 2 failed, 3 qelhost could not start.
TEST_F(HostTest, ExitStatusTellsTheWorstOutcome) {
  const std::string module_path = std::filesystem::path(QELHOST_PATH).parent_path() / "none.so";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;  // a part of standard error
  } cases[] = {
      {"read carried out", {"read", "--port", port_, "$SP"}, 0, ""},
      {"write of a read-only gate",
       {"write", "--port", port_, "$OAT=1"},
       1,
       "CheckResponseData() Error: Tag $OAT, ERROR 82"},
      {"read of a write-only gate", {"read", "--port", port_, "@RST"}, 1, "ERROR 82"},
      {"a gate the definition check refuses",
       {"read", "--port", port_, "SP"},
       1,
       "SP: refused by the driver's definition check (1)"},
      {"a port that does not open",
       {"read", "--port", "/tmp/qtnone", "$SP"},
       2,
       "QELPR : Fail to open /tmp/qtnone"},
      {"no port", {"read", "$SP"}, 3, "--port"},
      {"no gate", {"poll", "--port", port_}, 3, "GATE"},
      {"a port name of 12 characters",
       {"read", "--port", "/tmp/qt12345", "$SP"},
       3,
       "11 characters"},
      {"no module", {"info", "--module", module_path}, 3, "cannot load"},
      {"a module without QelMain",
       {"info", "--module",
        (std::filesystem::path(QELHOST_PATH).parent_path() / "libsaptor.so").string()},
       3,
       "exports no QelMain"},
      {"a log file that cannot be opened",
       {"define", "--log", "/nonexistent-qelprv/log", "$a"},
       3,
       "cannot open the log file"},
      {"a working folder that does not exist",
       {"define", "--workdir", "/nonexistent-qelprv", "$a"},
       3,
       "does not exist"},
      {"no such option", {"read", "--bogus"}, 3, ""},
      {"no value", {"write", "--port", port_, "$SP"}, 3, "GATE=VALUE"},
      {"help", {"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    const HostRun run = RunHost(c.args);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err)) << c.what;
  }
}

// A poll ended by SIGINT (Ctrl-C), SIGTERM or SIGHUP ends after the read under way, stops the line
// and exits 0, saying that it was interrupted.
TEST_F(HostTest, PollEndsCleanlyOnSigintAndSigterm) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::execl(QELHOST_PATH, QELHOST_PATH, "poll", "--plain", "--port", port_.c_str(), "--interval",
              "50", "$SP", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Until the first reading is out: the poll is under way.
    std::string text;
    char buf[512];
    while (text.find("$SP") == std::string::npos || text.find("ok") == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(text.find("ok"), std::string::npos) << text;
    ::kill(child, sig);
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_THAT(text, HasSubstr("(interrupted)"));
  }
}

TEST_F(HostTest, ReadThatGetsNoUsableAnswerFails) {
  // Five overlong answers in a row: the read is given up.
  sim_->set_faults("long@1-5");
  const HostRun run = RunHost({"read", "--port", port_, "$SP"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_THAT(run.out, HasSubstr("$SP: failed (2)"));
  EXPECT_THAT(run.err, HasSubstr("[32] QELPRV: SingleRead() Tag $SP: Read failed. rc = 2 "));
}

TEST_F(HostTest, PollWritesPlainLinesWhenTheOutputIsNoTerminal) {
  const HostRun run =
      RunHost({"poll", "--port", port_, "--count", "3", "--interval", "100", "$SP", "@HRS"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 7u) << run.out;
  EXPECT_THAT(lines[0], AllOf(HasSubstr("CYCLE"), HasSubstr("LAST CHANGE"), HasSubstr("FAILURES")));
  const std::regex row(R"(^\d\d:\d\d:\d\d\.\d\d\d (\d) +(\S+) +(float|word) +ok +(\S+) +)"
                       R"(\d\d:\d\d:\d\d\.\d\d\d 0 +\d+\.\d +0$)");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
    EXPECT_EQ(m[1], std::to_string((i + 1) / 2));
    EXPECT_EQ(m[2], i % 2 == 1 ? "$SP" : "@HRS");
  }
  EXPECT_THAT(lines[1], HasSubstr(" 21 "));
  EXPECT_THAT(run.err, HasSubstr("qelhost: 3 cycles, 6 reads, 0 not carried out"));
  EXPECT_EQ(sim_->gate("$SP")->reads, 3u);
}

// A read that was not carried out has no value in CSV; the last good one and its time have
// fields of their own, and the reason says why.
TEST_F(HostTest, PollCsvCountsFailuresAndKeepsTheLastValueApart) {
  // The second read of $SP (transactions 3 to 7) gets only overlong answers.
  sim_->set_faults("long@3-7");
  const HostRun run =
      RunHost({"poll", "--port", port_, "--count", "3", "--interval", "0", "--csv", "$SP", "@VLV"});
  EXPECT_EQ(run.status, 2) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 7u) << run.out;
  EXPECT_EQ(lines[0],
            "time,cycle,gate,type,result,rc,value,last_change,failures,reason,last_value,"
            "last_value_time,line_state,response_ms,retries");
  const std::regex row(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z),(\d),([^,]+),(float|word),)"
                       R"((ok|failed),(\d),([^,]*),([^,]*),(\d+),([^,]*),([^,]*),([^,]*),)"
                       R"((on scan),(\d+\.\d),(\d+)$)");
  std::vector<std::smatch> rows(7);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], rows[i], row)) << lines[i];
  }
  EXPECT_EQ(rows[1][3], "$SP");
  EXPECT_EQ(rows[1][7], "21");
  EXPECT_EQ(rows[1][10], "");
  EXPECT_EQ(rows[1][11], "21");
  EXPECT_EQ(rows[1][12], rows[1][1]);
  EXPECT_EQ(rows[3][3], "$SP");  // cycle 2: failed; no value, the last good one apart
  EXPECT_EQ(rows[3][5], "failed");
  EXPECT_EQ(rows[3][6], "2");
  EXPECT_EQ(rows[3][7], "");
  EXPECT_EQ(rows[3][8], rows[1][1]);  // last change: the first read
  EXPECT_EQ(rows[3][9], "1");
  EXPECT_EQ(rows[3][10], "no usable answer");
  EXPECT_EQ(rows[3][11], "21");
  EXPECT_EQ(rows[3][12], rows[1][1]);  // the last good value's time: the first read
  EXPECT_EQ(rows[3][15], "4");         // five overlong answers: four repeated requests
  EXPECT_EQ(rows[1][15], "0");
  EXPECT_EQ(rows[5][5], "ok");  // cycle 3: carried out again, the failure still counted
  EXPECT_EQ(rows[5][7], "21");
  EXPECT_EQ(rows[5][9], "1");
  EXPECT_EQ(rows[5][12], rows[5][1]);
  EXPECT_EQ(rows[6][3], "@VLV");
  EXPECT_EQ(rows[6][7], "35");
  EXPECT_EQ(rows[6][9], "0");
}

TEST_F(HostTest, PollJsonGivesOneObjectPerRead) {
  const HostRun run = RunHost(
      {"poll", "--port", port_, "--count", "2", "--interval", "50", "--json", "$SP", "@FAN"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j["cycle"], i / 2 + 1);
    EXPECT_EQ(j["gate"], i % 2 == 0 ? "$SP" : "@FAN");
    EXPECT_EQ(j["type"], i % 2 == 0 ? "float" : "word");
    EXPECT_EQ(j["type_code"], i % 2 == 0 ? 3 : 6);
    EXPECT_EQ(j["result"], "ok");
    EXPECT_EQ(j["rc"], 0);
    EXPECT_DOUBLE_EQ(j["value"].get<double>(), i % 2 == 0 ? 21.0 : 1.0);
    EXPECT_TRUE(j["time"].is_string());
    EXPECT_TRUE(j["last_change"].is_string());
    EXPECT_EQ(j["failures"], 0);
    EXPECT_EQ(j["line_state"], "on scan");
    EXPECT_TRUE(j["response_ms"].is_number());
    EXPECT_EQ(j["retries"], 0);
  }
  // Standard output carries the objects only; the log lines are on standard error.
  EXPECT_FALSE(LogLines(run.err).empty());

  // A refused read: no value, the reason, and the last good value with its time.
  const HostRun refused =
      RunHost({"poll", "--port", port_, "--count", "1", "--interval", "0", "--json", "@RST"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  const auto j = nlohmann::json::parse(Lines(refused.out).at(0));
  EXPECT_EQ(j["result"], "refused");
  EXPECT_TRUE(j["value"].is_null());
  EXPECT_EQ(j["reason"], "ERROR 82 Read Only / Write Only gate");
  EXPECT_TRUE(j["last_value"].is_null());
  EXPECT_TRUE(j["last_value_time"].is_null());
}

TEST_F(HostTest, PollRedrawsATableInATerminal) {
  const HostRun run = RunHostInTerminal(
      {"poll", "--port", port_, "--count", "2", "--interval", "100", "$SP", "@HRS"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("qelhost poll: line 1 on " + port_ + ", cycle 2 of 2"));
  EXPECT_THAT(run.out, AllOf(HasSubstr("GATE"), HasSubstr("VALUE"), HasSubstr("TYPE"),
                             HasSubstr("RESULT"), HasSubstr("LAST CHANGE"), HasSubstr("FAILURES")));
  // Drawn again in place: the cursor goes back up over the table and clears below it.
  EXPECT_THAT(run.out, HasSubstr("\x1b[4F\x1b[J"));
  // The log lines appear in the same terminal, above the table.
  EXPECT_THAT(run.out, HasSubstr("[32] QELPRV: Landis&Stafea Driver loaded successfully."));
  // Asked for plain lines, the terminal gets no escapes.
  const HostRun plain =
      RunHostInTerminal({"poll", "--plain", "--port", port_, "--count", "1", "$SP"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_THAT(plain.out, Not(HasSubstr("\x1b[")));
}

TEST_F(HostTest, QuietHidesLevel8AndTheLogFileKeepsEveryLine) {
  const std::string file = ::testing::TempDir() + "qelhost_log_" + std::to_string(getpid());
  std::filesystem::remove(file);
  sim_->set_faults("echo@1");  // a wrong echo: the driver warns at level 8
  const HostRun loud = RunHost({"read", "--port", port_, "$SP"});
  EXPECT_EQ(loud.status, 0);
  EXPECT_THAT(loud.err, HasSubstr("[8] QELPRV: CheckResponseData() The response"));

  sim_->set_faults("echo@1");
  const HostRun quiet = RunHost({"read", "--port", port_, "-q", "--log", file, "$SP"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_THAT(quiet.err, Not(HasSubstr("[8]")));
  EXPECT_THAT(quiet.err, HasSubstr("[32] QELPRV: Landis&Stafea Driver loaded successfully."));
  std::ifstream in(file);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_THAT(kept.str(), HasSubstr("[8] QELPRV: CheckResponseData() The response"));
  EXPECT_THAT(kept.str(), HasSubstr("[32] QELPRV> version compiled on "));
  for (const std::string& line : Lines(kept.str())) EXPECT_TRUE(std::regex_match(line, kLogLine));
  // Appended, not replaced.
  EXPECT_EQ(RunHost({"define", "--log", file, "$a"}).status, 0);
  std::ifstream again(file);
  std::stringstream both;
  both << again.rdbuf();
  EXPECT_GT(Lines(both.str()).size(), Lines(kept.str()).size());
  EXPECT_THAT(both.str(), HasSubstr("[8] QELPRV: CheckResponseData() The response"));
  std::filesystem::remove(file);
}

TEST(HostLine, WorkdirAndLineNumberChooseTheSettingsFile) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("qelhost_wd_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "QELPRV03.INT") << "MSG_TRAILER_TIMEOUT = 250\n";
  const HostRun run = RunHost({"define", "--workdir", dir.string(), "--line", "3", "$a"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("[32] QelPRV: MSG_TRAILER_TIMEOUT = 250"));
  // Line 1 has no file there.
  const HostRun other = RunHost({"define", "--workdir", dir.string(), "$a"});
  EXPECT_THAT(other.err, HasSubstr("[32] QelPRV : Init File QELPRV.INT not found !"));
  std::filesystem::remove_all(dir);
}

// A line whose settings file lets it go off scan: a controller that falls silent costs one
// silent read, then every read fails at once; the state, the response times and the retries are
// columns of their own. --pause reaches the line's work area.
TEST(HostSim, PollShowsALineOffScanAndThePause) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("qelhost_off_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "QELPRV01.INT") << "MSG_OFF_SCAN_COUNT = 1\nMSG_OFF_SCAN_PERIOD = 60000\n";
  const HostRun run =
      RunHost({"poll", "--sim", "--workdir", dir.string(), "--sim-fault", "silence@2+", "--count",
               "2", "--interval", "0", "--csv", "$SP", "@HRS", "@VLV"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_THAT(run.err, HasSubstr("[32] QELPRV: Line 1 off scan after 1 silent requests in a row: "
                                 "reads and writes fail at once for 60000 ms"));
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 7u) << run.out;
  struct Row {
    const char* gate;  // as a pattern
    const char* result;
    const char* state;
    const char* retries;
  };
  const Row rows[] = {{R"(\$SP)", "ok", "on scan", "0"},   {"@HRS", "failed", "off scan", "4"},
                      {"@VLV", "failed", "off scan", "0"}, {R"(\$SP)", "failed", "off scan", "0"},
                      {"@HRS", "failed", "off scan", "0"}, {"@VLV", "failed", "off scan", "0"}};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(lines[i + 1]);
    const std::regex row(std::string(R"(^[^,]+,\d,)") + rows[i].gate + ",(float|word)," +
                         rows[i].result + ",.*," + rows[i].state + R"(,\d+\.\d,)" +
                         rows[i].retries + "$");
    EXPECT_TRUE(std::regex_match(lines[i + 1], row));
  }
  std::filesystem::remove_all(dir);

  const HostRun paused = RunHost(
      {"poll", "--sim", "--pause", "300", "--count", "1", "--interval", "0", "--csv", "$SP"});
  ASSERT_EQ(paused.status, 0) << paused.err;
  const auto pl = Lines(paused.out);
  ASSERT_EQ(pl.size(), 2u) << paused.out;
  const std::string ms = pl[1].substr(pl[1].rfind(',', pl[1].size() - 3) + 1);
  EXPECT_GE(std::stod(ms), 300.0) << pl[1];  // the read ends with the host's pause
}

// What qelhost hands the module, seen by a module that records each request.
class HostRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = ::testing::TempDir() + "qelhost_records_" + std::to_string(getpid());
    std::filesystem::remove(file_);
    ::setenv("QEL_RECORD", file_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QEL_RECORD");
    std::filesystem::remove(file_);
  }
  std::vector<std::string> Records() const {
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return Lines(text.str());
  }
  std::string file_;
};

TEST_F(HostRecords, LineOptionsGoIntoTheLineSetupOfAZeroedWorkArea) {
  const HostRun run = RunHost({"define", "--module", QEL_RECORDING_MODULE, "--port", "ttyS1",
                               "--baud", "4800", "--data-bits", "7", "--parity", "space",
                               "--stop-bits", "1.5", "--timeout", "250", "--line", "4", "$a"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(Records(),
              ::testing::ElementsAre(
                  "start line=4 work=zeroed port=ttyS1 in_use=1 timeout=250 baud=4800 data=7 "
                  "stop=1 parity=4",
                  "define line=4 name=$a type=3 value=0", "stop line=4 handle=7"));
  struct Case {
    std::vector<std::string> args;
    const char* start;
  } cases[] = {
      {{"--parity", "odd", "--stop-bits", "2"}, "baud=9600 data=8 stop=2 parity=1"},
      {{"--parity", "EVEN"}, "baud=9600 data=8 stop=0 parity=2"},
      {{"--parity", "mark"}, "baud=9600 data=8 stop=0 parity=3"},
      {{}, "timeout=100 baud=9600 data=8 stop=0 parity=0"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file_);
    std::vector<std::string> args = {"define", "--module", QEL_RECORDING_MODULE, "--port", "X"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("$a");
    ASSERT_EQ(RunHost(args).status, 0);
    ASSERT_FALSE(Records().empty());
    EXPECT_THAT(Records()[0], HasSubstr(c.start));
  }
  // Without a port the line starts unused.
  std::filesystem::remove(file_);
  ASSERT_EQ(RunHost({"define", "--module", QEL_RECORDING_MODULE, "$a"}).status, 0);
  EXPECT_THAT(Records()[0], HasSubstr("port= in_use=0"));
}

TEST_F(HostRecords, EachGateIsDefinedFirstAndKeepsItsValueArea) {
  const HostRun poll = RunHost({"poll", "--module", QEL_RECORDING_MODULE, "--port", "X", "--count",
                                "2", "--interval", "0", "$f", "@w"});
  ASSERT_EQ(poll.status, 0) << poll.err;
  // Around each read qelhost asks the driver's line health gates (retries, the line's state).
  EXPECT_THAT(Records(), ::testing::Contains("read line=1 handle=7 name=@=RETRIES type=3 "
                                             "bytes=00000000 float=0"));
  EXPECT_THAT(Records(), ::testing::Contains(HasSubstr("read line=1 handle=7 name=@=STATE")));
  std::vector<std::string> gate_records;
  for (const std::string& r : Records()) {
    if (r.find(" name=@=") == std::string::npos) gate_records.push_back(r);
  }
  EXPECT_THAT(gate_records, ::testing::ElementsAre(
                                HasSubstr("start line=1"), "define line=1 name=$f type=3 value=0",
                                "define line=1 name=@w type=6 value=0",
                                "read line=1 handle=7 name=$f type=3 bytes=00000000 float=0",
                                "read line=1 handle=7 name=@w type=6 bytes=00000000 float=0",
                                "read line=1 handle=7 name=$f type=3 bytes=0000c03f float=1.5",
                                HasSubstr("read line=1 handle=7 name=@w type=6 bytes=00003412"),
                                "stop line=1 handle=7"));
  EXPECT_THAT(poll.out, HasSubstr(" @w "));
  EXPECT_THAT(poll.out, HasSubstr(" 4660 "));

  std::filesystem::remove(file_);
  const HostRun write =
      RunHost({"write", "--module", QEL_RECORDING_MODULE, "--port", "X", "$f=-2.5", "@w=65535"});
  ASSERT_EQ(write.status, 0) << write.err;
  auto records = Records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_THAT(records[1], HasSubstr("define line=1 name=$f type=3"));
  EXPECT_THAT(records[2], HasSubstr("write line=1 handle=7 name=$f type=3 bytes=000020c0"));
  EXPECT_THAT(records[3], HasSubstr("define line=1 name=@w type=6"));
  EXPECT_THAT(records[4], HasSubstr("write line=1 handle=7 name=@w type=6 bytes=0000ffff"));

  std::filesystem::remove(file_);
  ASSERT_EQ(
      RunHost({"write", "--module", QEL_RECORDING_MODULE, "--port", "X", "--type", "word", "$f=7"})
          .status,
      0);
  records = Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_THAT(records[1], HasSubstr("define line=1 name=$f type=6"));
  EXPECT_THAT(records[2], HasSubstr("write line=1 handle=7 name=$f type=6 bytes=00000700"));
}

TEST(HostLine, LineOptionsReachThePort) {
  // A pty of the test's own: the settings that the driver gives the port stay on it.
  int master = -1;
  int slave = -1;
  char name[64] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::close(slave);
  const std::string port = std::string(name).substr(5);  // "pts/N", under /dev
  const HostRun run =
      RunHost({"define", "--port", port, "--baud", "4800", "--stop-bits", "2", "$a"});
  EXPECT_EQ(run.status, 0) << run.err;
  // A pty keeps 8 data bits and no parity whatever it is given; speed and stop bits stay.
  termios t{};
  ASSERT_EQ(tcgetattr(master, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  ::close(master);
}

// --sim: the simulator inside qelhost.
TEST(HostSim, PollsEveryReadableGateOfTheSimulator) {
  const HostRun run = RunHost({"poll", "--sim", "--count", "2", "--interval", "0", "--csv"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 13u) << run.out;  // header, 6 gates twice (@RST is write-only)
  for (const char* gate : {"$OAT", "$SAT", "$SP", "@FAN", "@VLV", "@HRS"}) {
    EXPECT_THAT(run.out, HasSubstr(std::string(",") + gate + ","));
  }
  EXPECT_THAT(run.out, Not(HasSubstr("@RST")));
  EXPECT_THAT(run.err, HasSubstr("qelhost: simulator on /dev/pts/"));
  EXPECT_THAT(run.err, HasSubstr("[32] QELPRV: Landis&Stafea Driver loaded successfully."));
  // Without a subcommand qelhost polls.
  const HostRun main_job = RunHost({"--sim", "--count", "1", "--json"});
  EXPECT_EQ(main_job.status, 0) << main_job.err;
  EXPECT_EQ(Lines(main_job.out).size(), 6u) << main_job.out;
}

TEST(HostSim, GatesFaultsAndPacing) {
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                     ("qelhost_gates_" + std::to_string(getpid()) + ".json");
  std::ofstream(file) << R"({"gates": [{"name": "$T1", "value": 5.25},
                                       {"name": "@W1", "type": "word", "value": 9}]})";
  const HostRun custom =
      RunHost({"read", "--sim", "--sim-gates", file.string(), "--sim-baud", "9600"});
  EXPECT_EQ(custom.status, 0) << custom.err;
  EXPECT_THAT(custom.out, HasSubstr("$T1 = 5.25 (float, ok)"));
  EXPECT_THAT(custom.out, HasSubstr("@W1 = 9 (word, ok)"));
  std::filesystem::remove(file);

  // A controller error: the driver reports it and the read ends refused.
  const HostRun fault = RunHost({"read", "--sim", "--sim-fault", "error:code=86@1", "$SP"});
  EXPECT_EQ(fault.status, 1) << fault.err;
  EXPECT_THAT(fault.err, HasSubstr("CheckResponseData() Error: Tag $SP, ERROR 86"));

  // The simulator's refusals stop qelhost before the line starts.
  EXPECT_EQ(RunHost({"read", "--sim", "--sim-fault", "nonsense@1", "$SP"}).status, 3);
  EXPECT_EQ(RunHost({"read", "--sim-fault", "silence@1", "$SP"}).status, 3);  // needs --sim
  EXPECT_EQ(RunHost({"read", "--sim", "--port", "ttyS0", "$SP"}).status, 3);
}

// --trace: qelhost between the driver and the port, against the simulator's pty standing in for
// the real device. The simulator's own trace is the truth of what went over the wire.
class HostTrace : public HostTest {
 protected:
  struct Burst {
    std::string direction;  // RX: to the controller, TX: from it
    unsigned transaction = 0;
    std::string text;
    std::string hex;
  };

  std::string TraceFile() const {
    return (std::filesystem::path(::testing::TempDir()) /
            ("qelhost_trace_" + std::to_string(getpid()) + ".txt"))
        .string();
  }

  // The trace file's lines, removed afterwards; bursts and events apart.
  void ReadTrace(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(file);
    const std::regex burst(
        R"(^ *\d+\.\d{6} (RX|TX) #(\d+) +(.*?)(?: \| ([0-9A-F ]+))?  \((\d+) B, \d+\.\d ms\)$)");
    const std::regex event(R"(^ *\d+\.\d{6} --      (.+)$)");
    for (const std::string& line : Lines(text.str())) {
      std::smatch m;
      if (std::regex_match(line, m, burst)) {
        bursts_.push_back({m[1], static_cast<unsigned>(std::stoul(m[2])), m[3], m[4]});
      } else if (std::regex_match(line, m, event)) {
        events_.push_back(m[1]);
      } else {
        ADD_FAILURE() << "not a trace line: " << line;
      }
    }
  }

  // The bytes of one direction of one exchange, all its bursts together.
  std::string Exchange(const std::string& direction, unsigned transaction) const {
    std::string text;
    for (const Burst& b : bursts_) {
      if (b.direction == direction && b.transaction == transaction) text += b.text;
    }
    return text;
  }

  // The same from the simulator's trace.
  std::string SimExchange(prv2sim::Direction direction, unsigned transaction) const {
    std::string bytes;
    for (const prv2sim::TraceEvent& e : sim_->trace()) {
      if (e.direction == direction && e.transaction == transaction) bytes += e.bytes;
    }
    return prv2sim::render_bytes(bytes);
  }

  std::vector<Burst> bursts_;
  std::vector<std::string> events_;
};

TEST_F(HostTrace, ShowsEachExchangeByteForByte) {
  const std::string file = TraceFile();
  const HostRun run =
      RunHost({"read", "--port", port_, "--trace", file, "--trace-hex", "$SP", "@VLV"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("$SP = 21 (float, ok)"));
  EXPECT_THAT(run.err, HasSubstr("qelhost: tracing " + port_ + " to " + file));
  ReadTrace(file);
  ASSERT_FALSE(events_.empty());
  EXPECT_THAT(events_[0], AllOf(HasSubstr("line up: " + port_ + " at 9600 baud 8N1"),
                                HasSubstr("the driver's port is " + LinkFolder() + "qh")));
  for (unsigned t : {1u, 2u}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Exchange("RX", t), SimExchange(prv2sim::Direction::Rx, t));
    EXPECT_EQ(Exchange("TX", t), SimExchange(prv2sim::Direction::Tx, t));
  }
  EXPECT_EQ(Exchange("RX", 1), "$SP<CR>");
  EXPECT_THAT(Exchange("TX", 2), HasSubstr("<STX>0035<CR><ETX>"));
  ASSERT_FALSE(bursts_.empty());
  EXPECT_EQ(bursts_[0].hex, "24 53 50 0D");
}

TEST_F(HostTrace, APauseInTheAnswerStartsANewLine) {
  // The block 20 ms after the echo, and the trailer 20 ms after the block: three lines.
  sim_->set_faults("delay:ms=20:before=block@1,delay:ms=20:before=trailer@1");
  const std::string file = TraceFile();
  const HostRun run = RunHost({"read", "--port", port_, "--trace", file, "$SP"});
  ASSERT_EQ(run.status, 0) << run.err;
  ReadTrace(file);
  std::vector<std::string> answer;
  for (const Burst& b : bursts_) {
    if (b.direction == "TX") answer.push_back(b.text);
  }
  EXPECT_THAT(answer, ::testing::ElementsAre("$SP<CR>", "<STX>0021.00<CR><ETX>", "<CR><LF><ETX>"));
}

TEST_F(HostTrace, ShowsEveryRepeatOfARefusedWrite) {
  const std::string file = TraceFile();
  const HostRun run = RunHost({"write", "--port", port_, "--trace", file, "$OAT=1"});
  EXPECT_EQ(run.status, 1) << run.err;
  ReadTrace(file);
  std::size_t requests = 0;
  for (const prv2sim::TraceEvent& e : sim_->trace()) {
    requests += e.direction == prv2sim::Direction::Rx;
  }
  ASSERT_GE(requests, 1u);
  for (unsigned t = 1; t <= requests; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Exchange("RX", t), "$OAT=1.000000<CR>");
    EXPECT_THAT(Exchange("TX", t), HasSubstr("ERROR 82"));
  }
  EXPECT_EQ(Exchange("RX", static_cast<unsigned>(requests) + 1), "");
}

TEST_F(HostTrace, PassesAHangUpOnAndFollowsTheDeviceBack) {
  sim_->set_faults("hangup:ms=300@2");
  const std::string file = TraceFile();
  const HostRun run = RunHost({"poll", "--plain", "--no-reopen", "--port", port_, "--trace", file,
                               "--count", "3", "--interval", "800", "$SP"});
  EXPECT_EQ(run.status, 2) << run.err;  // the driver's port stays lost after the hang-up
  ReadTrace(file);
  std::vector<std::string> kinds;
  for (const std::string& e : events_) kinds.push_back(e.substr(0, e.find(':')));
  EXPECT_THAT(kinds, ::testing::ElementsAre("line up", "hangup", "line back"));
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_THAT(events_[1], HasSubstr(port_ + " is gone"));
  EXPECT_EQ(Exchange("RX", 2), "$SP<CR>");

  // Without --no-reopen the poll reopens the driver's port once the trace has the device back,
  // and the reads go on through the trace.
  sim_->set_faults("hangup:ms=300@2");
  bursts_.clear();
  events_.clear();
  const HostRun healed = RunHost({"poll", "--plain", "--port", port_, "--trace", file, "--count",
                                  "4", "--interval", "500", "$SP"});
  EXPECT_THAT(healed.err, HasSubstr("qelhost: line back on " + port_));
  ReadTrace(file);
  std::size_t answers = 0;  // cycles 1, 3 and 4 are answered
  for (const Burst& b : bursts_) {
    answers += b.direction == "TX" && b.text.find("<STX>0021.00<CR><ETX>") != std::string::npos;
  }
  EXPECT_EQ(answers, 3u);
  EXPECT_EQ(healed.status, 2);  // the read that met the hang-up
}

TEST_F(HostTrace, SaysWhyThePortCannotBeTraced) {
  // Another program holds the device.
  const int held = ::open(port_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"read", "--port", port_, "--trace", "-", "$SP"}, "another program holds it"},
      {{"read", "--port", "/tmp/qtnone", "--trace", "-", "$SP"},
       "cannot open /tmp/qtnone: No such file or directory"},
      {{"read", "--port", "NUL", "--trace", "-", "$SP"}, "/dev/null: not a serial port"},
      {{"read", "--port", port_, "--trace", "/nonexistent-qelprv/t", "$SP"},
       "cannot open the trace file"},
      {{"read", "--port", port_, "--trace-hex", "$SP"}, "--trace"},
      {{"read", "--port", port_, "--stop-bits", "1.5", "--trace", "-", "$SP"}, "1.5 stop bits"},
  };
  for (const Case& c : cases) {
    const HostRun run = RunHost(c.args);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
  ::close(held);
  for (const prv2sim::TraceEvent& e : sim_->trace()) {  // nothing reached the controller
    EXPECT_NE(e.direction, prv2sim::Direction::Rx) << e.bytes;
  }
}

// ---------------------------------------------------------------------------------------------
// Exit status over several gates of one run: the worst outcome decides, whatever the order.

TEST_F(HostTest, ExitStatusOfMixedResultsIsTheWorstInAnyOrder) {
  // @RST is write-only: its read is rejected with ERROR 82 (1). $SP fails (2) when its five
  // tries all get overlong answers; the faults count the transactions of each run from 1.
  struct Case {
    const char* what;
    std::vector<std::string> gates;
    const char* faults;
    int status;
  } cases[] = {
      {"rejected, then carried out", {"@RST", "$SP"}, "", 1},
      {"carried out, then rejected", {"$SP", "@RST"}, "", 1},
      {"rejected, then failed", {"@RST", "$SP"}, "long@2-6", 2},
      {"failed, then rejected", {"$SP", "@RST"}, "long@1-5", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->set_faults(c.faults);
    std::vector<std::string> args = {"read", "--port", port_};
    args.insert(args.end(), c.gates.begin(), c.gates.end());
    const HostRun run = RunHost(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("Tag @RST, ERROR 82"));
    if (c.status == 2) {
      EXPECT_THAT(run.out, HasSubstr("$SP: failed (2)"));
    } else {
      EXPECT_THAT(run.out, HasSubstr("$SP = 21 (float, ok)"));
    }
  }
}

}  // namespace

namespace {

// The command line: a wrong word, value or option is refused with a line that says what to do,
// and exit status 3, before anything is started; the common options work before the subcommand.
TEST(HostCommandLine, SaysWhatIsWrongInPlainWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // a part of standard error ("" for none)
    const char* out;  // a part of standard output
  } cases[] = {
      {{"raed", "--sim", "$SP"}, 3, "unknown subcommand 'raed' (did you mean 'read'?)", ""},
      {{"frobnicate"}, 3, "(subcommands: info, read, write, define, poll)", ""},
      {{"--sim", "read", "$SP"}, 0, "", "$SP = 21 (float, ok)"},
      {{"-q", "--sim", "--count", "1", "$SP"}, 0, "", "$SP"},
      {{"--version"}, 0, "", "qelhost 7.03"},
      {{"poll", "--sim", "--count", "-1"}, 3, "'-1' is no number of cycles", ""},
      {{"read", "--sim", "--baud", "115200", "$SP"},
       3,
       "the line setup's baud field is 16 bits",
       ""},
      {{"read", "--sim", "--parity", "x", "$SP"}, 3, "give none, odd, even, mark or space", ""},
      {{"read", "--sim", "--stop-bits", "3", "$SP"}, 3, "give 1, 1.5 or 2", ""},
      {{"write", "--sim", "=5"}, 3, "put the argument in single quotes ('$SP=5')", ""},
      {{"read", "--sim", ""}, 3, "put gate names in single quotes", ""},
      {{"read", "--sim", "--timeout", "5", "$SP"},
       0,
       "--timeout 5 is below the driver's floor; the driver takes 100 ticks",
       "$SP = 21"},
      {{"read", "--sim", "--sim-gates", "/nonexistent-qelprv.json"},
       3,
       "the simulator gate file /nonexistent-qelprv.json does not exist",
       ""},
      {{"read", "--sim-fault", "silence@1", "$SP"}, 3, "need --sim", ""},
  };
  for (const Case& c : cases) {
    const HostRun run = RunHost(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    EXPECT_THAT(run.out, HasSubstr(c.out));
  }
}

// A gate file the simulator refuses is named in the error.
TEST(HostCommandLine, NamesTheGateFileItRefuses) {
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                     ("qelhost_bad_gates_" + std::to_string(getpid()) + ".json");
  std::ofstream(file) << "{ not json";
  const HostRun run = RunHost({"read", "--sim", "--sim-gates", file.string()});
  std::filesystem::remove(file);
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err, HasSubstr("simulator gate file " + file.string() + ": "));
}

}  // namespace

namespace {

// After the driver's start-up fails, qelhost says why the port will not start.
TEST_F(HostTest, SaysWhyThePortWillNotStart) {
  const std::string path = LinkName();  // a short name of our own under /tmp
  ASSERT_FALSE(path.empty());
  struct Case {
    const char* what;
    std::function<void()> make;  // turns PATH into the thing to try
    std::vector<std::string> extra;
    std::string why;
  } cases[] = {
      {"a regular file", [&] { std::ofstream(path) << "x"; }, {}, path + " is a regular file"},
      {"a folder", [&] { std::filesystem::create_directory(path); }, {}, path + " is a folder"},
      {"a link to nothing",
       [&] { std::filesystem::create_symlink("/dev/pts/9999", path); },
       {},
       "the link " + path + " points to /dev/pts/9999, which does not exist"},
      {"a device file that is no terminal",
       [&] { std::filesystem::create_symlink("/dev/null", path); },
       {},
       path + " is not a serial port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path);
    c.make();
    const HostRun run = RunHost({"read", "--port", path, "$SP"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(run.err,
                HasSubstr("qelhost: line 1 start-up on " + path + ": failed (2): " + c.why))
        << run.err;
  }
  std::filesystem::remove_all(path);

  const HostRun missing = RunHost({"read", "--port", "ttyUSB97", "$SP"});
  EXPECT_THAT(missing.err, HasSubstr("failed (2): no such device: /dev/ttyUSB97; "));

  // The simulator's pty, held by this test as another program would hold it.
  const int held = ::open(port_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const HostRun busy = RunHost({"read", "--port", port_, "$SP"});
  ::close(held);
  EXPECT_EQ(busy.status, 2);
  EXPECT_THAT(busy.err, HasSubstr("busy: " + port_ + " is held by qel_host_tests (pid " +
                                  std::to_string(getpid()) + ")"));

  const HostRun stop = RunHost({"read", "--port", port_, "--stop-bits", "1.5", "$SP"});
  EXPECT_EQ(stop.status, 2);
  EXPECT_THAT(stop.err, HasSubstr("a Linux serial port has 1 or 2 stop bits, not 1.5"));
}

// A user who may not open the device is told its group and how to join it.
TEST_F(HostTest, SaysWhoMayOpenThePort) {
  if (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) != 0) {
    GTEST_SKIP() << "needs root and runuser to run qelhost as the user nobody";
  }
  const auto run_as_nobody = [&] {
    const std::string command = std::string("/usr/sbin/runuser -u nobody -- ") + QELHOST_PATH +
                                " read --port " + port_ + " '$SP' 2>&1";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(::pclose(p)), 2) << out;
    return out;
  };
  const std::string device = std::filesystem::canonical(port_).string();
  // Open to a group: the advice is to join it.
  ASSERT_EQ(::chown(device.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(device.c_str(), 0660), 0);
  EXPECT_THAT(run_as_nobody(), HasSubstr("permission denied: " + port_ +
                                         " belongs to group root (crw-rw----) and you are not "
                                         "in it: sudo usermod -aG root \"$USER\", then log in "
                                         "again"));
  // Open to its owner only: no group would help.
  ASSERT_EQ(::chmod(device.c_str(), 0600), 0);
  EXPECT_THAT(run_as_nobody(), HasSubstr("(crw-------, group root) is open to its owner only"));
}

}  // namespace

namespace {

// The result line says why a command was not carried out, and values read as what was typed.
TEST_F(HostTest, ResultLinesGiveTheReasonAndExactValues) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  } cases[] = {
      {{"read", "--port", port_, "@RST"},
       1,
       "@RST: refused (1): ERROR 82 Read Only / Write Only gate"},
      {{"write", "--port", port_, "$OAT=1"},
       1,
       "$OAT = 1 (float): refused (1): ERROR 82 Read Only / Write Only gate"},
      {{"write", "--port", port_, "--type", "word", "$SP=70000"}, 3, ""},
      {{"write", "--port", port_, "$SP=22.123456"}, 0, "$SP = 22.123456 (float): ok (0)"},
      {{"write", "--port", port_, "$SP=-1234567.25"}, 0, "$SP = -1234567.25 (float): ok (0)"},
      {{"read", "--port", port_, "$SP"}, 0, "$SP = -1234567.25 (float, ok)"},
      {{"write", "--port", port_, "$SP=0.1"}, 0, "$SP = 0.1 (float): ok (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const HostRun run = RunHost(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.out));
  }
  // A gate the definition check refuses: the rule it broke.
  const HostRun bad = RunHost({"read", "--port", port_, "SP"});
  EXPECT_THAT(bad.err, HasSubstr("SP: refused by the driver's definition check (1), left out: a "
                                 "gate name begins with $ or @"));
}

// An attempt without an answer is shown as it happens; the driver's repeated lines are folded
// unless -v asks for every one, and -q hides the notes.
TEST_F(HostTest, ShowsEachAttemptAndFoldsRepeatedLines) {
  sim_->set_faults("notrailer@1-10");
  const HostRun run = RunHost({"read", "--port", port_, "$SP"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.out, HasSubstr("$SP: failed (2): no answer"));
  for (int attempt = 2; attempt <= 5; ++attempt) {
    EXPECT_THAT(run.err,
                HasSubstr("qelhost: $SP: no answer, attempt " + std::to_string(attempt) + " of 5"));
  }
  EXPECT_THAT(run.err,
              HasSubstr("] ... 14 more like this: QELPRV: RecvString() failed (Len=1 - Count=0)"));
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(run.err, "RecvString() failed"), 2u);  // the first one, and the fold

  const HostRun verbose = RunHost({"read", "-v", "--port", port_, "$SP"});
  EXPECT_EQ(count(verbose.err, "RecvString() failed"), 15u);
  EXPECT_THAT(verbose.err, Not(HasSubstr("more like this")));

  const HostRun quiet = RunHost({"read", "-q", "--port", port_, "$SP"});
  EXPECT_THAT(quiet.err, Not(HasSubstr("attempt 2 of 5")));
}

// After a hang-up poll closes and reopens the port, says so, and reads again; --no-reopen
// leaves the line lost.
TEST_F(HostTest, PollHealsALostLine) {
  sim_->set_faults("hangup:ms=300@2");
  const HostRun run =
      RunHost({"poll", "--plain", "--port", port_, "--count", "5", "--interval", "400", "$SP"});
  EXPECT_EQ(run.status, 2) << run.err;  // the read that met the hang-up failed
  EXPECT_THAT(run.err, HasSubstr("qelhost: line lost on " + port_ + "; reopening"));
  EXPECT_THAT(run.err, HasSubstr("qelhost: line back on " + port_));
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_THAT(lines[2], AllOf(HasSubstr(" failed "), HasSubstr("(21)"), HasSubstr("line lost")));
  EXPECT_THAT(lines[5], AllOf(HasSubstr(" 5 "), HasSubstr(" ok ")));

  sim_->set_faults("hangup:ms=300@1");
  const HostRun stays = RunHost({"poll", "--plain", "--no-reopen", "--port", port_, "--count", "3",
                                 "--interval", "400", "$SP"});
  EXPECT_THAT(stays.err, HasSubstr("(--no-reopen: it stays lost)"));
  EXPECT_THAT(stays.err, Not(HasSubstr("line back")));
  EXPECT_THAT(stays.err, HasSubstr("3 cycles, 3 reads, 3 not carried out"));
}

// The settings file: where the line looked for it, and why a line of it was refused.
TEST(HostLine, ExplainsTheSettingsFile) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("qelhost_settings_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const HostRun none = RunHost({"define", "--workdir", dir.string(), "--line", "7", "$a"});
  EXPECT_THAT(none.err, HasSubstr("no settings file " + (dir / "QELPRV07.INT").string() +
                                  " (the driver's line says QELPRV.INT for every line)"));
  std::ofstream(dir / "QELPRV07.INT") << "MSG_TRAILER_TIMEOUT = 50\r\nCOLOUR = 3\r\n";
  const HostRun bad = RunHost({"define", "--workdir", dir.string(), "--line", "7", "$a"});
  EXPECT_THAT(bad.err, HasSubstr((dir / "QELPRV07.INT").string() +
                                 ", line 1 \"MSG_TRAILER_TIMEOUT = 50\": the value 50 is below "
                                 "100 (ms)"));
  EXPECT_THAT(bad.err, HasSubstr(", line 2 \"COLOUR = 3\": it is neither empty nor "
                                 "MSG_TRAILER_TIMEOUT = <ms>, the one key"));

  // A bad line's bytes are shown escaped: no control reaches the terminal.
  std::ofstream(dir / "QELPRV07.INT") << "COLOUR\x1b]0;owned\x07\x9b = 3\r\n";
  const HostRun hostile = RunHost({"define", "--workdir", dir.string(), "--line", "7", "$a"});
  EXPECT_THAT(hostile.err, HasSubstr(", line 1 \"COLOUR<0x1B>]0;owned<0x07><0x9B> = 3\""));

  // A FIFO is no settings file: qelhost reads none without waiting for a writer (the driver
  // gets one line from the test's writer, where it waits for one).
  std::filesystem::remove(dir / "QELPRV07.INT");
  const std::string fifo = (dir / "QELPRV07.INT").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        if (::write(fd, "COLOUR = 3\n", 11) < 0) ADD_FAILURE() << "no write to the FIFO";
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const HostRun fifo_run = RunHost({"define", "--workdir", dir.string(), "--line", "7", "$a"}, {},
                                   std::chrono::seconds(20));
  writer.join();
  EXPECT_NE(fifo_run.status, 128 + SIGKILL) << "it waited for the FIFO";
  EXPECT_THAT(fifo_run.err, HasSubstr("(not a regular file)"));

  // A folder of that name is no file, and not "no settings file" either.
  std::filesystem::remove(dir / "QELPRV07.INT");
  std::filesystem::create_directory(dir / "QELPRV07.INT");
  const HostRun folder = RunHost({"define", "--workdir", dir.string(), "--line", "7", "$a"});
  EXPECT_THAT(folder.err, HasSubstr("the settings file " + (dir / "QELPRV07.INT").string() +
                                    " cannot be read (a folder, not a file)"));
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// "qelhost poll | head -1": when the reader of standard output goes, the poll ends as after
// Ctrl-C: exit 0, the line stopped and the simulator's link removed.
TEST(HostSim, AClosedPipeEndsThePollCleanly) {
  // qelhost's standard output goes to head, its standard error to a file.
  const std::string err = ::testing::TempDir() + "qelhost_pipe_" + std::to_string(getpid());
  const std::string line = std::string("/bin/bash -c '") + QELHOST_PATH +
                           " poll --sim --plain --interval 20 2>" + err +
                           " | head -1 >/dev/null; echo ${PIPESTATUS[0]}'";
  FILE* p = ::popen(line.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "0\n");
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(err);
  EXPECT_THAT(text.str(), HasSubstr("(interrupted)"));
  const auto at = text.str().find(", port " + LinkFolder() + "qh");
  ASSERT_NE(at, std::string::npos) << text.str();
  const std::string link = text.str().substr(at + 7, 11);
  EXPECT_NE(::access(link.c_str(), F_OK), 0) << link << " is still there";
}

}  // namespace
