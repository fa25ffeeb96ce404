#include "tools/qelhost/session.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tools/qelhost/diagnose.h"
#include "tools/qelhost/driver_log.h"

namespace qelhost {

volatile std::sig_atomic_t g_interrupted = 0;

namespace {

// The first Ctrl-C ends the session after the command under way, so that the line is stopped
// and the simulator's link removed; a second one ends qelhost at once.
extern "C" void OnInterrupt(int signal) {
  g_interrupted = 1;
  std::signal(signal, SIG_DFL);
}

}  // namespace

void Note(const std::string& text) {
  DriverLog::Get().Note(text);
}

int Session::Load() {
  std::string error;
  if (!DriverLog::Get().Open(o_.quiet, o_.log_file, &error)) {
    std::fprintf(stderr, "qelhost: %s\n", error.c_str());
    return kExitCannotStart;
  }
  const std::string path = o_.module.empty() ? DriverModule::DefaultPath() : o_.module;
  if (!module_.Load(path)) {
    std::fprintf(stderr, "qelhost: %s\n", module_.error().c_str());
    return kExitCannotStart;
  }
  if (!DriverLog::Get().Install(module_.FindSetSink())) {
    Note("the log library has no SaptorSetSink; the driver's lines appear in its own form");
  }
  return 0;
}

int Session::StartLine() {
#if defined(QELHOST_WITH_SIM)
  if (o_.sim) {
    std::string error;
    if (!sim_.Start(o_.sim_options, &error)) {
      std::fprintf(stderr, "qelhost: %s\n", error.c_str());
      return kExitCannotStart;
    }
    o_.line.port = sim_.port();
    Note("simulator on " + sim_.path() + ", port " + sim_.port());
  }
  if (!o_.trace_file.empty()) {
    std::string error;
    const std::string device = o_.line.port;
    if (!trace_.Start(device, o_.line, TraceOptions{o_.trace_file, o_.trace_hex}, &error)) {
      std::fprintf(stderr, "qelhost: %s\n", error.c_str());
      return kExitCannotStart;
    }
    o_.line.port = trace_.port();
    Note("tracing " + trace_.device() + " to " +
         (o_.trace_file == "-" ? std::string("standard error") : o_.trace_file) +
         "; the driver's port is " + trace_.port());
  }
#endif
  if (!o_.workdir.empty()) {
    std::error_code ec;
    std::filesystem::current_path(o_.workdir, ec);
    if (ec) {
      std::fprintf(stderr, "qelhost: cannot change to %s: %s\n", o_.workdir.c_str(),
                   ec.message().c_str());
      return kExitCannotStart;
    }
  }
  g_interrupted = 0;
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  line_ = std::make_unique<Line>(module_.qel_main());
  const int rc = line_->Start(o_.line);
  started_ = true;
  if (rc != qel::kOk) {
    // The driver says only that the port did not open; qelhost looks for the reason itself.
    std::string why;
    if (!o_.line.port.empty() && !o_.sim && o_.trace_file.empty()) why = WhyPortFails(o_.line);
    Note("line " + std::to_string(o_.line.line) + " start-up on " +
         (o_.line.port.empty() ? std::string("no port") : o_.line.port) + ": " + ResultName(rc) +
         " (" + std::to_string(rc) + ")" + (why.empty() ? "" : ": " + why));
  }
  return rc;
}

void Session::End() {
  if (line_ != nullptr && started_) {
    outcome_.Add(line_->Stop());
    started_ = false;
  }
#if defined(QELHOST_WITH_SIM)
  trace_.Stop();
  sim_.Stop();
#endif
  DriverLog::Get().Close();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

std::vector<std::string> Session::Gates() const {
#if defined(QELHOST_WITH_SIM)
  if (o_.gates.empty() && o_.sim) return sim_.ReadableGates();
#endif
  return o_.gates;
}

bool Session::Accept(const std::string& gate, int32_t type) {
  const Definition d = line_->Define(gate, type, 0);
  outcome_.Add(d.result);
  if (d.result != qel::kOk) {
    Note(gate + ": refused by the driver's definition check (" + std::to_string(d.result) +
         "), left out");
    return false;
  }
  return true;
}

}  // namespace qelhost
