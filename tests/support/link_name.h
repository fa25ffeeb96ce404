// A name for the simulator's pty link that nobody else uses, short enough for a port name (at
// most 11 characters): it is taken with a placeholder link (symlink() fails on an existing
// name), which the simulator then replaces and removes at its end.
#pragma once

#include <unistd.h>

#include <random>
#include <string>

namespace qel::test {

inline constexpr char kLinkPlaceholder[] = "/dev/null";

// "/tmp/" + a two-letter prefix + four random characters; empty when no name is free.
inline std::string ReserveLinkPath(const char* prefix) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = std::string("/tmp/") + prefix;
    for (int i = 0; i < 4; ++i) path += kChars[pick(random)];
    if (::symlink(kLinkPlaceholder, path.c_str()) == 0) return path;
  }
  return {};
}

}  // namespace qel::test
