#include "driver/platform/platform.h"

#include <atomic>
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

File FileOpen(const char* name) {
  return std::fopen(name, "rb");
}

bool FileRead(File f, void* buf, uint32_t n, uint32_t* got) {
  auto* file = static_cast<std::FILE*>(f);
  *got = static_cast<uint32_t>(std::fread(buf, 1, n, file));
  return *got > 0 || std::ferror(file) == 0;
}

void FileClose(File f) {
  (void)std::fclose(static_cast<std::FILE*>(f));
}

}  // namespace qel::platform
