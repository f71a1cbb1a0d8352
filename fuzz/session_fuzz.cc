// Session store lines: strict record parsing, the identifier test, rendering
// of every key into buffers of several sizes, records built from outside
// texts and parsed back, line reading, and the lookup by identifier over a
// store file made of the input.
//
// Input: "store text NUL texts", the texts separated by newlines (host,
// name, id, pos, remember, token) for a record built with the setters.
#include <json-c/json.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "session/session_internal.h"
#include "store_model.h"
#include "velkcgi.h"

namespace {

bool SidReference(const std::string& s) {
  if (s.empty() || s.size() > velk::kMaxSidLen || s == "." || s == "..") return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Renders every key into heap buffers of exact sizes: nothing is written past
// them and the text is always terminated.
void RenderAll(json_object* record) {
  for (unsigned i = 0; i <= VELKCGI_SESS_KEY_MAX + 1; ++i) {
    for (int size : {1, 2, 9, 100, 748}) {
      char* buf = static_cast<char*>(malloc(static_cast<size_t>(size)));
      memset(buf, 'x', static_cast<size_t>(size));
      buf[size - 1] = '\0';
      if (VelkCgiJsonRecordGet(record, i, buf, size) == 1 &&
          strlen(buf) >= static_cast<size_t>(size))
        abort();
      free(buf);
    }
  }
}

void CheckRecord(json_object* record) {
  // A record has an identifier when its "id" is one and its name and
  // address are of the forms login writes; else it is garbled.
  const char* sid = velk::RecordSid(record);
  const char* raw = velk::RecordString(record, "id");
  const bool valid = raw != nullptr && SidReference(raw);
  if ((sid != nullptr) != (valid && fuzz::NameAndHostSound(record))) abort();
  std::string path = velk::AccessTimePath("/d", raw);
  if (!valid ? !path.empty() : path != std::string("/d/") + raw) abort();
  RenderAll(record);
  const char *host = nullptr, *name = nullptr, *id = nullptr, *pos = nullptr, *rem = nullptr;
  VelkCgiJsonRecordParse(record, &host, &name, &id, &pos, &rem);
  // What the library writes back must read again as the same record.
  const char* text = json_object_to_json_string_ext(record, JSON_C_TO_STRING_PLAIN);
  if (strlen(text) <= velk::kMaxRecordLen) {
    json_object* again = velk::ParseRecordStrict(text);
    if (again == nullptr) abort();
    if (strcmp(json_object_to_json_string_ext(again, JSON_C_TO_STRING_PLAIN), text) != 0) abort();
    json_object_put(again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::Root();
  auto [store, texts] = fuzz::SplitAtNul(data, size);

  // Every line of the store, read as the scans read it.
  FILE* f = fmemopen(const_cast<char*>(store.data()), store.size(), "r");
  std::vector<std::string> lines;
  if (f != nullptr) {
    std::string line;
    bool overlong = false;
    size_t seen = 0;
    while (velk::ReadStoreLine(f, &line, &overlong)) {
      if (overlong != (line.size() > velk::kMaxRecordLen)) abort();
      if (!overlong) lines.push_back(line);
      seen += line.size();
    }
    fclose(f);
    if (seen > store.size()) abort();
  }
  std::string first_sid;
  for (const std::string& line : lines) {
    json_object* record = velk::ParseRecordStrict(line);
    if (record != nullptr) {
      if (!json_object_is_type(record, json_type_object)) abort();
      CheckRecord(record);
      if (first_sid.empty() && velk::RecordSid(record) != nullptr)
        first_sid = velk::RecordSid(record);
      json_object_put(record);
    }
    json_object* loose = nullptr;
    VelkCgiJsonRecordInit(&loose, line.c_str());
    json_object_put(loose);
  }

  // The lookup by identifier finds only a record with exactly that "id".
  std::string file = root + "/tmp/store";
  if (FILE* out = fopen(file.c_str(), "w")) {
    fwrite(store.data(), 1, store.size(), out);
    fclose(out);
    for (const std::string& sid : {first_sid, std::string("abc"), std::string("..")}) {
      json_object* found = velk::FindRecordBySid(file.c_str(), sid.c_str());
      if (found != nullptr) {
        const char* id = velk::RecordSid(found);
        if (id == nullptr || sid != id) abort();
        json_object_put(found);
      }
    }
  }

  // A record built from outside texts renders and parses back unchanged.
  std::vector<std::string> parts;
  std::istringstream in(texts);
  for (std::string t; parts.size() < 7 && std::getline(in, t);) parts.push_back(t);
  parts.resize(7);
  for (std::string& p : parts) p.resize(strlen(p.c_str()));
  json_object* built = json_object_new_object();
  VelkCgiJsonRecordAdd(built, parts[0].c_str(), parts[1].c_str(), parts[2].c_str(),
                       parts[3].c_str(), parts[4].c_str(), parts[5].c_str());
  VelkCgiJsonRecordUpdate(built, 14, parts[6].c_str());
  CheckRecord(built);
  const char* name = velk::RecordString(built, "name");
  if (name == nullptr || name != parts[1]) abort();
  json_object_put(built);
  return 0;
}
