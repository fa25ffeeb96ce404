/*
 * Makes and keeps the symbolic links by which the driver reaches qelhost's ptys under short random
 * names. RandomLetters draws bytes from getrandom and maps each one to a digit or letter.
 * RandomLinkName puts four of these after "qh" in LinkFolder's folder. MakeShortLink creates a
 * link under a fresh name, retrying only while the name exists. PointLink retargets a link by
 * making a hidden temporary link and renaming it over the old one. LinkIsMine and LinkChanged use
 * lstat to check that the link is still this user's and unchanged.
 */
#include "tools/qelhost/short_link.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "prv2sim/line.h"

namespace qelhost {

namespace {

// Attempts at a free random name: with 14 million names, only a folder filled on purpose
// runs out of them.
constexpr unsigned kAttempts = 200;

std::string RandomLetters(std::size_t count) {
  static const char kLetters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[16] = {};
  // Requests above 16 characters give only 16.
  if (count > sizeof bytes) count = sizeof bytes;
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(bytes + got, count - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  std::string text;
  // Takes each byte modulo 62, since sizeof counts the closing NUL. For example, byte 200 gives
  // 200 % 62 = 14, which is 'E'.
  for (std::size_t i = 0; i < count; ++i) text += kLetters[bytes[i] % (sizeof kLetters - 1)];
  return text;
}

}  // namespace

std::string LinkFolder() {
  struct stat st {};
  // lstat refuses a /run that is a link. /run must also be owned by root, with no group or other
  // write bit.
  if (::geteuid() == 0 && ::lstat("/run", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return "/run";
  }
  return "/tmp";
}

std::string RandomLinkName() {
  return LinkFolder() + "/qh" + RandomLetters(4);
}

const char* LineDownTarget() {
  return prv2sim::kLineDownTarget;
}

bool PointLink(const std::string& link, const std::string& target) {
  // Keeps the text up to and including the last '/', so "/tmp/qhA7x2" gives "/tmp/". The temporary
  // link therefore lands in the same folder as the one it replaces.
  const std::string folder = link.substr(0, link.rfind('/') + 1);
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string fresh = folder + ".qh" + RandomLetters(12);
    if (::symlink(target.c_str(), fresh.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (::rename(fresh.c_str(), link.c_str()) != 0) {
      const int error = errno;
      ::unlink(fresh.c_str());
      errno = error;
      return false;
    }
    return true;
  }
  errno = EEXIST;
  return false;
}

std::string MakeShortLink(const std::string& target, std::string* error) {
  std::string last = "no free name";
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string link = RandomLinkName();
    // symlink() refuses a name that exists, so two programs never share one.
    if (::symlink(target.c_str(), link.c_str()) == 0) return link;
    last = link + ": " + std::strerror(errno);
    // Only an existing name is helped by trying another one; any other error stops the loop.
    if (errno != EEXIST) break;
  }
  *error = "cannot make a short link to " + target + " under " + LinkFolder() + " (" + last + ")";
  return {};
}

bool LinkIsMine(const std::string& link) {
  struct stat st {};
  return ::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
}

std::string LinkChanged(const std::string& link, const std::string& target) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) return link + " is gone (" + std::strerror(errno) + ")";
  if (!S_ISLNK(st.st_mode)) return link + " is no longer a link";
  if (st.st_uid != ::geteuid()) {
    return link + " belongs to user " + std::to_string(st.st_uid) + " now";
  }
  char now[4096];
  // readlink adds no terminator, so the text is built from n alone.
  const ssize_t n = ::readlink(link.c_str(), now, sizeof now - 1);
  if (n < 0) return link + ": " + std::strerror(errno);
  if (std::string(now, static_cast<std::size_t>(n)) != target) {
    return link + " points at " + std::string(now, static_cast<std::size_t>(n)) + ", not at " +
           target;
  }
  return {};
}

}  // namespace qelhost
