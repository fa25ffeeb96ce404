/*
 * Loads the driver module with its log library and reaches the driver only through QelMain. Load
 * resolves QelMain, finds the log library that the module already brought in, and installs the
 * static Sink with the LoadedModule as its context. Sink counts every line and keeps the last one;
 * it appends the line to lines_ only while keep_ is set. lines_ and last_ are guarded by mutex_,
 * and the count is atomic. HostLine fills one host record per command and passes it to QelMain
 * together with its work area and line number.
 */
#include "tests/support/module_host.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>

namespace qel::test {

namespace {

// The exported function `name` of a loaded library, or nullptr.
template <class Fn>
Fn Symbol(void* library, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name)));
#else
  return reinterpret_cast<Fn>(dlsym(library, name));
#endif
}

std::string LoadError() {
#if defined(_WIN32)
  return "error " + std::to_string(GetLastError());
#else
  const char* e = dlerror();
  // dlerror() gives nullptr when no error is pending.
  return e != nullptr ? e : "unknown error";
#endif
}

// The port name field holds at most 11 characters and the NUL.
bool CopyPortName(const std::string& port, char (&field)[kPortNameSize]) {
  // The field is zeroed first, so a short name ends NUL-padded and a rejected one leaves the field
  // empty; "COM1" copies 4 bytes, and a name of kPortNameSize characters or more fails for lack of
  // room for the NUL.
  std::memset(field, 0, kPortNameSize);
  if (port.size() >= kPortNameSize) return false;
  std::memcpy(field, port.data(), port.size());
  return true;
}

}  // namespace

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::string& module,
                                                 const std::string& log_library,
                                                 std::string* error) {
#if defined(_WIN32)
  void* handle = LoadLibraryA(module.c_str());
#else
  // RTLD_NOW resolves every symbol now, so an unresolved dependency fails here rather than at the
  // first call.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  if (handle == nullptr) {
    *error = module + " does not load: " + LoadError();
    return nullptr;
  }
  std::unique_ptr<LoadedModule> loaded(new LoadedModule);
  loaded->qel_main_ = Symbol<QelMainFn>(handle, "QelMain");
  if (loaded->qel_main_ == nullptr) {
    *error = module + " exports no QelMain";
    // set_sink_ is still null here, so the destroyed object's destructor touches no log library.
    return nullptr;
  }
  // The log library came in as the module's dependency: take that very copy, load no other.
#if defined(_WIN32)
  void* log = GetModuleHandleA(log_library.c_str());
#else
  // With RTLD_NOLOAD the call returns a handle only for a library already resident, so nullptr
  // means the module did not bring it in.
  void* log = dlopen(log_library.c_str(), RTLD_NOW | RTLD_NOLOAD);
#endif
  if (log == nullptr) {
    *error = "the log library " + log_library + " was not loaded with the module";
    return nullptr;
  }
  loaded->set_sink_ = Symbol<SetSinkFn>(log, "SaptorSetSink");
  if (loaded->set_sink_ == nullptr) {
    *error = "the log library " + log_library + " has no SaptorSetSink";
    return nullptr;
  }
  // From here the log library calls Sink with this object as context; the destructor detaches the
  // sink before the object goes away.
  loaded->set_sink_(&LoadedModule::Sink, loaded.get());
  return loaded;
}

LoadedModule& LoadedModule::Built() {
  // A function-local static is initialized once even with concurrent callers; its destruction at
  // exit removes the sink.
  static const std::unique_ptr<LoadedModule> built = [] {
#if defined(_WIN32)
    const std::string module = "QELPRV.DLL", log = "SAPTOR.DLL";
#else
    const std::string module = QEL_MODULE_PATH, log = QEL_SAPTOR_PATH;
#endif
    std::string error;
    std::unique_ptr<LoadedModule> m = Load(module, log, &error);
    if (m == nullptr) {
      std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
      std::exit(2);
    }
    return m;
  }();
  return *built;
}

LoadedModule::~LoadedModule() {
  if (set_sink_ != nullptr) set_sink_(nullptr, nullptr);
}

void LoadedModule::Sink(void* context, int level, const char* message) {
  auto* self = static_cast<LoadedModule*>(context);
  // The count is taken outside the lock, so LineCount() needs no mutex.
  self->count_.fetch_add(1);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // The "%s" format keeps the message from being read as a format and cuts it to 511 bytes plus
  // the NUL.
  std::snprintf(self->last_, sizeof self->last_, "%s", message);
  // With keep_ false nothing is appended, so the sink allocates nothing.
  if (self->keep_) self->lines_.push_back({level, message});
}

std::vector<LogLine> LoadedModule::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<LogLine> LoadedModule::TakeLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LogLine> out;
  // The swap hands over the kept lines and leaves lines_ empty in one step under the lock.
  out.swap(lines_);
  return out;
}

void LoadedModule::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

std::string LoadedModule::LastLine() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

int HostLine::Call(int32_t command, void* arg) {
  DriverRequest request{&work, command, line_, 0, arg};
  return qel_main_(&request);
}

int HostLine::Start(const std::string& port, int32_t reply_ticks, LineParameters params) {
  LineSetup setup{};
  // A name that does not fit returns -1 before any call, so the driver never sees it.
  if (!CopyPortName(port, setup.port_name)) return -1;
  setup.in_use = 1;
  setup.reply_timeout = reply_ticks;
  setup.params = params;
  return Call(kCmdLineStart, &setup);
}

int HostLine::Update(const std::string& port, int32_t reply_ticks, LineParameters params) {
  PortUpdateRecord update{};
  if (!CopyPortName(port, update.port_name)) return -1;
  update.reply_timeout = reply_ticks;
  update.params = params;
  return Call(kCmdPortUpdate, &update);
}

int HostLine::Define(const char* name, int32_t type, GateDefinition* definition) {
  GateDefinition local{};
  // Without a caller's definition, a local one is filled and dropped after the call.
  GateDefinition* d = definition != nullptr ? definition : &local;
  d->name = name;
  d->type = type;
  return Call(kCmdGateDefine, d);
}

int HostLine::Transfer(int32_t command, const char* name, int32_t type, void* value) {
  GateTransfer gate{};
  gate.name = name;
  gate.type = type;
  gate.value = value;
  return Call(command, &gate);
}

int HostLine::ReadFloat(const char* name, float* value) {
  ValueArea area = ValueArea::Float(*value);
  // *value is copied back even when the read fails; the area started from *value, and a word read
  // takes only bytes 2 and 3, so it changes only if the driver stored.
  const int rc = Read(name, kTypeFloat, &area);
  *value = area.AsFloat();
  return rc;
}

int HostLine::ReadWord(const char* name, uint16_t* value) {
  ValueArea area = ValueArea::Word(*value);
  const int rc = Read(name, kTypeWord, &area);
  *value = area.AsWord();
  return rc;
}

}  // namespace qel::test
