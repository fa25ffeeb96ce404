#include "driver/platform/platform.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace qel::platform {

namespace {
std::atomic<const Ops*> g_override{nullptr};
}  // namespace

const Ops& Current() {
  const Ops* ops = g_override.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : Native();
}

void SetOverride(const Ops* ops) {
  g_override.store(ops, std::memory_order_release);
}

#if defined(_WIN32)
File FileOpen(const char* name, bool* not_regular) {
  *not_regular = false;
  // Opening a named pipe or a device does not wait; what it is shows before anything is read.
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A folder does not open as a file at all; it is there, but it is no file.
    const DWORD attributes = GetFileAttributesA(name);
    *not_regular =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return nullptr;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    (void)CloseHandle(h);
    *not_regular = true;
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    (void)CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (f == nullptr) (void)_close(fd);  // closes the handle too
  return f;
}
#else
File FileOpen(const char* name, bool* not_regular) {
  *not_regular = false;
  // Looked at before the open, so that a device behind the name is not even opened (opening a
  // serial port raises its modem lines); looked at again on the open descriptor, which is what
  // is read, should the name have changed in between. O_NONBLOCK: opening a FIFO does not wait
  // for a writer.
  struct stat st {};
  if (::stat(name, &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    *not_regular = true;
    return nullptr;
  }
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)::close(fd);
    *not_regular = true;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) (void)::close(fd);
  return f;
}
#endif

bool FileRead(File f, void* buf, uint32_t n, uint32_t* got) {
  auto* file = static_cast<std::FILE*>(f);
  *got = static_cast<uint32_t>(std::fread(buf, 1, n, file));
  return *got > 0 || std::ferror(file) == 0;
}

void FileClose(File f) {
  (void)std::fclose(static_cast<std::FILE*>(f));
}

}  // namespace qel::platform
