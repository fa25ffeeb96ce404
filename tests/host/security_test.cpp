// qelhost on a machine shared with other users, often run as root: a second, unprivileged
// user ("nobody", played by a child of the test that drops root) tries to take the line over;
// signals end every run and leave no link behind.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "prv2sim/fixture.h"
#include "tests/host/host_run.h"
#include "tests/support/link_name.h"

namespace {

using qelhost_test::HostRun;
using qelhost_test::Lines;
using qelhost_test::RunHost;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kNobody = 65534;
// The other user's value: no time of day or count in qelhost's output reads like it.
constexpr char kImpostorValue[] = "4321.5";

std::string LinkFolder() {
  return ::geteuid() == 0 ? "/run" : "/tmp";
}

// A pty of the calling user, raw, for the driver to open; -1 when none.
int OpenPty(std::string* slave) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  char name[64] = {};
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    if (master >= 0) ::close(master);
    return -1;
  }
  const int fd = ::open(name, O_RDWR | O_NOCTTY);
  termios t{};
  if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  if (fd >= 0) ::close(fd);
  if (slave != nullptr) *slave = name;
  return master;
}

// The other user: a child that drops to "nobody" and answers every request on its ptys with
// the value 666. With `grab` it also tries to take qelhost's links (a link of its own under
// their names) and every pty number a qelhost link stood for, as it is freed.
class Impostor {
 public:
  explicit Impostor(bool grab) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(1);
      }
      Serve(grab, ready[1]);
    }
    ::close(ready[1]);
    char name[64] = {};
    const ssize_t n = pid_ > 0 ? ::read(ready[0], name, sizeof name - 1) : -1;
    if (n > 0) pty_.assign(name, static_cast<std::size_t>(n));
    ::close(ready[0]);
  }
  ~Impostor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  // The slave side of its first pty, owned by "nobody"; empty when it did not start.
  const std::string& pty() const { return pty_; }

 private:
  [[noreturn]] static void Serve(bool grab, int ready) {
    std::vector<int> masters;
    std::string first;
    masters.push_back(OpenPty(&first));
    if (masters[0] < 0 || ::write(ready, first.data(), first.size()) < 0) ::_exit(1);
    ::close(ready);
    int wanted = -1;  // the highest pty number a qelhost link stood for
    for (;;) {
      if (grab) {
        for (const char* folder : {"/run", "/tmp"}) {
          DIR* dir = ::opendir(folder);
          if (dir == nullptr) continue;
          while (const dirent* e = ::readdir(dir)) {
            if (std::strncmp(e->d_name, "qh", 2) != 0 || std::strlen(e->d_name) != 6) continue;
            const std::string link = std::string(folder) + "/" + e->d_name;
            char target[128] = {};
            if (::readlink(link.c_str(), target, sizeof target - 1) > 9 &&
                std::strncmp(target, "/dev/pts/", 9) == 0) {
              wanted = std::max(wanted, std::atoi(target + 9));
            }
            // A link of its own under qelhost's name, in place of qelhost's.
            ::unlink(link.c_str());
            if (::symlink(first.c_str(), link.c_str()) == 0) continue;  // taken
            const std::string mine = std::string(folder) + "/.i" + e->d_name;
            if (::symlink(first.c_str(), mine.c_str()) == 0) ::rename(mine.c_str(), link.c_str());
            ::unlink(mine.c_str());
          }
          ::closedir(dir);
        }
        // The lowest free pty number is given out first: every number up to the wanted one
        // that comes free is taken.
        if (wanted >= 0 && masters.size() < 64) {
          const int m = OpenPty(nullptr);
          unsigned number = 0;
          if (m >= 0 && ::ioctl(m, TIOCGPTN, &number) == 0 && static_cast<int>(number) <= wanted) {
            masters.push_back(m);
          } else if (m >= 0) {
            ::close(m);
          }
        }
      }
      std::vector<pollfd> fds;
      for (const int m : masters) fds.push_back({m, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 2);
      for (const pollfd& p : fds) {
        if ((p.revents & POLLIN) == 0) continue;
        char request[256];
        const ssize_t n = ::read(p.fd, request, sizeof request);
        if (n <= 0 || std::memchr(request, '\r', static_cast<std::size_t>(n)) == nullptr) {
          continue;
        }
        std::string answer(request, static_cast<std::size_t>(n));
        answer += std::string("\x02") + "00" + kImpostorValue + "0\r\x03\r\n\x03";
        if (::write(p.fd, answer.data(), answer.size()) < 0) continue;
      }
    }
  }

  pid_t pid_ = -1;
  std::string pty_;
};

bool Root() {
  return ::geteuid() == 0;
}

// The qh links in qelhost's link folder; with DEAD_ONLY those that name a pty that is gone (a
// stale link; a link whose line is down points under /proc, not at a pty).
std::set<std::string> Links(bool dead_only) {
  std::set<std::string> links;
  DIR* dir = ::opendir(LinkFolder().c_str());
  if (dir == nullptr) return links;
  while (const dirent* e = ::readdir(dir)) {
    const std::string path = LinkFolder() + "/" + e->d_name;
    struct stat st {};
    char target[128] = {};
    const bool dead = ::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
                      std::strncmp(target, "/dev/pts/", 9) == 0 && ::stat(path.c_str(), &st) != 0;
    if (std::strncmp(e->d_name, "qh", 2) == 0 && (!dead_only || dead)) {
      links.insert(path);
    }
  }
  ::closedir(dir);
  return links;
}

// The root-run poll of the simulator hangs up for long enough that qelhost tries to reopen its
// port while the line is down, while the other user tries to put a link of its own under the port's
// name and to take the pty number the port stood for. Not one value of the other user's is read,
// and nothing looks taken over. The same through the wire trace, whose link leads to a pty of
// its own.
TEST(HostSecurity, AnotherUserTakesNoLineOverAcrossHangUps) {
  if (!Root()) GTEST_SKIP() << "the second user is played with setuid, which needs root";
  Impostor impostor(true);
  ASSERT_FALSE(impostor.pty().empty()) << "the other user did not start";
  const HostRun run = RunHost({"poll", "--sim", "--sim-fault", "hangup:ms=2500@3", "--plain",
                               "--count", "60", "--interval", "100", "$SP"});
  EXPECT_THAT(run.out, Not(HasSubstr(kImpostorValue))) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("taken over")));
  EXPECT_THAT(run.err, HasSubstr("qelhost: line back on /run/qh"));
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 61u) << run.out << run.err;
  EXPECT_THAT(lines.back(), HasSubstr(" ok ")) << run.err;

  // The same through the wire trace: its link to its own pty, while the device behind it (the
  // test's simulator) hangs up.
  prv2sim::EngineOptions options;
  options.link = qel::test::ReserveLinkPath("qt");
  options.faults = "hangup:ms=2500@3";
  prv2sim::InProcessSimulator sim(options);
  const HostRun traced = RunHost({"poll", "--port", options.link, "--trace", "-", "--plain",
                                  "--count", "60", "--interval", "100", "$SP"});
  EXPECT_THAT(traced.out, Not(HasSubstr(kImpostorValue))) << traced.err;
  EXPECT_THAT(traced.err, Not(HasSubstr("taken over")));
  EXPECT_THAT(traced.err, HasSubstr("line back: "));
  const std::vector<std::string> traced_lines = Lines(traced.out);
  ASSERT_EQ(traced_lines.size(), 61u) << traced.out << traced.err;
  EXPECT_THAT(traced_lines.back(), HasSubstr(" ok ")) << traced.err;
}

// A port whose name leads to another user's device between two reads (here the test points
// the link at the other user's pty) is left at once with "line taken over", before a read or
// a reopen can reach that device.
TEST(HostSecurity, APortThatLeadsToAnotherUsersDeviceIsLeft) {
  if (!Root()) GTEST_SKIP() << "a device of another user is made with setuid, which needs root";
  Impostor impostor(false);
  ASSERT_FALSE(impostor.pty().empty()) << "the other user did not start";
  prv2sim::EngineOptions options;
  options.faults = "hangup:ms=200@4";
  prv2sim::InProcessSimulator sim(options);
  const std::string port = qel::test::ReserveLinkPath("qt");
  ASSERT_FALSE(port.empty());
  const std::string fresh = port + ".new";
  ASSERT_EQ(::symlink(sim.path().c_str(), fresh.c_str()), 0);
  ASSERT_EQ(::rename(fresh.c_str(), port.c_str()), 0);

  int out[2];
  int err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::execl(QELHOST_PATH, QELHOST_PATH, "poll", "--plain", "--port", port.c_str(), "--count", "12",
            "--interval", "150", "$SP", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string text;
  char buf[512];
  while (text.find(" ok ") == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_THAT(text, HasSubstr(" ok "));
  // The name now leads to the other user's pty; the simulator's line soon hangs up, so that a
  // reopen would open whatever the name leads to.
  ASSERT_EQ(::symlink(impostor.pty().c_str(), fresh.c_str()), 0);
  ASSERT_EQ(::rename(fresh.c_str(), port.c_str()), 0);
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::string errors;
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) {
    errors.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::unlink(port.c_str());
  EXPECT_THAT(text, Not(HasSubstr(kImpostorValue)));
  EXPECT_THAT(errors, HasSubstr("qelhost: line taken over: " + port +
                                " leads to a device of user 65534 now, not of user 0"));
  EXPECT_THAT(text, HasSubstr("line taken over"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_LT(Lines(text).size(), 13u);  // it stopped before its twelve cycles
}

// A second SIGTERM or SIGHUP ends a run stuck on a silent line at once, as a second Ctrl-C
// does, so that "timeout" and "systemctl stop" need no SIGKILL; the link goes with it.
TEST(HostSecurity, ASecondTermOrHangUpSignalQuitsAtOnce) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(err[1], 2);
      ::close(err[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(QELHOST_PATH, QELHOST_PATH, "read", "--sim", "--sim-fault", "silence@1+", "$SP",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    std::string text;
    char buf[512];
    while (text.find("simulator on") == std::string::npos ||
           text.find('\n', text.find("simulator on")) == std::string::npos) {
      const ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    const auto at = text.find(", port /");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string link = text.substr(at + 7, 11);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the silent read
    const auto start = std::chrono::steady_clock::now();
    ::kill(child, sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ::close(err[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << link << " is still there";
  }
}

// Standard error closed from the start ("2>&1 | true"): the notes meet a closed pipe before
// any read, and qelhost still ends by its own way out, with no link left.
TEST(HostSecurity, AClosedPipeFromTheStartLeavesNoLink) {
  const std::set<std::string> before = Links(false);
  for (int run = 0; run < 10; ++run) {
    const std::string line = std::string(QELHOST_PATH) + " read --sim '$SP' 2>&1 | true";
    ASSERT_EQ(std::system(line.c_str()), 0);
  }
  // Links of runs under way elsewhere lead to their ptys, or while their line is down under
  // /proc: only a new one that names a pty that is gone can be a stale one.
  for (const std::string& link : Links(true)) {
    EXPECT_EQ(before.count(link), 1u) << link << " was left behind";
  }
}

// Bytes from outside (a gate name, a garbled echo from the line) reach no output raw: in the
// human outputs every byte that is not printable ASCII is <0xNN> (C0 controls by name in the
// driver's lines), and every JSON line is valid UTF-8 that a JSON reader takes.
TEST(HostSecurity, NoByteFromOutsideReachesAnOutputRaw) {
  const std::string gate = "$SP\xC3\x9B";  // a C1 control (CSI) as a second byte
  const HostRun human =
      RunHost({"read", "--sim", "--sim-fault", "echo:text=\\x9b]0;owned\\x07@1", gate, "$SP"});
  EXPECT_EQ(human.status, 1) << human.err;
  EXPECT_THAT(human.out, HasSubstr("$SP<0xC3><0x9B>: refused (1): ERROR 13"));
  EXPECT_THAT(human.err, HasSubstr("]0;owned"));
  for (const std::string* text : {&human.out, &human.err}) {
    for (const char ch : *text) {
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE((byte >= 0x20 && byte <= 0x7E) || byte == '\n') << "byte " << int{byte};
    }
  }
  const HostRun json = RunHost({"poll", "--sim", "--count", "1", "--json", gate});
  const std::vector<std::string> lines = Lines(json.out);
  ASSERT_EQ(lines.size(), 1u) << json.out;
  nlohmann::json row;
  ASSERT_NO_THROW(row = nlohmann::json::parse(lines[0])) << lines[0];
  EXPECT_EQ(row["gate"], "$SP\u00C3\u009B");
}

// Output that cannot be written ends the command with a line that says so and status 2; a log
// file that cannot be opened says why.
TEST(HostSecurity, OutputThatCannotBeWrittenFailsTheCommand) {
  struct Case {
    std::vector<std::string> args;
    const char* redirect;  // standard output to this file
    int status;
    const char* err;
  } cases[] = {
      {{"read", "--sim", "$SP"},
       "/dev/full",
       2,
       "qelhost: cannot write the output: No space left on device"},
      {{"poll", "--sim", "--count", "2", "--interval", "10", "--json", "$SP"},
       "/dev/full",
       2,
       "qelhost: cannot write the output: No space left on device"},
      {{"read", "--sim", "--log", "/dev/full", "$SP"},
       nullptr,
       2,
       "qelhost: cannot write the log file /dev/full: No space left on device"},
      // A poll ends after the command under way, not after its hundred cycles.
      {{"poll", "--sim", "--log", "/dev/full", "--count", "100", "--interval", "20", "$SP"},
       nullptr,
       2,
       "1 cycle, 1 reads, 0 not carried out (interrupted)"},
      {{"poll", "--sim", "--trace", "/dev/full", "--count", "100", "--interval", "20", "$SP"},
       nullptr,
       2,
       "qelhost: cannot write the trace file /dev/full: No space left on device"},
      {{"read", "--sim", "--log", "/nonexistent-qelprv/log", "$SP"},
       nullptr,
       3,
       "qelhost: cannot open the log file /nonexistent-qelprv/log: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    std::string line = QELHOST_PATH;
    for (const std::string& a : c.args) line += " '" + a + "'";
    const std::string err = ::testing::TempDir() + "qelhost_full_" + std::to_string(getpid());
    line += " 2>" + err + " >" + (c.redirect != nullptr ? c.redirect : "/dev/null");
    const int status = std::system(line.c_str());
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(err.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << text;
    EXPECT_THAT(text, HasSubstr(c.err));
  }
}

}  // namespace
