/*
 * Starts and stops an in-process simulator of the controller, and records the port name a driver
 * should open for it. Start turns the options into engine settings and first tries the simulator
 * behind a fresh short link. If that fails for any reason other than a refused fault list or
 * argument, it starts the simulator again without a link and uses the pty's own name. Stop, path
 * and ReadableGates all read sim_, which is null before Start succeeds and after Stop.
 */
#include "tools/qelhost/simulator.h"

#include <unistd.h>

#include <exception>

#include "driver/abi/records.h"
#include "prv2sim/fixture.h"
#include "prv2sim/gatefile.h"
#include "tools/qelhost/short_link.h"

namespace qelhost {

SimLine::SimLine() = default;
SimLine::~SimLine() {
  Stop();
}

bool SimLine::Start(const SimOptions& options, std::string* error) {
  prv2sim::EngineOptions engine;
  try {
    if (!options.gates_file.empty()) {
      prv2sim::GateFile file = prv2sim::load_gate_file(options.gates_file);
      engine.controller = file.controller;
      engine.gates = std::move(file.gates);
    }
  } catch (const std::exception& e) {
    *error = "simulator gate file " + options.gates_file + ": " + std::string(e.what());
    return false;
  }
  // Non-empty fault lists are joined with commas, so {"a", "", "b"} gives "a,b".
  for (const std::string& list : options.faults) {
    if (list.empty()) continue;
    if (!engine.faults.empty()) engine.faults += ",";
    engine.faults += list;
  }
  engine.baud = options.baud;

  // The link is made here, pointing nowhere yet, so that its name is this session's alone;
  // the simulator points it at its pty.
  std::string last_error;
  const std::string link = MakeShortLink(LineDownTarget(), &last_error);
  if (!link.empty()) {
    bool refused = false;
    engine.link = link;
    try {
      sim_ = std::make_unique<prv2sim::InProcessSimulator>(engine);
      port_ = link;
    } catch (const prv2sim::FaultListError& e) {
      *error = "simulator fault list: " + std::string(e.what());
      refused = true;
    } catch (const std::invalid_argument& e) {
      *error = "simulator: " + std::string(e.what());
      refused = true;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    // A simulator that never came up leaves no link behind, but a link is removed only while this
    // session still owns it.
    if (sim_ == nullptr && LinkIsMine(link)) ::unlink(link.c_str());
    if (refused) return false;
  }
  if (sim_ == nullptr) {
    // No link: the pty's own name under /dev, while it fits.
    engine.link.clear();
    try {
      sim_ = std::make_unique<prv2sim::InProcessSimulator>(engine);
    } catch (const std::exception& e) {
      *error = "simulator: " + std::string(e.what()) +
               (last_error.empty() ? "" : " (and no link: " + last_error + ")");
      return false;
    }
    const std::string path = sim_->path();
    // "/dev/pts/3" becomes "pts/3"; a path outside /dev is kept whole.
    port_ = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
    if (port_.size() >= qel::kPortNameSize) {
      *error = "simulator: the pty " + path + " has no name of 11 characters or fewer";
      sim_.reset();
      return false;
    }
  }
  return true;
}

void SimLine::Stop() {
  if (sim_ != nullptr) sim_->stop();
  sim_.reset();
}

std::string SimLine::path() const {
  return sim_ != nullptr ? sim_->path() : std::string();
}

std::vector<std::string> SimLine::ReadableGates() const {
  std::vector<std::string> names;
  if (sim_ == nullptr) return names;
  // Only gates marked write-only are left out; every other access counts as readable.
  for (const prv2sim::GateSnapshot& g : sim_->gates()) {
    if (g.access != prv2sim::Access::WriteOnly) names.push_back(g.name);
  }
  return names;
}

}  // namespace qelhost
