/*
 * Simulates a controller on the master side of a pseudo-terminal whose slave path the clients
 * open. Unless silent, the constructor starts a thread in Serve, which gathers input, splits it
 * into requests at CR and passes each to Reply, which writes the answer at once or byte by byte at
 * the baud rate. The destructor wakes the thread through the stop pipe, joins it, then closes the
 * descriptors. muted_ lets requests be swallowed unanswered, while bytes_sent_ and answered_ count
 * what was written.
 */
#include "bench/pty_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qelbench {

namespace {

constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';

void SleepUntil(int64_t at_ns) {
  // Splits an absolute monotonic time in nanoseconds into seconds and the remainder.
  timespec ts{static_cast<time_t>(at_ns / 1000000000), static_cast<long>(at_ns % 1000000000)};
  // The deadline is absolute, so restarting after a signal neither drifts nor sleeps twice.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // On an error or a zero write the rest of the bytes are dropped without notice.
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string PtyController::ReadAnswer(const std::string& name, const std::string& value) {
  std::string a = name + "\r";
  a += kStx;
  // For "$TEMP1" and "21.50": "$TEMP1\r", STX, "0021.50\r", ETX, "\r\n", ETX.
  a += "00" + value + "\r";
  a += kEtx;
  a += "\r\n";
  a += kEtx;
  return a;
}

std::size_t PtyController::ReadTransactionBytes(const std::string& name, const std::string& value) {
  // The 1 is the request's CR; for "$TEMP1" and "21.50" that is 6 + 1 + 20 = 27 bytes.
  return name.size() + 1 + ReadAnswer(name, value).size();
}

PtyController::PtyController(Answer mode, uint32_t baud, std::string value)
    : mode_(mode), baud_(baud), value_(std::move(value)) {
  char name[64] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  path_ = name;
  termios t{};
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  // Close-on-exec keeps the pyserial child from inheriting the pair.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // A silent controller has no thread and no pipe and never answers.
  if (mode_ == Answer::kSilent) return;
  if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  thread_ = std::thread([this] { Serve(); });
}

PtyController::~PtyController() {
  if (thread_.joinable()) {
    // One byte on the stop pipe wakes the thread's poll.
    const char c = 'q';
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {master_, slave_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string PtyController::port_name() const {
  // "/dev/pts/3" becomes "pts/3"; any other path is returned unchanged.
  return path_.rfind("/dev/", 0) == 0 ? path_.substr(5) : path_;
}

void PtyController::Serve() {
  // The controller models the wire: its wake-ups should be as exact as the kernel allows.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::string pending;
  int64_t t0 = 0;
  char buf[512];
  for (;;) {
    pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the stop pipe ends the thread, even alongside pending input.
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) {
      // With no slave open the master keeps reporting a hang-up; a 1 ms wait on the stop pipe
      // avoids spinning while still reacting to stop.
      if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        // Nobody holds the slave side for a moment: wait rather than spin.
        if (::poll(&p[1], 1, 1) > 0) return;
      }
      continue;
    }
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    // t0 marks the arrival of the first byte of a request, the base of the paced timing.
    if (pending.empty()) t0 = NowNs();
    pending.append(buf, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t cr = pending.find('\r');
      if (cr == std::string::npos) break;
      const std::string request = pending.substr(0, cr + 1);
      pending.erase(0, cr + 1);
      // Muted requests are still consumed, so they are neither answered nor counted.
      if (!muted_.load(std::memory_order_relaxed)) Reply(request, t0);
      t0 = NowNs();
    }
  }
}

void PtyController::Reply(const std::string& request, int64_t t0_ns) {
  std::string answer = request;
  const std::size_t eq = request.find('=');
  answer += kStx;
  if (eq == std::string::npos) {
    answer += "00" + value_ + "\r";
    answer += kEtx;
    answer += "\r\n";
    answer += kEtx;
  } else {
    // For "$TEMP1=22.500000\r", eq is 6 and the length 17 - 6 - 2 = 9 takes "22.500000" without
    // the CR; a write answer has no trailer.
    answer += "00" + request.substr(eq + 1, request.size() - eq - 2) + "\r";
    answer += kEtx;
  }
  if (mode_ == Answer::kInstant) {
    WriteAll(master_, answer.data(), answer.size());
  } else {
    // Ten bits per byte on the wire: at 9600 baud one byte takes 1041666 ns.
    const int64_t byte_ns = 10'000'000'000LL / baud_;
    // The answer starts after the request's own bytes would have taken to arrive, then each byte
    // comes one byte time after the last.
    int64_t at = t0_ns + static_cast<int64_t>(request.size()) * byte_ns;
    for (char c : answer) {
      at += byte_ns;
      SleepUntil(at);
      WriteAll(master_, &c, 1);
    }
  }
  bytes_sent_.fetch_add(answer.size(), std::memory_order_relaxed);
  answered_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qelbench
