// The line's settings file, through the built module: a name that is no regular file (a FIFO
// nobody writes, a link to /dev/zero) cannot hold up LineStart or flood the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/module_host.h"
#include "tests/support/scoped_current_dir.h"

namespace qel::e2e {
namespace {

using test::HostLine;
using test::LoadedModule;
using test::LogLine;

TEST(SettingsFileE2eTest, ANameThatIsNoRegularFileDoesNotHoldUpTheStartUp) {
  namespace fs = std::filesystem;
  LoadedModule& module = LoadedModule::Built();
  const test::ScopedCurrentDir dir;
  const fs::path file = dir.path() / "QELPRV01.INT";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> release;  // ends what holds the start-up, should it hang
  };
  const Case cases[] = {
      {"a FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       [&] {
         // Opening the writing end lets a blocked open through; closing it ends the reading.
         if (std::FILE* w = std::fopen(file.c_str(), "w")) std::fclose(w);
       }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
       [] {
         // An endless file: nothing ends the reading but the end of the process.
         std::fputs("LineStart is reading /dev/zero for ever\n", stderr);
         std::_Exit(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(file, ec);
    c.make();
    module.ClearLog();
    HostLine line(module, 1);
    auto started = std::async(std::launch::async, [&] { return line.Start("NUL"); });
    if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "LineStart did not return within 10 s";
      c.release();
    }
    EXPECT_EQ(started.get(), kOk);
    const std::vector<LogLine> log = module.TakeLog();
    EXPECT_THAT(log, ::testing::Contains(LogLine{
                         32,
                         "QelPRV : Init File QELPRV01.INT is not a regular file, taken as not "
                         "found !"}));
    EXPECT_LE(log.size(), 5u);
    EXPECT_EQ(line.Stop(), kOk);
  }
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace
}  // namespace qel::e2e
