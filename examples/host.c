/* An example host: everything a host does with the QELPRV driver, using only qelprv.h.
 *
 *   host PORT [MODULE]      e.g.  host /tmp/qel1 ./libqelprv.so      host COM3 QELPRV.DLL
 *
 * It loads the module, catches the driver's log lines (through the stand-in log library's
 * SaptorSetSink), prints the description, starts a line on PORT, defines, reads and writes
 * gates, reads a gate the controller does not know, flushes, closes and reopens the port, reads
 * again and stops the line. Each step prints its result. Exit status 0 when every step gave the
 * result a PRV2 controller with the simulator's built-in gates gives ($SP a float, @FAN a word).
 */
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#define QELPRV_NO_SAPTOR_DECLARATIONS /* reached through the loaded library instead */
#include "qelprv.h"

static QelMainFn qel_main;
static QelLineWorkArea work; /* one line: zeroed before its first command */
static int failures;

/* The driver's log lines: formatted, without time stamp, on the thread that called QelMain. */
static void Sink(void* context, int level, const char* message) {
  (void)context;
  printf("    log [%d] %s\n", level, message);
}

static int Call(int32_t command, void* arg) {
  QelDriverRequest request;
  memset(&request, 0, sizeof request);
  request.work = &work;
  request.command = command;
  request.line = 1; /* the settings file is QELPRV01.INT in the current folder */
  request.arg = arg;
  return qel_main(&request);
}

static void Expect(const char* step, int result, int expected) {
  printf("%-44s %d%s\n", step, result, result == expected ? "" : "   <- unexpected");
  if (result != expected) ++failures;
}

/* A gate read or write: the value area is 4 bytes; a float fills all four, a word bytes 2..3. */
static int Transfer(int32_t command, const char* name, int32_t type, unsigned char value[4]) {
  QelGateTransfer gate;
  memset(&gate, 0, sizeof gate);
  gate.name = name;
  gate.type = type;
  gate.value = value;
  return Call(command, &gate);
}

static float AsFloat(const unsigned char value[4]) {
  float f;
  memcpy(&f, value, sizeof f);
  return f;
}

int main(int argc, char** argv) {
#if defined(_WIN32)
  const char* path = argc > 2 ? argv[2] : "QELPRV.DLL";
  HMODULE module = LoadLibraryA(path);
  HMODULE log = GetModuleHandleA("SAPTOR.DLL");
  SaptorSetSinkFn set_sink =
      log ? (SaptorSetSinkFn)(void (*)(void))GetProcAddress(log, "SaptorSetSink") : NULL;
  if (module) qel_main = (QelMainFn)(void (*)(void))GetProcAddress(module, QEL_MAIN_NAME);
#else
  const char* path = argc > 2 ? argv[2] : "./libqelprv.so";
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  /* dlsym on the module also searches the libraries it needs: the log library among them. */
  SaptorSetSinkFn set_sink = NULL;
  if (module) {
    *(void**)&set_sink = dlsym(module, "SaptorSetSink");
    *(void**)&qel_main = dlsym(module, QEL_MAIN_NAME);
  }
#endif
  QelDriverInfo info;
  QelLineSetup setup;
  QelGateDefinition definition;
  unsigned char value[4] = {0};

  if (argc < 2 || strlen(argv[1]) >= QEL_PORT_NAME_SIZE) {
    printf("usage: host PORT [MODULE]   (PORT: at most 11 characters)\n");
    return 2;
  }
  if (!module || !qel_main) {
    printf("cannot load %s or find %s in it\n", path, QEL_MAIN_NAME);
    return 2;
  }
  if (set_sink) set_sink(Sink, NULL); /* a host with its own log library has no sink to set */

  memset(&info, 0, sizeof info);
  Expect("DriverInfo", Call(QEL_CMD_DRIVER_INFO, &info), QEL_OK);
  printf("    %s; work area %d bytes; defaults %u baud\n", info.short_name,
         (int)info.work_area_size, (unsigned)info.defaults.baud);

  memset(&setup, 0, sizeof setup);
  memcpy(setup.port_name, argv[1], strlen(argv[1]));
  setup.in_use = 1;
  setup.reply_timeout = 100; /* ticks of 10 ms: one second */
  setup.params.baud = 9600;
  setup.params.data_bits = 8; /* stop bits 0 (one), parity 0 (none) */
  Expect("LineStart", Call(QEL_CMD_LINE_START, &setup), QEL_OK);

  memset(&definition, 0, sizeof definition);
  definition.name = "$SP";
  definition.type = QEL_TYPE_FLOAT;
  Expect("GateDefine $SP", Call(QEL_CMD_GATE_DEFINE, &definition), QEL_OK);
  definition.name = "SP"; /* a gate name begins with $ or @ */
  Expect("GateDefine SP (refused)", Call(QEL_CMD_GATE_DEFINE, &definition), QEL_REFUSED);

  Expect("SingleRead $SP", Transfer(QEL_CMD_SINGLE_READ, "$SP", QEL_TYPE_FLOAT, value), QEL_OK);
  printf("    $SP = %g\n", AsFloat(value));
  {
    const float f = 22.5f;
    memcpy(value, &f, sizeof f);
  }
  Expect("SingleWrite $SP = 22.5", Transfer(QEL_CMD_SINGLE_WRITE, "$SP", QEL_TYPE_FLOAT, value),
         QEL_OK);
  memset(value, 0, sizeof value);
  Expect("SingleRead $SP again", Transfer(QEL_CMD_SINGLE_READ, "$SP", QEL_TYPE_FLOAT, value),
         QEL_OK);
  if (AsFloat(value) != 22.5f) Expect("$SP reads back 22.5", 1, 0);
  Expect("SingleRead @FAN (word)", Transfer(QEL_CMD_SINGLE_READ, "@FAN", QEL_TYPE_WORD, value),
         QEL_OK);
  printf("    @FAN = %u\n", (unsigned)(value[2] | value[3] << 8));
  Expect("SingleRead $NONE (controller: unknown)",
         Transfer(QEL_CMD_SINGLE_READ, "$NONE", QEL_TYPE_FLOAT, value), QEL_REFUSED);

  Expect("LineFlush", Call(QEL_CMD_LINE_FLUSH, NULL), QEL_OK);
  Expect("PortClose", Call(QEL_CMD_PORT_CLOSE, NULL), QEL_OK);
  Expect("PortOpen", Call(QEL_CMD_PORT_OPEN, NULL), QEL_OK);
  Expect("SingleRead $SP after reopening",
         Transfer(QEL_CMD_SINGLE_READ, "$SP", QEL_TYPE_FLOAT, value), QEL_OK);
  Expect("LineStop", Call(QEL_CMD_LINE_STOP, NULL), QEL_OK);

  if (set_sink) set_sink(NULL, NULL); /* before the sink's code goes away */
  printf("%s\n", failures == 0 ? "all steps as expected" : "some steps were not as expected");
  return failures == 0 ? 0 : 1;
}
