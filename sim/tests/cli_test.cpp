// The prv2sim command, run as a child process the way CTest suites and users run it.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "port.h"
#include "prv2sim/fixture.h"
#include "prv2sim/gatefile.h"

namespace prv2sim {
namespace {

using namespace std::chrono_literals;
using test_support::Port;

// Runs prv2sim to its end and returns its standard output and exit status.
std::pair<std::string, int> run_to_end(const std::string& args) {
  // Standard error goes to /dev/null, so only standard output is captured.
  const std::string cmd = ChildSimulator::default_executable() + " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  // A child ended by a signal reports -1.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(CommandTest, PrintsThePathFirstAndStopsCleanlyOnSigterm) {
  char dir_template[] = "/tmp/prv2simXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string link = std::string(dir_template) + "/c";
  // The test connects through the --link symbolic link rather than through the printed path.
  ChildSimulator sim({"--pty", "--link", link, "--trace", "--decimals", "1"});
  // The first line printed is the pseudo-terminal slave path.
  EXPECT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
  {
    Port port(link);
    ASSERT_TRUE(port.ok());
    // With --decimals 1, the value 21 shows as "21.0" after the default header "00". The answer is
    // the request echo, STX, header and value, CR, ETX, then the trailer "\r\n" and a final ETX.
    EXPECT_EQ(port.ask("$SP\r"),
              "$SP\r\x02"
              "0021.0\r\x03\r\n\x03");
  }
  // The port is closed at the end of the block above, before the simulator is stopped; a clean
  // stop exits with 0.
  EXPECT_EQ(sim.stop(), 0);
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0);  // link removed
  rmdir(dir_template);
}

TEST(CommandTest, PrintsEachNewPathAfterAHangup) {
  // One hangup lasting 200 ms, on the first transaction.
  ChildSimulator sim({"--fault", "hangup:ms=200@1"});
  {
    Port port(sim.path());
    port.ask("@FAN\r", 2, 2s);
    EXPECT_TRUE(port.hung_up());
  }
  // After the hangup the simulator prints the new line's path on standard output, where read_line
  // picks it up.
  const auto next = sim.read_line(5s);
  ASSERT_TRUE(next.has_value());
  Port port(*next);
  // @FAN starts at 1 in the default gates, so the answer is the header "00" followed by "1".
  EXPECT_EQ(port.ask("@FAN\r"),
            "@FAN\r\x02"
            "001\r\x03\r\n\x03");
}

TEST(CommandTest, ServesAGateFileWithItsControllerSettings) {
  char path[] = "/tmp/prv2simgatesXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The file defines only $T, so default gates such as $SP are absent. The header and trailer come
  // from its controller object.
  std::ofstream(path) << R"({"controller": {"header": "A1", "trailer": "END"},
                            "gates": [{"name": "$T", "value": 3.25}]})";
  ChildSimulator sim({"--gates", path, "--write-trailer"});
  Port port(sim.path());
  // With the default two decimals, the answer is header "A1", then "3.25", then "END" where "\r\n"
  // was.
  EXPECT_EQ(port.ask("$T\r"),
            "$T\r\x02"
            "A13.25\r\x03"
            "END\x03");
  // A write answers with the new value; the trailer follows a write only because of
  // --write-trailer.
  EXPECT_EQ(port.ask("$T=1\r"),
            "$T=1\r\x02"
            "A11.00\r\x03"
            "END\x03");
  // A gate not in the file is answered with error 13.
  EXPECT_EQ(port.ask("$SP\r"),
            "$SP\r\x02"
            "A1ERROR 13\r\x03"
            "END\x03");
  unlink(path);
}

TEST(CommandTest, HelpExplainsEveryOptionAndTheFaultList) {
  const auto [out, status] = run_to_end("--help");
  EXPECT_EQ(status, 0);
  // Each option and each fault kind name must appear somewhere in the help text.
  for (const char* word : {"--pty",
                           "--link",
                           "--device",
                           "--gates",
                           "--dump-gates",
                           "--baud",
                           "--format",
                           "--fault",
                           "--seed",
                           "--trace",
                           "--hex",
                           "--header",
                           "--decimals",
                           "--no-echo",
                           "--trailer",
                           "--no-read-trailer",
                           "--write-trailer",
                           "--case-sensitive",
                           "silence",
                           "drop",
                           "corrupt",
                           "delay",
                           "gap",
                           "echo",
                           "notrailer",
                           "noise",
                           "long",
                           "error",
                           "hangup",
                           "Examples"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word;
  }
}

TEST(CommandTest, DumpedGatesAreAGateFile) {
  // --header overrides the dumped controller's header, and reparsing the dump gives as many gates
  // as the defaults.
  const auto [out, status] = run_to_end("--dump-gates --header 7F");
  EXPECT_EQ(status, 0);
  const GateFile f = parse_gate_file(out);
  EXPECT_EQ(f.controller.header, "7F");
  EXPECT_EQ(f.gates.size(), default_gates().size());
}

// Exit status 2 for anything wrong on the command line, 1 for a line that cannot be served.
TEST(CommandTest, RefusesBadArgumentsWithItsOwnStatuses) {
  const struct {
    const char* args;
    int status;
  } cases[] = {
      {"--fault bogus", 2},
      {"--format 9X1", 2},
      {"--header ABC", 2},
      {"--decimals 12", 2},
      {"--gates /nonexistent.json", 2},
      {"--trailer '\\q'", 2},
      {"--bogus", 2},
      {"--seed x", 2},
      {"--baud 1234 --device /dev/null", 1},
  };
  // Every command-line mistake gives status 2. "--baud 1234" parses, but setting up /dev/null as a
  // line fails, giving 1.
  for (const auto& c : cases) EXPECT_EQ(run_to_end(c.args).second, c.status) << c.args;
  const auto [out, status] = run_to_end("--version");
  EXPECT_EQ(status, 0);
  // The --version output must begin with "prv2sim ".
  EXPECT_EQ(out.rfind("prv2sim ", 0), 0u) << out;
}

// A gate file that is no regular file, or too large, is refused at once, by name, before any
// byte of it is read: a FIFO would block the open for ever, /dev/zero would fill the memory.
TEST(CommandTest, RefusesAGateFileThatIsNoRegularFileOrTooLarge) {
  char dir_template[] = "/tmp/prv2simXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // open follows this link, so fstat reports the character device, not a link.
  ASSERT_EQ(symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  {
    std::ofstream big(dir + "/big.json");
    // The file is the size limit plus two bytes, so fstat refuses it by size. The expected "1024
    // KiB" follows from that limit.
    big << "[" << std::string(kMaxGateFileSize, ' ') << "]";
  }
  const struct {
    std::string file;
    const char* why;
  } cases[] = {{dir + "/fifo", "not a regular file"},
               {dir + "/zero", "not a regular file"},
               {dir + "/big.json", "larger than 1024 KiB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string cmd =
        "timeout 10 " + ChildSimulator::default_executable() + " --gates " + c.file + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << out;
    EXPECT_NE(out.find("gate file: " + c.file + ": " + c.why), std::string::npos) << out;
  }
  for (const char* name : {"/fifo", "/zero", "/big.json"}) unlink((dir + name).c_str());
  rmdir(dir_template);
}

}  // namespace
}  // namespace prv2sim
