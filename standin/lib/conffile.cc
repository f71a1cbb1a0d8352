// Configuration files of the core utility library.
//
// Format (the system configuration "/etc/velkinfo.conf", its defaults, the
// UI strings files, ...), one entry a line:
//
//   key="value"      the form the writer produces ("%s=\"%s\"\n")
//   key=value        also accepted by the readers
//   [name]           starts the section "name" (UI strings files)
//
// Blanks and tabs around the key and before the value are ignored, and a
// final CR; a value enclosed in double quotes loses exactly those two quotes
// (inner quotes stay; blanks after the closing quote are ignored), while an
// unquoted value keeps its trailing blanks: "yes " is not "yes". Empty lines, lines starting with
// "#" and lines without "=" are skipped. Keys are stored bare, without their section: when a key
// occurs twice, the later line wins (GetKeyValue and GetPair agree on this). Sections only matter
// to VLIBCFileGetSection.
//
// The writer replaces the key's first line in place (dropping later lines
// of the same key) or appends one, and replaces the file whole through a
// temporary file and a rename. It refuses keys and values with a line break
// (they would plant other entries) and keys with "=" or an empty key.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite.h"
#include "vlibc.h"

namespace {

constexpr unsigned kNewFileMode = 0644;

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

enum class Kind { kSkip, kSection, kPair };

// Classifies one line; for a pair gives key and (unquoted) value, for a
// section its name.
Kind Parse(std::string_view line, std::string_view* key, std::string_view* value) {
  std::string_view t = Trim(line);
  if (t.empty() || t[0] == '#') return Kind::kSkip;
  if (t.front() == '[' && t.back() == ']') {
    *key = Trim(t.substr(1, t.size() - 2));
    return Kind::kSection;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return Kind::kSkip;
  *key = Trim(t.substr(0, eq));
  if (key->empty()) return Kind::kSkip;
  // Blanks before the value go; an unquoted value keeps its trailing blanks
  // (they are part of it), a quoted one loses what follows the quote.
  std::string_view v = line.substr(line.find('=') + 1);
  while (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::string_view q = Trim(v);
  if (q.size() >= 2 && q.front() == '"' && q.back() == '"') v = q.substr(1, q.size() - 2);
  *value = v;
  return Kind::kPair;
}

bool Load(const char* path, std::vector<std::string>* lines) {
  if (standin::ReadLines(path, lines)) return true;
  VLIBCErrSetEx(errno == ENOENT || errno == EACCES ? VLIBC_ERR_OPEN : VLIBC_ERR_READ, __FILE__,
                __LINE__);
  return false;
}

// Every pair of the file (of section when it is not null) into *pph.
int Collect(const char* path, const char* section, VLIBC_SZHASH** pph) {
  if (path == nullptr || pph == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  std::vector<std::string> lines;
  if (!Load(path, &lines)) return -1;
  if (*pph == nullptr && (*pph = VLIBCSzHashAlloc(512)) == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  bool in_section = section == nullptr;
  int count = 0;
  for (const auto& line : lines) {
    std::string_view k, v;
    switch (Parse(line, &k, &v)) {
      case Kind::kSection:
        if (section != nullptr) in_section = k == section;
        break;
      case Kind::kPair:
        if (!in_section) break;
        if (VLIBCSzHashSetValue(pph, std::string(k).c_str(), std::string(v).c_str()) < 0) return -1;
        ++count;
        break;
      case Kind::kSkip:
        break;
    }
  }
  return count;
}

}  // namespace

extern "C" {

int VLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size, int flags) {
  (void)flags;
  if (path == nullptr || key == nullptr || buf == nullptr || size <= 0) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  std::vector<std::string> lines;
  if (!Load(path, &lines)) return -1;
  bool found = false;
  std::string value;
  for (const auto& line : lines) {
    std::string_view k, v;
    if (Parse(line, &k, &v) == Kind::kPair && k == key) {
      found = true;
      value.assign(v);
    }
  }
  if (!found) return 0;
  snprintf(buf, static_cast<size_t>(size), "%s", value.c_str());
  return 1;
}

int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* fmt) {
  if (path == nullptr || key == nullptr || value == nullptr || *key == '\0' ||
      strpbrk(key, "=\r\n[") != nullptr || strpbrk(value, "\r\n") != nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  if (fmt == nullptr) fmt = "%s=\"%s\"\n";
  std::vector<std::string> lines;
  if (!standin::ReadLines(path, &lines)) {
    if (errno != ENOENT) {
      VLIBCErrSetEx(VLIBC_ERR_READ, __FILE__, __LINE__);
      return -1;
    }
    lines.clear();
  }
  int n = snprintf(nullptr, 0, fmt, key, value);
  if (n < 0) {
    VLIBCErrSetEx(VLIBC_ERR_FORMAT, __FILE__, __LINE__);
    return -1;
  }
  std::string entry(static_cast<size_t>(n) + 1, '\0');
  snprintf(entry.data(), entry.size(), fmt, key, value);
  entry.resize(static_cast<size_t>(n));
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();

  std::vector<std::string> out;
  bool placed = false;
  for (auto& line : lines) {
    std::string_view k, v;
    if (Parse(line, &k, &v) == Kind::kPair && k == key) {
      if (!placed) out.push_back(entry);
      placed = true;
      continue;
    }
    out.push_back(std::move(line));
  }
  if (!placed) out.push_back(entry);
  if (!standin::ReplaceLines(path, out, kNewFileMode)) {
    VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
    return -1;
  }
  return 1;
}

int VLIBCFileCheckKeyValue(const char* path, const char* key, const char* value, int flags) {
  if (value == nullptr) return 0;
  std::vector<std::string> lines;
  if (path == nullptr || key == nullptr || !Load(path, &lines)) return 0;
  bool found = false;
  std::string last;
  for (const auto& line : lines) {
    std::string_view k, v;
    if (Parse(line, &k, &v) == Kind::kPair && k == key) {
      found = true;
      last.assign(v);
    }
  }
  (void)flags;
  return found && last == value ? 1 : 0;
}

int VLIBCFileGetPair(const char* path, VLIBC_SZHASH** pph) { return Collect(path, nullptr, pph); }

int VLIBCFileGetSection(const char* path, const char* section, VLIBC_SZHASH** pph) {
  if (section == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  return Collect(path, section, pph);
}

}  // extern "C"
