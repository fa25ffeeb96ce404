// The poll table and Ctrl-C as a user meets them: the built qelhost in a tmux pane (a real
// terminal), polling the simulator inside it, keys sent as typed, and the screen as tmux shows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_run.h"

namespace {

using qelhost_test::Lines;
using ::testing::HasSubstr;

// A word for sh, in single quotes.
std::string Quote(const std::string& word) {
  std::string out = "'";
  for (const char ch : word) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out.push_back(ch);
    }
  }
  return out + "'";
}

struct ShellRun {
  int status = -1;  // exit status, -1 when sh did not end normally
  std::string out;  // standard output and standard error
};

ShellRun Shell(const std::string& command) {
  ShellRun run;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// A detached tmux session of 120 x 30 on a server of its own (its own socket, no configuration
// file), ended with its server.
class TmuxPane {
 public:
  explicit TmuxPane(const std::string& command) {
    static int serial = 0;
    socket_ = ::testing::TempDir() + "qelhost_tmux_" + std::to_string(::getpid()) + "_" +
              std::to_string(++serial);
    const ShellRun run = Tmux("new-session -d -x 120 -y 30 " + Quote(command));
    started_ = run.status == 0;
    if (!started_)
      reason_ = "tmux could not start (status " + std::to_string(run.status) + "): " + run.out;
  }
  ~TmuxPane() {
    Tmux("kill-server");
    std::remove(socket_.c_str());
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  bool started() const { return started_; }
  const std::string& reason() const { return reason_; }

  // What the pane shows.
  std::string Screen() const { return Tmux("capture-pane -p").out; }
  // Keys as typed, in tmux's names (C-c for Ctrl-C).
  void Keys(const std::string& keys) const { Tmux("send-keys " + keys); }

  // The screen once it shows `text`; empty when it does not within the time.
  std::string WaitFor(const std::string& text, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string screen = Screen();
      if (screen.find(text) != std::string::npos) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

 private:
  // -u: the pane's text is UTF-8 whatever the test's own locale; the shell of the pane is sh.
  ShellRun Tmux(const std::string& arguments) const {
    return Shell("env -u TMUX SHELL=/bin/sh tmux -u -f /dev/null -S " + Quote(socket_) + " " +
                 arguments);
  }

  std::string socket_;
  bool started_ = false;
  std::string reason_;
};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The characters of a UTF-8 text, each as its bytes.
std::vector<std::string> Characters(const std::string& text) {
  std::vector<std::string> characters;
  for (const char ch : text) {
    if (characters.empty() || (static_cast<unsigned char>(ch) & 0xC0) != 0x80) {
      characters.emplace_back();
    }
    characters.back().push_back(ch);
  }
  return characters;
}

// The words of the table's row of a gate (its name first) on the screen.
std::vector<std::string> RowOf(const std::string& screen, const std::string& gate) {
  for (const std::string& line : Lines(screen)) {
    const std::vector<std::string> words = Words(line);
    if (!words.empty() && words[0] == gate) return words;
  }
  return {};
}

// 20 cycles of $OAT (a sine that rises for its first 30 s) and $SP (a constant); the controller
// refuses the 36th request, $SP's read in cycle 18. The table keeps the last 16 reads of each
// gate: cycles 5 to 20, the refused read the 14th of them.
TEST(HostTrend, PollTableShowsEachGatesRecentValuesInATerminal) {
  struct Glyphs {
    std::vector<std::string> levels;  // low to high
    std::string failed;
  };
  const Glyphs unicode = {
      {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"}, "\u00B7"};
  const Glyphs ascii = {{"_", ".", "-", "~", "^"}, "?"};
  struct Case {
    const char* locale;  // the pane's locale variables
    const Glyphs& glyphs;
  };
  const Case cases[] = {
      {"LANG=C.UTF-8", unicode},
      {"LANG=C", ascii},
      {"LANG=C.UTF-8 LC_ALL=C", ascii},  // LC_ALL decides
      {"LANG=qel_XX.UTF-8", unicode},    // not installed: its name tells
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const std::string command =
        std::string("env -u LC_ALL -u LC_CTYPE ") + c.locale + " " + Quote(QELHOST_PATH) +
        " poll --sim --count 20 --interval 50 --sim-fault 'error:code=86@36' '$OAT' '$SP';" +
        " echo \"qelhost exit $?\"; sleep 120";
    const TmuxPane pane(command);
    if (!pane.started()) GTEST_SKIP() << pane.reason();
    const std::string screen = pane.WaitFor("qelhost exit ", std::chrono::seconds(60));
    ASSERT_FALSE(screen.empty()) << "qelhost did not end in time:\n" << pane.Screen();
    EXPECT_THAT(screen, HasSubstr("qelhost exit 1"));  // one read refused
    EXPECT_THAT(screen, HasSubstr("cycle 20 of 20"));

    // The new column comes after VALUE; the others stay.
    const std::vector<std::string> header = RowOf(screen, "GATE");
    EXPECT_EQ(header, (std::vector<std::string>{"GATE", "VALUE", "TREND", "TYPE", "RESULT", "LAST",
                                                "CHANGE", "FAILURES", "MS", "RETRIES", "REASON"}))
        << screen;

    const auto level = [&](const std::string& ch) {
      for (std::size_t i = 0; i < c.glyphs.levels.size(); ++i) {
        if (c.glyphs.levels[i] == ch) return static_cast<int>(i);
      }
      return -1;
    };

    // A rising value: the window's lowest first, its highest last, never down between.
    const std::vector<std::string> oat = RowOf(screen, "$OAT");
    ASSERT_GE(oat.size(), 3u) << screen;
    const std::vector<std::string> rising = Characters(oat[2]);
    ASSERT_EQ(rising.size(), 16u) << screen;
    EXPECT_EQ(rising.front(), c.glyphs.levels.front()) << oat[2];
    EXPECT_EQ(rising.back(), c.glyphs.levels.back()) << oat[2];
    for (std::size_t i = 1; i < rising.size(); ++i) {
      EXPECT_LE(level(rising[i - 1]), level(rising[i])) << oat[2];
    }

    // A constant value: a flat line, broken only by the refused read's mark.
    const std::vector<std::string> sp = RowOf(screen, "$SP");
    ASSERT_GE(sp.size(), 3u) << screen;
    const std::vector<std::string> flat = Characters(sp[2]);
    ASSERT_EQ(flat.size(), 16u) << screen;
    EXPECT_NE(level(flat[0]), -1) << sp[2];
    for (std::size_t i = 0; i < flat.size(); ++i) {
      EXPECT_EQ(flat[i], i == 13 ? c.glyphs.failed : flat[0]) << sp[2] << " at " << i;
    }
    EXPECT_EQ(sp[sp.size() - 3], "1") << screen;  // FAILURES, before MS and RETRIES
    EXPECT_EQ(sp.back(), "0") << screen;          // RETRIES
  }
}

// The first Ctrl-C in the terminal says how long the command under way may still take and ends
// the poll after it; a second one quits at once. Both times the simulator's link goes.
TEST(HostTerminal, CtrlCStopsThePollAndASecondQuitsAtOnce) {
  const std::string host = QELHOST_PATH;
  struct Case {
    const char* what;
    const char* faults;  // from the second read on, none answered: a read then takes ~17 s
    int presses;
    const char* status;
  } cases[] = {
      {"one Ctrl-C", "", 1, "qelhost exit 0"},
      {"two Ctrl-C", "silence@2+", 2, "qelhost exit 130"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pane's shell lets the Ctrl-C go to qelhost alone, so that it can show the status.
    const std::string command = "trap '' INT; LANG=C.UTF-8 " + Quote(host) +
                                " poll --sim --interval 100 --sim-fault " + Quote(c.faults) +
                                " '$SP'; echo \"qelhost exit $?\"; sleep 120";
    const TmuxPane pane(command);
    if (!pane.started()) GTEST_SKIP() << pane.reason();
    ASSERT_FALSE(pane.WaitFor("cycle 1", std::chrono::seconds(30)).empty()) << pane.Screen();
    if (c.presses == 2) {
      // The second read is under way, waiting on the silent line.
      ASSERT_FALSE(pane.WaitFor("attempt 2 of 5", std::chrono::seconds(30)).empty())
          << pane.Screen();
    }
    const auto start = std::chrono::steady_clock::now();
    pane.Keys("C-c");
    ASSERT_FALSE(pane.WaitFor("Ctrl-C again quits at once", std::chrono::seconds(10)).empty())
        << pane.Screen();
    EXPECT_THAT(pane.Screen(), HasSubstr("stopping after the command under way (up to about 17 s"));
    if (c.presses == 2) pane.Keys("C-c");
    const std::string screen = pane.WaitFor(c.status, std::chrono::seconds(30));
    ASSERT_FALSE(screen.empty()) << pane.Screen();
    if (c.presses == 2) {
      // At once: not after the ~17 s the silent read would still take.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    } else {
      EXPECT_THAT(screen, HasSubstr("(interrupted)"));
    }
    // The link named in "simulator on /dev/pts/N, port /run/qhXXXX" (/tmp/ when not root) is
    // gone.
    const auto at = screen.find(::geteuid() == 0 ? ", port /run/qh" : ", port /tmp/qh");
    ASSERT_NE(at, std::string::npos) << screen;
    const std::string link = screen.substr(at + 7, 11);
    EXPECT_NE(::access(link.c_str(), F_OK), 0) << link << " is still there";
  }
}

}  // namespace
