#include "tools/qelhost/short_link.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qelhost {

std::string FreeLinkName(unsigned attempt) {
  const unsigned n = (static_cast<unsigned>(getpid()) + attempt * 7919u) % 10000u;
  char name[32];
  std::snprintf(name, sizeof name, "/tmp/qh%04u", n);
  return name;
}

bool PointLink(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new";
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) != 0) return false;
  if (::rename(fresh.c_str(), link.c_str()) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    errno = error;
    return false;
  }
  return true;
}

std::string MakeShortLink(const std::string& target, std::string* error) {
  std::string last = "no free name";
  for (unsigned attempt = 0; attempt < 20; ++attempt) {
    const std::string link = FreeLinkName(attempt);
    // symlink() refuses a name that exists, so two programs never share one.
    if (::symlink(target.c_str(), link.c_str()) == 0) return link;
    last = link + ": " + std::strerror(errno);
  }
  *error = "cannot make a short link to " + target + " under /tmp (" + last + ")";
  return {};
}

}  // namespace qelhost
