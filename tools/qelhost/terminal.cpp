#include "tools/qelhost/terminal.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#endif

namespace qelhost {

#if !defined(_WIN32)
namespace {

// "UTF-8", "utf8", "C.UTF-8", "de_DE.utf8", ...
bool NamesUtf8(const char* name) {
  std::string folded;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '-') continue;
    folded.push_back(*p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p);
  }
  return folded.find("utf8") != std::string::npos;
}

}  // namespace
#endif

bool IsTerminal(std::FILE* stream) {
#if defined(_WIN32)
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

bool PrepareTerminal(bool redraw) {
#if defined(_WIN32)
  SetConsoleOutputCP(CP_UTF8);
  if (!redraw) return true;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  constexpr DWORD kVirtualTerminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
  return SetConsoleMode(out, mode | kVirtualTerminal) != 0;
#else
  (void)redraw;
  return true;
#endif
}

bool TerminalShowsUnicode() {
#if defined(_WIN32)
  return GetConsoleOutputCP() == CP_UTF8;
#else
  // The codeset of the locale that LC_ALL, LC_CTYPE or LANG name, looked up on the side: the
  // driver runs in this process and its locale stays "C".
  if (const locale_t named = newlocale(LC_CTYPE_MASK, "", locale_t{})) {
    const bool utf8 = NamesUtf8(nl_langinfo_l(CODESET, named));
    freelocale(named);
    return utf8;
  }
  // A locale that is not installed here: its name still tells what the terminal expects.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return NamesUtf8(value);
  }
  return false;
#endif
}

}  // namespace qelhost
