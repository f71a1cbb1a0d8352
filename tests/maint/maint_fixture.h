// A session store in a temporary root for the maintenance tests: a context
// pointed at it, and records written the way login writes them (json-c's
// text of an object of strings, one per line) with their access-time files.
#pragma once

#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/root.h"
#include "velkcgi.h"

namespace mt {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The JSON text of a record with these keys (all strings).
inline std::string RecordText(const Fields& fields) {
  json_object* o = json_object_new_object();
  for (const auto& [k, v] : fields)
    json_object_object_add(o, k.c_str(),
                           json_object_new_string_len(v.data(), static_cast<int>(v.size())));
  std::string text = json_object_to_json_string(o);
  json_object_put(o);
  return text;
}

// A usual record: host, name, id, pos "1" and the login options, plus extra.
inline std::string Record(const std::string& name, const std::string& id, Fields extra = {}) {
  Fields f = {{"host", "192.168.1.20"},
              {"name", name},
              {"id", id},
              {"pos", "1"},
              {"velktoken", "--------"},
              {"userType", "1"},
              {"app", "VELK.HUB.Web"},
              {"duration", "0"}};
  for (auto& [k, v] : extra) {
    bool replaced = false;
    for (auto& kv : f) {
      if (kv.first == k) {
        kv.second = v;
        replaced = true;
      }
    }
    if (!replaced) f.emplace_back(k, v);
  }
  return RecordText(f);
}

class Store {
 public:
  Store() {
    root.Mkdir("/usr/velk/www");
    ok = VelkCgiInitEx(&ctx, 15, 0, "current.users", root.Path("/usr/velk/www").c_str()) == 1;
  }
  ~Store() { VelkCgiFree(&ctx); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string SessFile() const { return ctx.szSessFile; }
  std::string TimeFile(const std::string& id) const {
    return std::string(ctx.szAccessTimeDir) + "/" + id;
  }
  // Writes the store: each line followed by a newline.
  void Lines(const std::vector<std::string>& lines) const {
    std::string content;
    for (const auto& l : lines) content += l + "\n";
    vt::WriteFile(SessFile(), content, 0600);
  }
  std::string Content() const { return vt::ReadFile(SessFile()); }
  void Touch(const std::string& id) const { vt::WriteFile(TimeFile(id), "", 0600); }
  bool HasTimeFile(const std::string& id) const {
    struct stat st;
    return lstat(TimeFile(id).c_str(), &st) == 0;
  }
  ino_t Inode() const {
    struct stat st;
    return stat(SessFile().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  vt::TempRoot root;
  CgiContext ctx{};
  bool ok = false;
};

}  // namespace mt
