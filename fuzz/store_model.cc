/*
 * Reads a session store independently of the library and sets up the users, privileges and
 * access-time files it is tested with. ReadStore splits the text into lines, parses each as strict
 * JSON and records its identifier and whether it is sound; IsSession and CountId then work on
 * those results. ResetStore has to run before MakeAccessFiles, which puts its files into the
 * directory made there and reads their times back from disk. The user predicates hold no state:
 * they restate in code the accounts and privileges that WriteWorld writes out.
 */
#include "store_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "fuzz_support.h"
#include "velkcgi.h"

namespace fuzz {
namespace {

// Returns null unless the whole text is one JSON object. Input that ends early leaves the tokener
// in its "continue" state, which is not success, so a cut-off record is refused too.
Json ParseObject(const std::string& text) {
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
  json_object* obj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
  bool ok = json_tokener_get_error(tok) == json_tokener_success;
  // The error and the end position live in the tokener, so both are read before it is freed.
  size_t end = json_tokener_get_parse_end(tok);
  json_tokener_free(tok);
  // Only JSON white space may follow the object.
  for (size_t i = end; ok && i < text.size(); ++i)
    ok = text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n';
  // A valid array or number ends here as well. The put releases such a value and does nothing for
  // null.
  if (!ok || obj == nullptr || !json_object_is_type(obj, json_type_object)) {
    json_object_put(obj);
    return nullptr;
  }
  return Json(obj);
}

}  // namespace

// An empty line in the middle counts, an empty piece after the last newline does not: "a\n\nb\n"
// gives "a", "" and "b", and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool StringValue(json_object* rec, const char* key, std::string* out) {
  json_object* v = nullptr;
  if (rec == nullptr || !json_object_object_get_ex(rec, key, &v) ||
      !json_object_is_type(v, json_type_string))
    return false;
  out->assign(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
  return true;
}

bool ValidSid(const std::string& sid) {
  if (sid.empty() || sid.size() > 99 || sid == "." || sid == "..") return false;
  for (unsigned char c : sid) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'))
      return false;
  }
  return true;
}

bool SoundName(const std::string& n) {
  if (n.empty() || n.size() > 255) return false;
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool SoundHost(const std::string& h) {
  if (h.empty() || h.size() > 45) return false;
  for (unsigned char c : h) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == ':' || c == '%' || c == '-' || c == '_'))
      return false;
  }
  return true;
}

// Looks at top-level string values only, not at keys or nested values. rec must not be null.
bool HasNulValue(json_object* rec) {
  bool nul = false;
  json_object_object_foreach(rec, key, val) {
    (void)key;
    if (json_object_is_type(val, json_type_string) &&
        memchr(json_object_get_string(val), '\0',
               static_cast<size_t>(json_object_get_string_len(val))) != nullptr)
      nul = true;
  }
  return nul;
}

bool NameAndHostSound(json_object* rec) {
  json_object* v = nullptr;
  std::string text;
  // A key holding JSON null is still present, so "name":null fails here while a record without
  // "name" passes.
  if (json_object_object_get_ex(rec, "name", &v) &&
      !(StringValue(rec, "name", &text) && SoundName(text)))
    return false;
  if (json_object_object_get_ex(rec, "host", &v) &&
      !(StringValue(rec, "host", &text) && SoundHost(text)))
    return false;
  return true;
}

bool IsSession(const StoreLine& l) {
  // This limit is wider than the 700 of a sound line: a record of 720 characters can be a session
  // without being sound.
  return l.rec && l.text.size() <= 746 && l.id_string && ValidSid(l.id) &&
         NameAndHostSound(l.rec.get());
}

std::vector<StoreLine> ReadStore(const std::string& text) {
  std::vector<StoreLine> lines;
  for (std::string& t : SplitLines(text)) {
    StoreLine l;
    l.text = std::move(t);
    l.rec = ParseObject(l.text);
    if (l.rec) {
      l.id_string = StringValue(l.rec.get(), "id", &l.id);
      bool all_strings = true;
      json_object_object_foreach(l.rec.get(), key, val) {
        (void)key;
        if (!json_object_is_type(val, json_type_string)) all_strings = false;
      }
      bool keys = true;
      // "id" is missing from this list because id_string already proves it present.
      for (const char* k : {"host", "name", "pos"}) {
        json_object* v = nullptr;
        keys = keys && json_object_object_get_ex(l.rec.get(), k, &v);
      }
      std::string name, host;
      // The two NUL tests differ: HasNulValue sees NULs that escapes produce in the parsed values,
      // the search of the text sees raw NUL bytes in the line.
      l.sound = l.text.size() <= 700 && all_strings && keys && l.id_string && ValidSid(l.id) &&
                !HasNulValue(l.rec.get()) && l.text.find('\0') == std::string::npos &&
                StringValue(l.rec.get(), "name", &name) && SoundName(name) &&
                StringValue(l.rec.get(), "host", &host) && SoundHost(host);
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

void WriteWorld(const std::string& root) {
  WriteFile(root + "/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "admin:x:1024:100::/home/admin:/bin/sh\n"
            "alice:x:1025:100::/home/alice:/bin/sh\n"
            "bob:x:1027:100::/home/bob:/bin/sh\n"
            "olduser:x:1026:100::/home/olduser:/bin/sh\n");
  WriteFile(root + "/etc/group", "root:x:0:\nusers:x:100:\nadministrators:x:101:admin\n");
  // The eighth field is the expiry day counted from 1970, so the 1 makes olduser long expired.
  // LiveUser therefore leaves that name out.
  WriteFile(root + "/etc/shadow",
            "root:*:19000:0:99999:7:::\n"
            "admin:*:19000:0:99999:7:::\n"
            "alice:*:19000:0:99999:7:::\n"
            "bob:*:19000:0:99999:7:::\n"
            "olduser:*:19000:0:99999:7::1:\n",
            0600);
  WriteFile(root + "/usr/velk/etc/app_priv.conf",
            "admin * *\n"
            "alice VELK.HUB.AudioDeck.Application *\n"
            "bob VELK.HUB.App.FileDeck3.Instance 10.0.0.2\n");
}

bool LiveUser(const std::string& name) {
  return name == "admin" || name == "alice" || name == "bob";
}

bool IsAdmin(const std::string& name) { return name == "admin"; }

// Must agree with app_priv.conf as WriteWorld writes it; a change to one needs the same change in
// the other. The host counts for bob alone.
bool HasAppPriv(const std::string& name, const char* app, const std::string& host) {
  if (name == "admin") return true;
  if (name == "alice") return strcmp(app, "VELK.HUB.AudioDeck.Application") == 0;
  if (name == "bob")
    return strcmp(app, "VELK.HUB.App.FileDeck3.Instance") == 0 && host == "10.0.0.2";
  return false;
}

std::string ResetStore(const std::string& root) {
  std::string dir = root + kSessionDir;
  RemoveTree(dir);
  // mkdir makes one level only, so the session directory comes before its subdirectory.
  mkdir(dir.c_str(), 0777);
  mkdir((dir + "/" + kStoreName + ".access.time").c_str(), 0700);
  unlink((root + kSweepMarker).c_str());
  return dir;
}

bool AgeOf(unsigned char cls, long* age_s) {
  static const long kAges[] = {0,
                               30,                   // fresh
                               10 * 60 + 30,         // within 15 minutes
                               20 * 60 + 30,         // beyond 15, within 30 minutes
                               2 * 86400 + 30,       // two days
                               40 * 86400 + 30,      // beyond 30 days
                               -(30 * 60 + 30),      // half an hour ahead
                               3 * 3600 + 60 + 30};  // just beyond three hours
  // Any byte is a usable class: 9 becomes 1 (30 seconds), 8 becomes 0 (no file).
  cls %= 8;
  *age_s = kAges[cls];
  return cls != 0;
}

std::map<std::string, time_t> MakeAccessFiles(const std::string& access_dir,
                                              const std::vector<StoreLine>& lines,
                                              const std::string& ages) {
  const time_t now = time(nullptr);
  for (size_t i = 0; i < lines.size(); ++i) {
    const StoreLine& l = lines[i];
    // The identifier becomes a file name below, and ValidSid admits no slash and neither "." nor
    // "..", so the path stays inside access_dir.
    if (!l.id_string || !ValidSid(l.id)) continue;
    unsigned char cls = i < ages.size() ? static_cast<unsigned char>(ages[i]) : 1;
    long age = 0;
    std::string path = access_dir + "/" + l.id;
    // Class 0 also removes a file that an earlier line with the same identifier made, which keeps
    // the last line decisive.
    if (!AgeOf(cls, &age)) {
      unlink(path.c_str());
      continue;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
    // A negative age, as in class 6, puts the access time in the future.
    SetAtime(path, now - age);
  }
  // The map comes from the directory, so files already there before the call appear in it too.
  return AccessFiles(access_dir);
}

std::map<std::string, time_t> AccessFiles(const std::string& access_dir) {
  std::map<std::string, time_t> out;
  for (const std::string& name : ListDir(access_dir)) {
    struct stat st;
    if (lstat((access_dir + "/" + name).c_str(), &st) == 0) out[name] = st.st_atime;
  }
  return out;
}

int CountId(const std::vector<StoreLine>& lines, const std::string& id) {
  int n = 0;
  for (const StoreLine& l : lines) {
    // Without the id_string test, lines lacking a string "id" would match an empty id, since their
    // id field is empty.
    if (l.id_string && l.id == id) ++n;
  }
  return n;
}

// The result ends at the first NUL in the buffer. An empty string can mean an absent key or an
// empty value; only present separates them.
std::string Rendered(json_object* rec, unsigned index, int size, bool* present) {
  std::vector<char> buf(static_cast<size_t>(size), '\0');
  bool has = VelkCgiJsonRecordGet(rec, index, buf.data(), size) == 1;
  if (present != nullptr) *present = has;
  return has ? std::string(buf.data()) : std::string();
}

// Narrower than HasNulValue: a NUL in "pos", for example, does not count.
bool NulInKey(json_object* rec) {
  for (const char* k : {"id", "name", "host"}) {
    std::string v;
    if (StringValue(rec, k, &v) && v.find('\0') != std::string::npos) return true;
  }
  return false;
}

}  // namespace fuzz
