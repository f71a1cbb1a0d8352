// The session records inside the library (include/velkcgi/session.h,
// without the C edge): what the exports of the same names do.
#pragma once

#include "velkcgi.h"

struct json_object;

namespace velk::session {

int JsonRecordInit(json_object** record, const char* text);
int JsonRecordParse(json_object* record, const char** host, const char** name, const char** id,
                    const char** pos, const char** remember);
int JsonRecordGet(json_object* record, unsigned int index, char* buf, int size);
int JsonRecordGetBySID(CgiContext* ctx, const char* sid, unsigned int index, char* buf, int size);
int JsonRecordAdd(json_object* record, const char* host, const char* name, const char* id,
                  const char* pos, const char* remember, const char* velktoken);
int JsonRecordAddOptions(json_object* record, CgiContext* ctx);
int JsonRecordUpdate(json_object* record, unsigned int index, const char* text);

}  // namespace velk::session
