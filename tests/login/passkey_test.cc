// Passkeys: registration, sign-in with and without a password, the
// session it makes, management, and the attacks a page, another user or a
// cloned authenticator can try. Each ceremony step runs in its own CGI
// child, as in a real site; the authenticator is the test's own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "login_fixture.h"
#include "passkey_authenticator.h"

namespace {

using pktest::Authenticator;
using pktest::Bytes;
using pktest::Twist;

constexpr const char* kOrigin = "http://localhost:8080";
constexpr const char* kConf = "/usr/velk/etc/login.conf";
constexpr const char* kChallenges = "/usr/velk/etc/private/webauthn";

std::string Line(const std::string& out, const std::string& prefix) {
  size_t at = out.find(prefix);
  if (at == std::string::npos) return std::string();
  size_t end = out.find('\n', at);
  return out.substr(at + prefix.size(), end - at - prefix.size());
}

std::string Member(const std::string& json, const char* a, const char* b = nullptr) {
  json_object* o = json_tokener_parse(json.c_str());
  json_object* v = nullptr;
  std::string out;
  if (o != nullptr && json_object_object_get_ex(o, a, &v)) {
    if (b != nullptr && !json_object_object_get_ex(v, b, &v)) v = nullptr;
    if (v != nullptr) out = json_object_get_string(v);
  }
  json_object_put(o);
  return out;
}

Bytes Decode(const std::string& s) {
  Bytes b;
  EXPECT_TRUE(velk::passkey::B64UrlDecode(s, &b)) << s;
  return b;
}

class Passkey : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings("yes", "yes");
    w_.root().Write(std::string(loginfx::kAllow), "");
  }

  void Settings(const char* passwordless, const char* secondFactor) {
    w_.root().Write(kConf, std::string("passkey_rp_id=\"localhost\"\n") + "passkey_origins=\"" +
                               kOrigin + " http://localhost:9090\"\n" + "passkey_passwordless=\"" +
                               passwordless + "\"\n" + "passkey_second_factor=\"" + secondFactor +
                               "\"\n");
  }

  // Registration begin for user in session sid: the challenge, the user
  // handle into a's handle.
  Bytes RegisterBegin(const std::string& sid, const std::string& user, Authenticator* a) {
    vt::ChildResult c = loginfx::RunLogin(loginfx::Request(), [&](CgiContext* ctx) {
      char* opts = nullptr;
      int r = VelkCgiPasskeyRegisterBegin(ctx, sid.c_str(), user.c_str(), &opts);
      if (opts != nullptr) printf("OPTIONS=%s\n", opts);
      free(opts);
      return r;
    });
    EXPECT_EQ(c.ret, 1) << c.LogText();
    std::string opts = Line(c.out, "OPTIONS=");
    EXPECT_EQ(Member(opts, "rp", "id"), "localhost");
    if (a != nullptr) a->handle = Member(opts, "user", "id");
    return Decode(Member(opts, "challenge"));
  }

  int RegisterFinish(const std::string& sid, const std::string& user, const std::string& resp) {
    vt::ChildResult c = loginfx::RunLogin(loginfx::Request(), [&](CgiContext* ctx) {
      return VelkCgiPasskeyRegisterFinish(ctx, sid.c_str(), user.c_str(), resp.c_str(), "key");
    });
    last_ = c;
    return c.ret;
  }

  void Register(const std::string& user, Authenticator* a, const Twist& t = {}) {
    Bytes ch = RegisterBegin("sess-" + user, user, a);
    ASSERT_EQ(RegisterFinish("sess-" + user, user, pktest::Attest(*a, ch, t)), 1)
        << last_.LogText();
  }

  // Sign-in begin: the challenge and the cookie it is bound to.
  Bytes SignInBegin(const char* user, std::string* cookie) {
    vt::ChildResult c = loginfx::RunLogin(loginfx::Request(), [&](CgiContext* ctx) {
      char* opts = nullptr;
      int r = VelkCgiPasskeySignInBegin(ctx, user, &opts);
      if (opts != nullptr) printf("OPTIONS=%s\n", opts);
      free(opts);
      return r;
    });
    EXPECT_EQ(c.ret, 1) << c.LogText();
    std::string set = Line(c.out, "Set-Cookie: passkey_signin=");
    *cookie = set.substr(0, set.find(';'));
    EXPECT_FALSE(cookie->empty()) << c.out;
    return Decode(Member(Line(c.out, "OPTIONS="), "challenge"));
  }

  // first: what the program does with the context before the sign-in.
  vt::ChildResult SignIn(const std::string& cookie, const char* user, const char* password,
                         const std::string& resp, const char* addr = loginfx::kClient,
                         const std::function<void(CgiContext*)>& first = nullptr) {
    loginfx::Env env = loginfx::Request(addr);
    env.push_back({"HTTP_COOKIE", "passkey_signin=" + cookie});
    // The browser posts its response to an address naming the operation.
    env.push_back({"REQUEST_METHOD", "POST"});
    env.push_back({"CONTENT_LENGTH", "0"});
    env.push_back({"QUERY_STRING", "op=signin"});
    return loginfx::RunLogin(env, [&](CgiContext* ctx) {
      if (first) first(ctx);
      LoginInfo info = loginfx::Info(user, password, 3);
      char sid[128] = "";
      return VelkCgiPasskeySignIn(ctx, sid, sizeof sid, &info, resp.c_str());
    });
  }

  // The passkeys of user as caller lists them, run in a child.
  static vt::ChildResult List(const char* caller, const char* user) {
    return loginfx::Run({}, [=] {
      char* json = nullptr;
      int r = VelkCgiPasskeyList(caller, user, &json);
      if (json != nullptr) printf("%s\n", json);
      free(json);
      return r;
    });
  }

  loginfx::World w_;
  vt::ChildResult last_;
};

// The whole round: ES256 and Ed25519 credentials registered, a sign-in
// without a password makes the session a login makes (record, cookie,
// USERNAME), the counter is kept, and the stored file is the owner's only.
TEST_F(Passkey, RegistersAndSignsInWithoutPassword) {
  for (int alg : {velk::passkey::kEs256, velk::passkey::kEdDsa}) {
    Authenticator a(alg, static_cast<unsigned char>(alg & 0x7f));
    Twist packed;
    packed.fmt = "packed";
    Register("alice", &a, alg == velk::passkey::kEs256 ? Twist{} : packed);
    std::string cookie;
    Bytes ch = SignInBegin(nullptr, &cookie);
    size_t before = w_.StoreLines().size();
    vt::ChildResult c = SignIn(cookie, nullptr, nullptr, pktest::Assert(a, ch));
    EXPECT_EQ(c.ret, VELKCGI_LOGIN_OK) << alg << c.LogText();
    EXPECT_NE(loginfx::Header(c.out, "Set-Cookie").find("id="), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("USERNAME=alice"), std::string::npos);
    ASSERT_EQ(w_.StoreLines().size(), before + 1);
    const std::string rec = w_.StoreLines().back();
    EXPECT_EQ(loginfx::Key(rec, "name"), "alice");
    EXPECT_EQ(loginfx::Key(rec, "host"), loginfx::kClient);
    EXPECT_EQ(loginfx::Key(rec, "userType"), "1");
  }
  struct stat st {};
  ASSERT_EQ(stat(w_.root().Path("/usr/velk/etc/private/passkey/alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  vt::ChildResult l = List("alice", "alice");
  EXPECT_EQ(l.ret, 1);
  EXPECT_NE(l.out.find("\"counter\":1"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find("public_key"), std::string::npos) << "the list shows no key material";
}

// A program that looked up a request value first (which keeps the query's
// value beside the cookies) still has its sign-in cookie found.
TEST_F(Passkey, SignInAfterTheProgramReadTheQuery) {
  Authenticator a(velk::passkey::kEs256, 7);
  Register("alice", &a, Twist{});
  std::string cookie;
  Bytes ch = SignInBegin(nullptr, &cookie);
  vt::ChildResult c = SignIn(cookie, nullptr, nullptr, pktest::Assert(a, ch), loginfx::kClient,
                             [](CgiContext* ctx) { VelkCgiGetRequestParam(ctx, "op", nullptr); });
  EXPECT_EQ(c.ret, VELKCGI_LOGIN_OK) << c.LogText();
}

// Anyone may ask for a sign-in challenge, so how many are open at once is
// bounded: a flood of asks cannot fill the private folder's disk.
TEST_F(Passkey, OpenChallengesAreBounded) {
  std::string cookie;
  SignInBegin(nullptr, &cookie);  // makes the folder
  const std::string dir = w_.root().Path("/usr/velk/etc/private/webauthn");
  for (int i = 0; i < 4096; ++i) vt::WriteFile(dir + "/asked" + std::to_string(i), "{}");
  vt::ChildResult c = loginfx::RunLogin(loginfx::Request(), [&](CgiContext* ctx) {
    char* opts = nullptr;
    int r = VelkCgiPasskeySignInBegin(ctx, nullptr, &opts);
    free(opts);
    return r;
  });
  EXPECT_NE(c.ret, VELKCGI_PASSKEY_OK) << c.LogText();
  EXPECT_TRUE(c.Logged("too many passkey challenges open")) << c.LogText();
  for (int i = 0; i < 100; ++i) unlink((dir + "/asked" + std::to_string(i)).c_str());
  SignInBegin(nullptr, &cookie);  // below the bound again: made
}

// The attacks on a sign-in: each is refused, counted as a failed login and
// makes no session.
TEST_F(Passkey, SignInAttacks) {
  Authenticator a;
  Register("alice", &a);
  Authenticator other(velk::passkey::kEs256, 9);
  Authenticator bobs(velk::passkey::kEs256, 7);
  Register("admin", &bobs);
  struct Case {
    const char* name;
    std::function<std::string(const Bytes&, Authenticator&)> response;
  } cases[] = {
      {"another origin",
       [](const Bytes& ch, Authenticator& x) {
         Twist t;
         t.origin = "http://evil.example:8080";
         return pktest::Assert(x, ch, t);
       }},
      {"another relying party's hash",
       [](const Bytes& ch, Authenticator& x) {
         Twist t;
         t.rpId = "evil.example";
         return pktest::Assert(x, ch, t);
       }},
      {"signature by another key",
       [&](const Bytes& ch, Authenticator& x) {
         Twist t;
         t.signer = &other;
         return pktest::Assert(x, ch, t);
       }},
      {"no user-present flag",
       [](const Bytes& ch, Authenticator& x) {
         Twist t;
         t.flags = 0x04;
         return pktest::Assert(x, ch, t);
       }},
      {"no user verification without a password",
       [](const Bytes& ch, Authenticator& x) {
         Twist t;
         t.flags = 0x01;
         return pktest::Assert(x, ch, t);
       }},
      {"another user's credential under alice's handle",
       [&](const Bytes& ch, Authenticator&) {
         Twist t;
         t.handle = a.handle;
         return pktest::Assert(bobs, ch, t);
       }},
      {"malformed authenticator data",
       [](const Bytes& ch, Authenticator& x) {
         Twist t;
         t.rawAuthData = Bytes(20, 0);
         return pktest::Assert(x, ch, t);
       }},
      {"not JSON", [](const Bytes&, Authenticator&) { return std::string("{\"rawId\":"); }},
  };
  int n = 0;
  for (const Case& k : cases) {
    // each from an address of its own, so that none is blocked by the others
    std::string addr = "10.0.1." + std::to_string(++n);
    std::string cookie;
    Bytes ch = SignInBegin(nullptr, &cookie);
    size_t lines = w_.StoreLines().size();
    vt::ChildResult c = SignIn(cookie, nullptr, nullptr, k.response(ch, a), addr.c_str());
    EXPECT_EQ(c.ret, VELKCGI_LOGIN_BAD_PASSWORD) << k.name << c.LogText();
    EXPECT_EQ(w_.StoreLines().size(), lines) << k.name;
    EXPECT_EQ(w_.Attempts(addr), 1) << k.name;
    EXPECT_EQ(c.out.find("USERNAME=alice"), std::string::npos) << k.name;
  }
  // After all of them the real authenticator still signs in.
  std::string cookie;
  Bytes ch = SignInBegin(nullptr, &cookie);
  EXPECT_EQ(SignIn(cookie, nullptr, nullptr, pktest::Assert(a, ch)).ret, VELKCGI_LOGIN_OK);
}

// A challenge is good once, for its lifetime, in the browser it was made
// for, and for the user it was made for.
TEST_F(Passkey, ChallengeBinding) {
  Authenticator a;
  Register("alice", &a);
  std::string cookie;
  Bytes ch = SignInBegin(nullptr, &cookie);
  ASSERT_EQ(SignIn(cookie, nullptr, nullptr, pktest::Assert(a, ch)).ret, VELKCGI_LOGIN_OK);
  vt::ChildResult replay = SignIn(cookie, nullptr, nullptr, pktest::Assert(a, ch));
  EXPECT_EQ(replay.ret, VELKCGI_LOGIN_BAD_PASSWORD) << "replayed challenge";
  EXPECT_TRUE(replay.Logged("already used")) << replay.LogText();

  // Another browser's challenge (its cookie is not this one's).
  std::string theirs, mine;
  Bytes theirChallenge = SignInBegin(nullptr, &theirs);
  SignInBegin(nullptr, &mine);
  vt::ChildResult cross = SignIn(mine, nullptr, nullptr, pktest::Assert(a, theirChallenge));
  EXPECT_EQ(cross.ret, VELKCGI_LOGIN_BAD_PASSWORD);
  EXPECT_TRUE(cross.Logged("another session")) << cross.LogText();

  // An expired one: its record is moved past its end.
  ch = SignInBegin(nullptr, &cookie);
  DIR* d = opendir(w_.root().Path(kChallenges).c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string p = std::string(kChallenges) + "/" + e->d_name;
    std::string text = w_.root().Read(p);
    size_t at = text.find("\"expires\":");
    ASSERT_NE(at, std::string::npos) << text;
    w_.root().Write(p, text.substr(0, at) + "\"expires\":1000}", 0600);
  }
  closedir(d);
  vt::ChildResult late = SignIn(cookie, nullptr, nullptr, pktest::Assert(a, ch));
  EXPECT_EQ(late.ret, VELKCGI_LOGIN_BAD_PASSWORD);
  EXPECT_TRUE(late.Logged("expired")) << late.LogText();

  // A challenge for a named user does not sign in another one.
  Authenticator admins(velk::passkey::kEs256, 5);
  Register("admin", &admins);
  for (const char* as : {static_cast<const char*>(nullptr), "admin"}) {
    ch = SignInBegin("alice", &cookie);
    vt::ChildResult wrong = SignIn(cookie, as, nullptr, pktest::Assert(admins, ch));
    EXPECT_EQ(wrong.ret, VELKCGI_LOGIN_BAD_PASSWORD) << (as ? as : "(any)") << wrong.LogText();
  }

  // A registration challenge of one session cannot finish in another.
  Authenticator n(velk::passkey::kEs256, 3);
  Bytes reg = RegisterBegin("sess-a", "alice", &n);
  EXPECT_EQ(RegisterFinish("sess-b", "alice", pktest::Attest(n, reg)), VELKCGI_PASSKEY_REFUSED);
  EXPECT_TRUE(last_.Logged("another session")) << last_.LogText();
  // nor, being single use, in its own afterwards
  EXPECT_EQ(RegisterFinish("sess-a", "alice", pktest::Attest(n, reg)), VELKCGI_PASSKEY_REFUSED);
}

// A counter that does not go up is a cloned authenticator: refused and
// logged; a counter that stays 0 (authenticators without one) is fine.
TEST_F(Passkey, CounterThatGoesBackIsAClone) {
  Authenticator a;
  Register("alice", &a);
  std::string cookie;
  a.counter = 10;
  Bytes ch = SignInBegin(nullptr, &cookie);
  ASSERT_EQ(SignIn(cookie, nullptr, nullptr, pktest::Assert(a, ch)).ret, VELKCGI_LOGIN_OK);
  for (uint32_t back : {11u, 5u}) {  // Assert adds one: 11 repeats, 5 goes back
    a.counter = back - 1;
    ch = SignInBegin(nullptr, &cookie);
    vt::ChildResult c = SignIn(cookie, nullptr, nullptr, pktest::Assert(a, ch));
    EXPECT_EQ(c.ret, VELKCGI_LOGIN_BAD_PASSWORD) << back;
    EXPECT_TRUE(c.Logged("possibly a cloned authenticator")) << c.LogText();
  }
  Authenticator zero(velk::passkey::kEs256, 4);
  Register("admin", &zero);
  for (int i = 0; i < 2; ++i) {
    zero.counter = static_cast<uint32_t>(-1);  // Assert wraps it to 0
    ch = SignInBegin(nullptr, &cookie);
    EXPECT_EQ(SignIn(cookie, nullptr, nullptr, pktest::Assert(zero, ch)).ret, VELKCGI_LOGIN_OK);
  }
}

// What a sign-in writes: never the credential file. Its time, and a
// counter that went up, are noted beside it (owner-only files, gone with
// the credential) and show in the list; a counter that cannot be noted
// goes into the file, which stays owner-only.
TEST_F(Passkey, WhatASignInWrites) {
  const std::string dir = "/usr/velk/etc/private/passkey/";
  const std::string file = dir + "alice";
  Authenticator zero(velk::passkey::kEs256, 4);
  Register("alice", &zero);
  std::string stored = w_.root().Read(file);
  auto signIn = [&](Authenticator& a) {
    std::string cookie;
    Bytes ch = SignInBegin(nullptr, &cookie);
    vt::ChildResult c = SignIn(cookie, nullptr, nullptr, pktest::Assert(a, ch));
    EXPECT_EQ(c.ret, VELKCGI_LOGIN_OK) << c.LogText();
  };
  auto list = [&] {
    vt::ChildResult l = List("alice", "alice");
    EXPECT_EQ(l.ret, 1) << l.LogText();
    return l.out;
  };
  auto notes = [&](const char* kind) {  // the files noted beside alice's
    std::vector<std::string> names;
    const std::string prefix = std::string(".") + kind + ".alice.";
    DIR* d = opendir(w_.root().Path(dir).c_str());
    while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(dir + e->d_name);
    }
    if (d != nullptr) closedir(d);
    return names;
  };
  const long long before = static_cast<long long>(time(nullptr));
  zero.counter = static_cast<uint32_t>(-1);  // Assert wraps it to 0
  signIn(zero);
  EXPECT_EQ(w_.root().Read(file), stored) << "the file is not written";
  const std::string out = list();
  const std::string key = "\"last_used\":";
  ASSERT_NE(out.find(key), std::string::npos) << out;
  EXPECT_GE(atoll(out.c_str() + out.find(key) + key.size()), before) << out;
  ASSERT_EQ(notes("used").size(), 1u);
  EXPECT_TRUE(notes("count").empty()) << "a counter of 0 is not noted";

  Authenticator counting(velk::passkey::kEs256, 6);
  Register("alice", &counting);
  stored = w_.root().Read(file);
  counting.counter = 41;
  signIn(counting);
  EXPECT_EQ(w_.root().Read(file), stored) << "the file is not written";
  EXPECT_NE(list().find("\"counter\":42"), std::string::npos);
  ASSERT_EQ(notes("count").size(), 1u);
  for (const std::string& n : {notes("used")[0], notes("count")[0]}) {
    struct stat st {};
    ASSERT_EQ(stat(w_.root().Path(n).c_str(), &st), 0) << n;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
  }
  // A counter that cannot be noted (no file can be made where its note
  // goes) is written into the credential file instead.
  const std::string count = notes("count")[0];
  ASSERT_EQ(unlink(w_.root().Path(count).c_str()), 0);
  ASSERT_EQ(mkdir(w_.root().Path(count).c_str(), 0700), 0);
  signIn(counting);
  EXPECT_NE(w_.root().Read(file).find("\"counter\":43"), std::string::npos) << w_.root().Read(file);
  struct stat st {};
  ASSERT_EQ(stat(w_.root().Path(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(rmdir(w_.root().Path(count).c_str()), 0);

  const std::string id = velk::passkey::B64UrlEncode(zero.id);
  EXPECT_EQ(
      loginfx::Run({}, [&] { return VelkCgiPasskeyRemove("alice", "alice", id.c_str()); }).ret, 1);
  EXPECT_EQ(notes("used").size(), 1u) << "the removed passkey's note is gone, the other's stays";
}

// The challenge is used once even by processes that post the same answer
// at the same moment: exactly one of them signs in.
TEST_F(Passkey, SameAnswerFromRacingProcessesSignsInOnce) {
  Authenticator a;
  Register("alice", &a);
  std::string cookie;
  Bytes ch = SignInBegin(nullptr, &cookie);
  const std::string resp = pktest::Assert(a, ch);
  const size_t lines = w_.StoreLines().size();
  constexpr int kProcs = 4;
  std::vector<int> codes = loginfx::AtOnce(
      kProcs,
      [&](int i) {
        std::string addr = "10.0.2." + std::to_string(i + 1);
        for (const auto& [k, v] : loginfx::Request(addr.c_str())) setenv(k.c_str(), v.c_str(), 1);
        setenv("HTTP_COOKIE", ("passkey_signin=" + cookie).c_str(), 1);
        setenv("REQUEST_METHOD", "POST", 1);
        setenv("CONTENT_LENGTH", "0", 1);
      },
      [&](int, CgiContext* ctx) {
        LoginInfo info = loginfx::Info(nullptr, nullptr, 3);
        char sid[128];
        int ret = VelkCgiPasskeySignIn(ctx, sid, sizeof sid, &info, resp.c_str());
        return ret == VELKCGI_LOGIN_OK ? 0 : ret == VELKCGI_LOGIN_BAD_PASSWORD ? 1 : 6;
      });
  ASSERT_EQ(codes.size(), static_cast<size_t>(kProcs));
  int won = 0, refused = 0;
  for (int code : codes) {
    if (code == 0) ++won;
    if (code == 1) ++refused;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, kProcs - 1);
  EXPECT_EQ(w_.StoreLines().size(), lines + 1);
}

// Changes of one user's passkeys from many processes at once lose none of
// each other. An administrator removes passkeys (stolen ones) while a
// session of the user renames another in a loop, new ones are registered
// and sign-ins write their counter into the credential file (its note
// cannot be made). Each change is made from the set as the one before left
// it: afterwards the removed passkeys are gone, the registered ones there
// and the counter is the last sign-in's, whatever the order they ran in.
TEST_F(Passkey, ConcurrentChangesLoseNone) {
  const std::string dir = "/usr/velk/etc/private/passkey/";
  Authenticator kept(velk::passkey::kEs256, 10);
  Register("alice", &kept);
  std::vector<std::unique_ptr<Authenticator>> stolen, added;
  for (unsigned char i = 0; i < 4; ++i) {
    stolen.push_back(std::make_unique<Authenticator>(velk::passkey::kEs256, 20 + i));
    Register("alice", stolen.back().get());
  }
  std::vector<std::string> attested;  // registrations begun, finished below
  for (unsigned char i = 0; i < 3; ++i) {
    added.push_back(std::make_unique<Authenticator>(velk::passkey::kEdDsa, 30 + i));
    Bytes ch = RegisterBegin("sess-alice", "alice", added.back().get());
    attested.push_back(pktest::Attest(*added.back(), ch));
  }
  // One sign-in notes the counter; a folder where its note goes makes
  // every later sign-in write it into the credential file instead.
  std::string cookie;
  Bytes ch = SignInBegin(nullptr, &cookie);
  ASSERT_EQ(SignIn(cookie, nullptr, nullptr, pktest::Assert(kept, ch)).ret, VELKCGI_LOGIN_OK);
  std::string count;
  DIR* d = opendir(w_.root().Path(dir).c_str());
  while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
    if (std::string(e->d_name).rfind(".count.alice.", 0) == 0) count = dir + e->d_name;
  }
  if (d != nullptr) closedir(d);
  ASSERT_FALSE(count.empty());
  ASSERT_EQ(unlink(w_.root().Path(count).c_str()), 0);
  ASSERT_EQ(mkdir(w_.root().Path(count).c_str(), 0700), 0);
  std::vector<std::pair<std::string, std::string>> signIns;  // cookie, response
  for (int i = 0; i < 4; ++i) {
    ch = SignInBegin(nullptr, &cookie);
    signIns.push_back({cookie, pktest::Assert(kept, ch)});
  }

  const std::string keptId = velk::passkey::B64UrlEncode(kept.id);
  int gate[2], stop[2];
  ASSERT_EQ(pipe(gate), 0);
  ASSERT_EQ(pipe(stop), 0);
  // Each role runs in its own process once the gate opens; its exit code
  // is 0 when every change it made was taken.
  auto start = [&](const std::function<bool()>& role) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      close(stop[1]);
      char c;
      if (read(gate[0], &c, 1) != 0) _exit(3);
      _exit(role() ? 0 : 1);
    }
    return pid;
  };
  std::vector<pid_t> renamers, others;
  for (int r = 0; r < 3; ++r) {
    renamers.push_back(start([&, r] {
      // until the other roles are done, and at least once
      for (int k = 0;; ++k) {
        const std::string name = "laptop " + std::to_string(r) + "." + std::to_string(k);
        if (VelkCgiPasskeyRename("alice", "alice", keptId.c_str(), name.c_str()) != 1) return false;
        struct pollfd p = {stop[0], POLLIN, 0};
        if (poll(&p, 1, 0) != 0) return true;
      }
    }));
  }
  others.push_back(start([&] {
    for (const auto& a : stolen) {
      const std::string id = velk::passkey::B64UrlEncode(a->id);
      if (VelkCgiPasskeyRemove("admin", "alice", id.c_str()) != 1) return false;
    }
    return true;
  }));
  others.push_back(start([&] {
    for (const std::string& resp : attested) {
      if (RegisterFinish("sess-alice", "alice", resp) != 1) return false;
    }
    return true;
  }));
  others.push_back(start([&] {
    for (const auto& [c, resp] : signIns) {
      if (SignIn(c, nullptr, nullptr, resp).ret != VELKCGI_LOGIN_OK) return false;
    }
    return true;
  }));
  close(gate[0]);
  close(stop[0]);
  close(gate[1]);  // all start now
  auto finished = [](pid_t pid) {
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  for (pid_t pid : others) EXPECT_TRUE(finished(pid)) << "a removal, registration or sign-in";
  close(stop[1]);  // the renamers stop
  for (pid_t pid : renamers) EXPECT_TRUE(finished(pid)) << "a rename";

  vt::ChildResult l = List("admin", "alice");
  ASSERT_EQ(l.ret, 1) << l.LogText();
  json_object* arr = json_tokener_parse(l.out.c_str());
  ASSERT_NE(arr, nullptr) << l.out;
  std::vector<std::string> ids;
  long long counter = -1;
  for (size_t i = 0; i < json_object_array_length(arr); ++i) {
    const std::string o = json_object_to_json_string(json_object_array_get_idx(arr, i));
    ids.push_back(Member(o, "id"));
    if (ids.back() == keptId) counter = atoll(Member(o, "counter").c_str());
  }
  json_object_put(arr);
  auto has = [&](const Authenticator& a) {
    return std::find(ids.begin(), ids.end(), velk::passkey::B64UrlEncode(a.id)) != ids.end();
  };
  EXPECT_TRUE(has(kept)) << l.out;
  EXPECT_EQ(counter, kept.counter) << "the last sign-in's counter is kept: " << l.out;
  for (const auto& a : stolen) EXPECT_FALSE(has(*a)) << "a removed passkey came back: " << l.out;
  for (const auto& a : added) EXPECT_TRUE(has(*a)) << "a registered passkey was lost: " << l.out;
  ASSERT_EQ(rmdir(w_.root().Path(count).c_str()), 0);
}

// The lock that changes take is the owner's alone, in the owner-only
// folder: nobody else can open it to hold it. One planted as a link is not
// followed (the change fails, the link's target is not made).
TEST_F(Passkey, ChangesLockIsTheOwnersOnly) {
  const std::string dir = "/usr/velk/etc/private/passkey";
  const std::string lock = dir + "/.lock.alice";
  Authenticator a;
  Register("alice", &a);
  const std::string id = velk::passkey::B64UrlEncode(a.id);
  auto rename = [&] {
    return loginfx::Run(
               {}, [&] { return VelkCgiPasskeyRename("alice", "alice", id.c_str(), "laptop"); })
        .ret;
  };
  ASSERT_EQ(rename(), VELKCGI_PASSKEY_OK);
  struct stat st {};
  ASSERT_EQ(lstat(w_.root().Path(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(w_.root().Path(lock).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string target = w_.root().Path("/tmp-lock-target");
  ASSERT_EQ(unlink(w_.root().Path(lock).c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), w_.root().Path(lock).c_str()), 0);
  EXPECT_EQ(rename(), VELKCGI_PASSKEY_ERROR);
  EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link was followed";
}

// What registration refuses: another origin, another relying party, no
// user presence, an unsupported algorithm, a bad self-attestation, CBOR
// that is not an attestation object. Nothing is stored.
TEST_F(Passkey, RegistrationAttacks) {
  Authenticator other(velk::passkey::kEs256, 8);
  struct Case {
    const char* name;
    std::function<void(Twist*, Authenticator*)> twist;
  } cases[] = {
      {"another origin", [](Twist* t, Authenticator*) { t->origin = "http://localhost.evil"; }},
      {"another relying party's hash", [](Twist* t, Authenticator*) { t->rpId = "example.org"; }},
      {"no user-present flag", [](Twist* t, Authenticator*) { t->flags = 0; }},
      {"unsupported algorithm (ES384 claimed)", [](Twist*, Authenticator* a) { a->coseAlg = -35; }},
      {"self-attestation by another key",
       [&](Twist* t, Authenticator*) {
         t->fmt = "packed";
         t->signer = &other;
       }},
      {"self-attestation naming another algorithm",
       [](Twist* t, Authenticator*) {
         t->fmt = "packed";
         t->stmtAlg = velk::passkey::kRs256;
       }},
      {"unknown format", [](Twist* t, Authenticator*) { t->fmt = "fido-u2f"; }},
      {"malformed CBOR",
       [](Twist* t, Authenticator*) {
         t->rawAttestation = {0xa3, 0x63, 'f', 'm'};
       }},
      {"CBOR of another shape", [](Twist* t, Authenticator*) { t->rawAttestation = {0x80}; }},
  };
  for (const Case& k : cases) {
    Authenticator a;
    Twist t;
    k.twist(&t, &a);
    Bytes ch = RegisterBegin("sess-1", "alice", &a);
    EXPECT_EQ(RegisterFinish("sess-1", "alice", pktest::Attest(a, ch, t)), VELKCGI_PASSKEY_REFUSED)
        << k.name << last_.LogText();
  }
  EXPECT_EQ(w_.root().Read("/usr/velk/etc/private/passkey/alice"), "");
}

// Two registrations begun before the user's first passkey offer two new
// user handles. The one finished second is refused instead of being stored
// under the first one's handle, which its authenticator does not hold (its
// sign-in without a user name would find nobody); begun again, it works.
TEST_F(Passkey, RegistrationBegunBeforeTheFirstPasskeyIsBegunAgain) {
  Authenticator first(velk::passkey::kEs256, 1), second(velk::passkey::kEs256, 2);
  Bytes ch1 = RegisterBegin("sess-a", "alice", &first);
  Bytes ch2 = RegisterBegin("sess-b", "alice", &second);
  ASSERT_NE(first.handle, second.handle);
  ASSERT_EQ(RegisterFinish("sess-a", "alice", pktest::Attest(first, ch1)), 1) << last_.LogText();
  EXPECT_EQ(RegisterFinish("sess-b", "alice", pktest::Attest(second, ch2)), VELKCGI_PASSKEY_REFUSED)
      << last_.LogText();
  Register("alice", &second);
  for (Authenticator* a : {&first, &second}) {
    std::string cookie;
    Bytes ch = SignInBegin(nullptr, &cookie);
    vt::ChildResult c = SignIn(cookie, nullptr, nullptr, pktest::Assert(*a, ch));
    EXPECT_EQ(c.ret, VELKCGI_LOGIN_OK) << c.LogText();
    EXPECT_NE(c.out.find("USERNAME=alice"), std::string::npos) << c.out;
  }
}

// The second factor: an account with a one-time code signs in with password
// and passkey only when the settings let a passkey take the code's place;
// a wrong password stays a failed login.
TEST_F(Passkey, SecondFactorOfTheCodeAccount) {
  w_.root().Write(std::string(loginfx::kOtpDir) + "alice", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n",
                  0600);
  Authenticator a;
  Register("alice", &a);
  std::string cookie;
  struct Row {
    const char* passwordless;
    const char* secondFactor;
    const char* password;
    int want;
  } rows[] = {
      {"no", "yes", "pw-alice", VELKCGI_LOGIN_OK},
      {"no", "no", "pw-alice", VELKCGI_LOGIN_NEED_OTP},
      {"no", "yes", "wrong", VELKCGI_LOGIN_BAD_PASSWORD},
      {"no", "yes", nullptr, VELKCGI_LOGIN_REFUSED},  // no password, not allowed
      {"yes", "no", nullptr, VELKCGI_LOGIN_NEED_OTP},
      {"yes", "yes", nullptr, VELKCGI_LOGIN_OK},
  };
  for (const Row& r : rows) {
    Settings(r.passwordless, r.secondFactor);
    Bytes ch = SignInBegin("alice", &cookie);
    vt::ChildResult c = SignIn(cookie, "alice", r.password, pktest::Assert(a, ch));
    EXPECT_EQ(c.ret, r.want) << r.passwordless << r.secondFactor
                             << (r.password ? r.password : "(none)") << c.LogText();
  }
}

// Management: one's own passkeys, or anybody's as administrator; nobody
// else's.
TEST_F(Passkey, ManagementOwnOrAdministrator) {
  Authenticator a;
  Register("alice", &a);
  std::string id = velk::passkey::B64UrlEncode(a.id);
  vt::ChildResult c = loginfx::Run({}, [&] {
    char* json = nullptr;
    int r1 = VelkCgiPasskeyList("CORP\\dave", "alice", &json);
    int r2 = VelkCgiPasskeyRemove("CORP\\dave", "alice", id.c_str());
    int r3 = VelkCgiPasskeyRename("alice", "alice", id.c_str(), "laptop");
    int r4 = VelkCgiPasskeyList("admin", "alice", &json);
    printf("%d %d %d %d %s\n", r1, r2, r3, r4, json != nullptr ? json : "");
    free(json);
    int r5 = VelkCgiPasskeyRemove("admin", "alice", "AAAA");
    int r6 = VelkCgiPasskeyRemove("admin", "alice", id.c_str());
    printf("%d %d\n", r5, r6);
    return 0;
  });
  EXPECT_NE(c.out.find("-2 -2 1 1 [{\"id\":\"" + id), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("\"name\":\"laptop\""), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("-3 1"), std::string::npos) << c.out;
  std::string cookie;
  Bytes ch = SignInBegin(nullptr, &cookie);
  EXPECT_EQ(SignIn(cookie, nullptr, nullptr, pktest::Assert(a, ch)).ret, VELKCGI_LOGIN_BAD_PASSWORD)
      << "a removed passkey signs nobody in";
}

}  // namespace
