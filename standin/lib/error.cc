// Error state of the core utility library: the last code, file and line.
#include "vlibc.h"

namespace {
int g_code = 0;
const char* g_file = "";
int g_line = 0;
}  // namespace

extern "C" {
void VLIBCErrSetEx(int code, const char* file, int line) {
  g_code = code;
  g_file = file != nullptr ? file : "";
  g_line = line;
}
int VLIBCErrGet(void) { return g_code; }
const char* VLIBCErrorGetFile(void) { return g_file; }
int VLIBCErrorGetLine(void) { return g_line; }
}
