// The system settings inside the library (include/velkcgi/info.h, without
// the C edge).
#pragma once

#include "velkcgi.h"

namespace velk::info {

int LoadInfo(CgiContext* ctx);
// A system setting (VelkCgiGetInfo) or a default (VelkCgiGetDef).
const char* GetInfo(CgiContext* ctx, const char* key, const char* defaultValue);
const char* GetDef(CgiContext* ctx, const char* key, const char* defaultValue);

}  // namespace velk::info
