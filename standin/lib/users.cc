// Users, groups, administrators' group membership and account expiry.
//
// Files (below the stand-in's root; the machine's own in an installed
// build), read with fgetpwent/fgetgrent/fgetspent:
//
//   /etc/passwd   name:password:uid:gid:gecos:home:shell   (passwd(5))
//   /etc/group    name:password:gid:member,member,...       (group(5))
//   /etc/shadow   name:hash:last:min:max:warn:inact:expire: (shadow(5))
//
// Domain users ("CORP\alice") and directory users ("bob@example.com") are
// lines of the same files under those names. The administrators' group is
// the group named "administrators"; a user belongs to a group when named
// among its members or when it is the user's primary group. The account
// expiry is field 8 of the user's shadow line (days since 1970-01-01); an
// empty field, no shadow line or no shadow file means it never expires, as
// for shadow-utils an account expires on that day.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "standin_root.h"
#include "velksys.h"
#include "vlibc.h"

namespace {

constexpr int kErrNoSuchUser = 0x1D00;
constexpr const char* kAdminGroup = "administrators";

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A file of accounts or groups, read whole and then parsed from memory:
// fgetpwent and its kin ask for the stream's position around every line,
// which on a file stream is a system call each time.
struct TextFile {
  std::vector<char> text;  // moved with its buffer, which the stream reads
  File f;
  explicit operator bool() const { return f != nullptr; }
  FILE* get() const { return f.get(); }
};

TextFile ReadText(const std::string& path) {
  TextFile t;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return t;
  char buf[16384];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return t;
    }
    t.text.insert(t.text.end(), buf, buf + n);
  }
  close(fd);
  // A stream over no bytes cannot be made; a blank line holds no entry.
  if (t.text.empty()) t.text.push_back('\n');
  t.f.reset(fmemopen(t.text.data(), t.text.size(), "r"));
  return t;
}

TextFile OpenRead(const char* fixed) { return ReadText(standin::Path(fixed)); }

// The last passwd lookup, kept for the next one of the same name while the
// file is the same (a request asks for its user's entry several times: the
// account, then its groups). The file's identity, size and times tell a
// change; a lookup within two seconds of the file's last change is not kept,
// since a change in the same tick of the file system's clock would leave its
// times as they were.
struct PasswdLookup {
  std::string path;
  std::string name;
  struct stat st {};
  int found = 0;
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
};

pthread_mutex_t g_passwd_lock = PTHREAD_MUTEX_INITIALIZER;
PasswdLookup* g_passwd_last = nullptr;  // under g_passwd_lock

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int ScanPasswd(FILE* f, const char* name, PasswdLookup* out) {
  while (struct passwd* pw = fgetpwent(f)) {
    if (strcmp(pw->pw_name, name) != 0) continue;
    out->home = pw->pw_dir != nullptr ? pw->pw_dir : "";
    out->uid = pw->pw_uid;
    out->gid = pw->pw_gid;
    return 1;
  }
  return 0;
}

// The passwd entry of name into *out; 1 found, 0 not, -1 the file cannot
// be read.
int FindPasswd(const char* name, std::string* home, uid_t* uid, gid_t* gid) {
  const std::string path = standin::Path("/etc/passwd");
  PasswdLookup got;
  struct stat now {};
  bool known = stat(path.c_str(), &now) == 0;
  pthread_mutex_lock(&g_passwd_lock);
  if (known && g_passwd_last != nullptr && g_passwd_last->path == path &&
      g_passwd_last->name == name && SameFile(g_passwd_last->st, now)) {
    got = *g_passwd_last;
    known = false;  // nothing to read
    pthread_mutex_unlock(&g_passwd_lock);
  } else {
    pthread_mutex_unlock(&g_passwd_lock);
    TextFile f = ReadText(path);
    if (!f) return -1;
    got.found = ScanPasswd(f.get(), name, &got);
    // What was read is at least as new as the status taken before it (a
    // change in between only makes the next lookup read again); kept only
    // when the file had settled.
    const time_t settled = time(nullptr) - 2;
    if (known && now.st_mtim.tv_sec < settled && now.st_ctim.tv_sec < settled) {
      got.path = path;
      got.name = name;
      got.st = now;
      auto* keep = new (std::nothrow) PasswdLookup(got);
      pthread_mutex_lock(&g_passwd_lock);
      std::swap(keep, g_passwd_last);
      pthread_mutex_unlock(&g_passwd_lock);
      delete keep;
    }
  }
  if (got.found != 1) return got.found;
  if (home != nullptr) *home = got.home;
  if (uid != nullptr) *uid = got.uid;
  if (gid != nullptr) *gid = got.gid;
  return 1;
}

long long ExpireDayOf(const char* name) {
  TextFile f = OpenRead("/etc/shadow");
  if (!f) return -1;
  while (struct spwd* sp = fgetspent(f.get())) {
    if (strcmp(sp->sp_namp, name) == 0) return sp->sp_expire < 0 ? -1 : sp->sp_expire;
  }
  return -1;
}

bool BadName(const char* name) { return name == nullptr || *name == '\0'; }

}  // namespace

extern "C" {

int VELKUserGet(const char* name, VELK_USER** ppUser) {
  if (BadName(name) || ppUser == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
  int found = FindPasswd(name, &home, &uid, &gid);
  if (found <= 0) {
    VLIBCErrSetEx(found < 0 ? VLIBC_ERR_OPEN : kErrNoSuchUser, __FILE__, __LINE__);
    return -1;
  }
  auto* user = static_cast<VELK_USER*>(calloc(1, sizeof(VELK_USER)));
  if (user == nullptr || (user->szName = strdup(name)) == nullptr ||
      (user->szHome = strdup(home.c_str())) == nullptr) {
    VELKUserFree(user);
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  user->uid = uid;
  user->gid = gid;
  user->llExpireDay = ExpireDayOf(name);
  *ppUser = user;
  return 0;
}

void VELKUserFree(VELK_USER* pUser) {
  if (pUser == nullptr) return;
  free(pUser->szName);
  free(pUser->szHome);
  free(pUser);
}

int VELKUserIsExpired(const VELK_USER* pUser) {
  if (pUser == nullptr || pUser->llExpireDay < 0) return 0;
  long long today = static_cast<long long>(time(nullptr)) / 86400;
  return today >= pUser->llExpireDay ? 1 : 0;
}

int VELKUserGetUGID(const char* name, unsigned int* uid, unsigned int* gid) {
  if (BadName(name)) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  uid_t u = 0;
  gid_t g = 0;
  int found = FindPasswd(name, nullptr, &u, &g);
  if (found <= 0) {
    VLIBCErrSetEx(found < 0 ? VLIBC_ERR_OPEN : kErrNoSuchUser, __FILE__, __LINE__);
    return -1;
  }
  if (uid != nullptr) *uid = u;
  if (gid != nullptr) *gid = g;
  return 0;
}

int VLIBGroupIsAdminGroupMem(const char* name, int /*flag*/) {
  if (BadName(name)) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  gid_t primary = 0;
  int known = FindPasswd(name, nullptr, nullptr, &primary);
  TextFile f = OpenRead("/etc/group");
  if (!f || known < 0) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  bool member = false;
  while (struct group* gr = fgetgrent(f.get())) {
    if (strcmp(gr->gr_name, kAdminGroup) != 0) continue;
    if (known == 1 && gr->gr_gid == primary) member = true;
    for (char** m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) {
      if (strcmp(*m, name) == 0) member = true;
    }
  }
  if (member) return 1;
  if (known == 0) {
    VLIBCErrSetEx(kErrNoSuchUser, __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

VLIBC_SZLIST* VLIBGroupInfoListGet(const char* name, int /*flag*/) {
  if (BadName(name)) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return nullptr;
  }
  gid_t primary = 0;
  int known = FindPasswd(name, nullptr, nullptr, &primary);
  if (known <= 0) {
    VLIBCErrSetEx(known < 0 ? VLIBC_ERR_OPEN : kErrNoSuchUser, __FILE__, __LINE__);
    return nullptr;
  }
  TextFile f = OpenRead("/etc/group");
  if (!f) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return nullptr;
  }
  VLIBC_SZLIST* list = VLIBCSzListAlloc(8);
  if (list == nullptr) return nullptr;
  while (struct group* gr = fgetgrent(f.get())) {
    bool member = gr->gr_gid == primary;
    for (char** m = gr->gr_mem; !member && m != nullptr && *m != nullptr; ++m) {
      member = strcmp(*m, name) == 0;
    }
    if (member && VLIBCSzListFind(list, gr->gr_name) < 0 &&
        VLIBCSzListPush(&list, gr->gr_name) < 0) {
      VLIBCSzListFree(list);
      VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
      return nullptr;
    }
  }
  return list;
}

}  // extern "C"
