// velkcgi-layout as root on trees that other accounts own parts of: it lays
// out what the library needs, and whatever links, hard links or swaps the
// others plant, it changes nothing outside the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/root.h"

namespace {

std::string Q(const std::string& s) { return "'" + s + "'"; }

struct Outcome {
  int status;
  std::string err;
};

// velkcgi-layout with args; its standard error (and output) in err.
Outcome Layout(const vt::TempRoot& tmp, const std::string& args) {
  std::string out = tmp.Path("/layout.out");
  int rc = vt::Sh(Q(VELKCGI_LAYOUT) + " " + args + " > " + Q(out) + " 2>&1");
  return {rc, vt::ReadFile(out)};
}

// Every entry below dir with its kind, mode, owner and size: what an attack
// on the layout step would change.
std::string Snapshot(const vt::TempRoot& tmp, const std::string& dir) {
  std::string out = tmp.Path("/snap.out");
  vt::Sh("find " + Q(dir) + " -printf '%p %y %m %u %g %s %n\\n' | sort > " + Q(out));
  return vt::ReadFile(out);
}

uid_t Nobody() {
  struct passwd* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

// A tree to lay out (img, root's) and a place outside it (outside, with a
// root-owned file and folder that nothing may change).
struct Fixture {
  vt::TempRoot tmp;
  std::string img = tmp.Path("/img");
  std::string outside = tmp.Path("/outside");
  Fixture() {
    vt::MkdirP(img, 0755);
    // The platform's auto-block command (this build installs no stand-in).
    vt::WriteFile(img + "/usr/velk/bin/velkautoblock", "#!/bin/sh\n", 0755);
    vt::MkdirP(outside + "/private", 0755);
    vt::WriteFile(outside + "/victim", "root's\n", 0644);
    vt::WriteFile(outside + "/velkinfo.conf.lock", "", 0644);
  }
};

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the layout step's owners need root";
  }
};

TEST_F(LayoutTest, CreatesEachPathWithItsOwnerAndMode) {
  Fixture f;
  Outcome r = Layout(f.tmp, "--check --user nobody --root " + Q(f.img));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(f.img + "/usr/velk/etc/private/session is missing (create it with: "
                               "velkcgi-layout --create --user nobody)"),
            std::string::npos)
      << r.err;
  r = Layout(f.tmp, "--create --user nobody --root " + Q(f.img));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string nobody = std::to_string(Nobody());
  struct Want {
    const char* path;
    const char* mode_owner;
  } const wants[] = {
      {"/usr/velk/etc/private", "711 0"},
      {"/usr/velk/etc/private/session", "700 N"},
      {"/usr/velk/etc/private/autoblock", "700 N"},
      {"/usr/velk/etc/user.data", "755 N"},
      {"/var/log/velk", "750 N"},
      {"/etc/velkinfo.conf", "644 0"},
      {"/etc.defaults/velkinfo.conf", "644 0"},
      {"/etc/velkinfo.conf.lock", "600 N"},
  };
  for (const Want& w : wants) {
    struct stat st;
    ASSERT_EQ(lstat((f.img + w.path).c_str(), &st), 0) << w.path;
    char have[64];
    snprintf(have, sizeof have, "%o %u", st.st_mode & 07777, st.st_uid);
    std::string want = w.mode_owner;
    if (want.back() == 'N') want = want.substr(0, want.size() - 1) + nobody;
    EXPECT_EQ(have, want) << w.path;
  }
  EXPECT_NE(vt::ReadFile(f.img + "/etc.defaults/velkinfo.conf").find("session_timeout=\"15\""),
            std::string::npos);
  // Idempotent, and a wrong mode is reported, then mended.
  std::string laid = Snapshot(f.tmp, f.img);
  r = Layout(f.tmp, "--create --user nobody --root " + Q(f.img));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Snapshot(f.tmp, f.img), laid);
  chmod((f.img + "/usr/velk/etc/private/session").c_str(), 0755);
  r = Layout(f.tmp, "--check --user nobody --root " + Q(f.img));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/usr/velk/etc/private/session has mode and owner 755 " + nobody +
                       ", wants 700 " + nobody),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Layout(f.tmp, "--create --user nobody --root " + Q(f.img)).status, 0);
  EXPECT_EQ(Snapshot(f.tmp, f.img), laid);
}

// What an account that can write part of the tree plants before the layout
// step runs: each must leave everything outside the tree as it was, and the
// step must say what it refused.
TEST_F(LayoutTest, PlantedLinksAndHardLinksChangeNothingOutside) {
  struct Case {
    const char* what;
    std::function<void(const Fixture&)> plant;
    const char* said;
  } const cases[] = {
      {"a folder on the way is a link to a folder outside",
       [](const Fixture& f) {
         vt::MkdirP(f.img + "/usr/velk", 0755);
         symlink(f.outside.c_str(), (f.img + "/usr/velk/etc").c_str());
       },
       "/usr/velk/etc is not a directory"},
      {"the settings folder is a link to a folder outside",
       [](const Fixture& f) { symlink(f.outside.c_str(), (f.img + "/etc").c_str()); },
       "/etc is not a directory"},
      {"the store is a link to a file outside",
       [](const Fixture& f) {
         vt::MkdirP(f.img + "/usr/velk/etc/private", 0711);
         symlink((f.outside + "/victim").c_str(),
                 (f.img + "/usr/velk/etc/private/session").c_str());
       },
       "/usr/velk/etc/private/session is not a directory"},
      {"the settings lock is a hard link to a file outside",
       [](const Fixture& f) {
         vt::MkdirP(f.img + "/etc", 0755);
         link((f.outside + "/velkinfo.conf.lock").c_str(),
              (f.img + "/etc/velkinfo.conf.lock").c_str());
       },
       "/etc/velkinfo.conf.lock has 2 names (hard links); refusing to change it"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.plant(f);
    std::string before = Snapshot(f.tmp, f.outside);
    Outcome r = Layout(f.tmp, "--create --user nobody --root " + Q(f.img));
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(f.img + c.said), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(Snapshot(f.tmp, f.outside), before) << c.what;
  }
}

// A root that another account owns, or may write, is refused before
// anything is done: that account could swap any part of it while the step
// runs.
TEST_F(LayoutTest, RefusesARootOthersCanChange) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
  } const cases[] = {
      {"owned by another account", Nobody(), 0755},
      {"writable by its group", 0, 0775},
      {"writable by everyone", 0, 0777},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string parent = f.tmp.Path("/parent");
    vt::MkdirP(parent + "/img", 0755);
    ASSERT_EQ(chown(parent.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
    Outcome r = Layout(f.tmp, "--create --user nobody --root " + Q(parent + "/img"));
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("refusing the root " + parent + "/img: " + parent + " is owned by uid"),
              std::string::npos)
        << c.what << ": " << r.err;
    EXPECT_FALSE(f.tmp.Exists("/parent/img/usr")) << c.what;
  }
  // A sticky folder that everyone may write (/tmp) is fine: others cannot
  // move what root has in it.
  Fixture f;
  std::string sticky = f.tmp.Path("/sticky");
  vt::MkdirP(sticky + "/img", 0755);
  vt::WriteFile(sticky + "/img/usr/velk/bin/velkautoblock", "#!/bin/sh\n", 0755);
  chmod(sticky.c_str(), 01777);
  Outcome r = Layout(f.tmp, "--create --user nobody --root " + Q(sticky + "/img"));
  EXPECT_EQ(r.status, 0) << r.err;
}

// An account that owns a folder inside the tree swaps it for a link to a
// folder outside, again and again, while the layout step runs.
TEST_F(LayoutTest, ASwapDuringTheRunChangesNothingOutside) {
  Fixture f;
  // The racer's way in: the test's own root is owner-only.
  chmod(f.tmp.dir().c_str(), 0755);
  std::string velk = f.img + "/usr/velk";
  vt::MkdirP(velk + "/etc", 0755);
  ASSERT_EQ(chown(velk.c_str(), Nobody(), Nobody()), 0);
  std::string before = Snapshot(f.tmp, f.outside);
  pid_t racer = fork();
  ASSERT_GE(racer, 0);
  if (racer == 0) {
    if (setgid(Nobody()) != 0 || setuid(Nobody()) != 0) _exit(1);
    std::string dir = velk + "/etc", held = velk + "/held", link = velk + "/link";
    symlink(f.outside.c_str(), link.c_str());
    for (;;) {
      rename(dir.c_str(), held.c_str());
      rename(link.c_str(), dir.c_str());
      rename(dir.c_str(), link.c_str());
      rename(held.c_str(), dir.c_str());
    }
  }
  for (int i = 0; i < 30; ++i) Layout(f.tmp, "--create --user nobody --root " + Q(f.img));
  kill(racer, SIGKILL);
  waitpid(racer, nullptr, 0);
  EXPECT_EQ(Snapshot(f.tmp, f.outside), before);
}

}  // namespace
