// The soak, thread and hang-up suites' host: the built module loaded once for the process
// (tests/support/module_host.h), lines driven only through QelMain with the host records, as a
// real host does; and what those suites check around it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/link_name.h"
#include "tests/support/module_host.h"

namespace qel::soak {

using test::LoadedModule;

// One line of the built module, as a host keeps it.
class Line : public test::HostLine {
 public:
  explicit Line(int number = 1) : HostLine(LoadedModule::Built(), number) {}
};

// Open file descriptors of this process.
inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    --n;  // the directory's own descriptor
  }
  return n;
}

// A link name of at most 11 characters for the simulator's link, reserved so that two runs at
// once never share one (prefix: two letters).
inline std::string FreeLinkName(const char* prefix) {
  std::string path = test::ReserveLinkPath(prefix);
  if (path.empty()) {
    std::fprintf(stderr, "no free link name under /tmp\n");
    std::exit(2);
  }
  return path;
}

// A slave path as a port name of at most 11 characters: "pts/N" is taken under /dev/.
inline std::string PortName(const std::string& path) {
  return path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
}

}  // namespace qel::soak
