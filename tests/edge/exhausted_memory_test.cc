// Every exported function under exhausted memory: in a fresh child per
// step, the first n allocations succeed and every later one fails, for
// n = 0, 1, 2, ... until the function runs to its end without meeting a
// failed allocation. At every step the function must return (its failure
// value, or what it could still do): no exception may leave the library
// ("terminate called after throwing std::bad_alloc") and no NULL from
// malloc may be used.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "auth/auth_fixture.h"
#include "support/child.h"
#include "velkcgi.h"

namespace {

// What a call gets: a context made by VelkCgiInitEx for this request (with
// its cookies loaded), buffers, and a record.
struct Fx {
  // Step zeroes the whole struct with memset, so a member added here must be plain data that can
  // start as zero bytes; a std::string, for example, would have its constructed state overwritten.
  CgiContext ctx;
  // Output buffer shared by many rows. Most pass its full size, while the authorization rows pass
  // 64 and some upload rows 128, both well inside the 512 bytes.
  char buf[512];
  // Either holds the input that a row writes with snprintf just before the call, or serves the
  // upload rows as two separate 64-byte outputs: bytes 0 to 63 and bytes 64 to 127.
  char text[256];
  UploadStatus status;
  // Step fills this before allocations are limited, for the fresh rows too, so the
  // VelkCgiJsonRecord rows start from a record built without a failure. Step does not release it
  // afterwards; it goes when the child process ends.
  json_object* record;
  // This and the next two pointers are outputs: VelkCgiLoadUploadAll gets the addresses of params
  // and files, VELKCgiLoginUserCurrentLog that of entries. They are null when the call starts.
  struct VLIBCSzHash* params;
  struct VLIBCSzHash* files;
  ConnectionEntry* entries;
  int priv;
};

// One exported function and the way to call it. The macros below fill the members by position, so
// their order matters: swapping upload and fresh would compile and quietly give the rows the wrong
// setup.
struct Row {
  // Must be the exact name of the exported function. It is compared with the declarations in the
  // headers and also becomes the last part of the test's name.
  const char* name;
  // The result of the call is dropped, because under failing allocations several outcomes are
  // acceptable; what counts is that control comes back.
  std::function<void(Fx&)> call;
  bool upload = false;  // the request carries a multipart body
  bool fresh = false;   // the context is left zeroed (the calls that make one)
};

// The same id appears in the request's cookie and in a stored session of admin, which is what
// makes the request a signed-in one. Both places use this constant and have to keep agreeing.
constexpr const char* kSid = "sid1";
// Used by the VelkCgiDomUidGet and VelkCgiDomGidGet rows; the test body stores a session of alice
// under it with a uid and a gid.
constexpr const char* kDomainSid = "sid2";
const AuthRequest kAdmins = {1 | 2, 0};
const LoginInfo kRoot = {"root", "secret", "webui", 0, 0};
// A user other than root, so that the VelkCgiLoginNoAuth row goes through a whole login instead of
// ending at the refusal of root.
const LoginInfo kAlice = {"alice", "secret", "webui", 0, 0};
// A response of the right shape whose challenge nobody issued.
constexpr const char* kPasskeyResponse =
    "{\"rawId\":\"AAAA\",\"response\":{\"clientDataJSON\":"
    "\"eyJ0eXBlIjoid2ViYXV0aG4uZ2V0IiwiY2hhbGxlbmdlIjoiQUFBQSIsIm9yaWdpbiI6Imh0dHA6Ly9sb2NhbGhvc3Qi"
    "fQ\","
    "\"authenticatorData\":\"AAAA\",\"signature\":\"AAAA\",\"attestationObject\":\"oA\"}}";
// The value as the Content-Type header names it. In the body each delimiter is this value with two
// more dashes in front, so "----b" shows up there as "------b", and the last one also ends in
// "--".
constexpr const char* kBoundary = "----b";
// Two parts: a form field "path" with the value "/up", and a file "a.txt" holding the five bytes
// "hello". The upload rows pass "file" and "a.txt" to match the second part. The length is taken
// with strlen, so the body must not contain a NUL byte.
constexpr const char* kBody =
    "------b\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/up\r\n"
    "------b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\nhello\r\n------b--\r\n";

// These four callbacks return constants and allocate nothing, so they add nothing to the count of
// allocations and cannot themselves be what fails.
int Progress(uint64_t, uint64_t) { return 0; }
uint64_t ReadSize(int64_t, uint64_t, uint64_t) { return 4096; }
int Transfer() { return 0; }
int AnyRecord(json_object*, void*) { return 0; }

// Turns a function name and a piece of code into a Row. The code is variadic because commas
// outside parentheses split macro arguments; pasted back together, "snprintf(...),
// VelkCgiDecodeParam(f.text)" is a comma expression that runs from left to right. The cast to void
// keeps rows that do not use f, such as VelkCgiIsDeniedIP, free of an unused-parameter warning.
#define ROW(fn, ...)                       \
  {                                        \
#fn, [](Fx& f) { (void)(f); __VA_ARGS__; } \
  }
// As ROW, with upload set, so that Request sends a POST of kBody in place of the GET.
#define UPLOAD_ROW(fn, ...)                \
  {                                        \
#fn, [](Fx & f) { __VA_ARGS__; }, true \
  }
// As ROW, with fresh set. The false before it fills upload, which comes first in Row.
#define FRESH_ROW(fn, ...)                        \
  {                                               \
#fn, [](Fx & f) { __VA_ARGS__; }, false, true \
  }

// The table is a static local of a function, so it is built at the first call, whatever the order
// in which the globals of the program are set up. Tests refer to a row by its index, and the
// references they take stay valid because the vector never changes.
const std::vector<Row>& Rows() {
  // A newly exported function needs a row here, or CoversEveryExport fails. Everything a row runs
  // falls under the allocation limit, including any helper call placed before the function the row
  // is named after.
  static const std::vector<Row> rows = {
    // addr
    ROW(VelkCgiGetRemoteIP, VelkCgiGetRemoteIP(f.buf, sizeof f.buf)),
    ROW(VelkCgiIsDeniedIP, VelkCgiIsDeniedIP("10.0.0.1")),
    // auth
    ROW(VelkCgiIsAuthorized, VelkCgiIsAuthorized(&f.ctx, f.buf, 64, &kAdmins, 0)),
    ROW(VelkCgiIsAuthorizedEx, VelkCgiIsAuthorizedEx(&f.ctx, kSid, f.buf, 64, &kAdmins, "/app")),
    ROW(VelkCgiAuthStoreFault, VelkCgiIsAuthorizedEx(&f.ctx, kSid, f.buf, 64, &kAdmins, "/app"),
        VelkCgiAuthStoreFault()),
    // context
    FRESH_ROW(VelkCgiInit, VelkCgiInit("/app", &f.ctx)),
    FRESH_ROW(VelkCgiInitEx, VelkCgiInitEx(&f.ctx, 15, 0, "current.users", "/app")),
    FRESH_ROW(VelkCgiSetSessionParam,
              VelkCgiSetSessionParam(&f.ctx, 15, 0, "current.users", "/app")),
    FRESH_ROW(VelkCgiSetSessionParamEx,
              VelkCgiSetSessionParamEx(&f.ctx, 15, 0, "current.users", "/app")),
    ROW(VelkCgiFree, VelkCgiFree(&f.ctx)),
    ROW(VelkCgiSetSzOption, VelkCgiSetSzOption(&f.ctx, VELKCGI_OPT_EXTRA, "a longer option text")),
    ROW(VelkCgiSetOption, VelkCgiSetOption(&f.ctx, VELKCGI_OPT_APP, "/another/app/name")),
    ROW(VelkCgiGetOption, VelkCgiGetOption(&f.ctx, VELKCGI_OPT_APP, "none")),
    ROW(VelkCgiCheckOption, VelkCgiCheckOption(&f.ctx, VELKCGI_OPT_APP, "/app")),
    ROW(VelkCgiOptionToCurIndex, VelkCgiOptionToCurIndex(VELKCGI_OPT_UID)),
    ROW(VelkCgiSetHTTPHeader,
        VelkCgiSetHTTPHeader(&f.ctx, "X-Long-Header-Name", "a value that is not short")),
    ROW(VelkCgiBeginCriticalSection,
        VelkCgiEndCriticalSection(VelkCgiBeginCriticalSection("/tmp/edge.lock", 1000))),
    ROW(VelkCgiEndCriticalSection, VelkCgiEndCriticalSection(-1)),
    // cookies
    ROW(VelkCgiLoadInCookies, VelkCgiLoadInCookies(&f.ctx)),
    ROW(VelkCgiGetInCookies, VelkCgiGetInCookies(&f.ctx, "lang", "none")),
    ROW(VelkCgiSetCookies,
        VelkCgiSetCookies(&f.ctx, "a-cookie", "a value longer than short", 5, "/", nullptr, 1)),
    ROW(VelkCgiDelCookies, VelkCgiDelCookies(&f.ctx, "lang", "/", nullptr)),
    ROW(VelkCgiURLEncode, VelkCgiURLEncode("a b&c=d/é", f.buf, sizeof f.buf)),
    ROW(VelkCgiGetRequestParam, VelkCgiGetRequestParam(&f.ctx, "page", "none")),
    // decode, decrypt
    ROW(VelkCgiDecodeParam, snprintf(f.text, sizeof f.text, "a%%20b+c"),
        VelkCgiDecodeParam(f.text)),
    ROW(VelkCgiGetRSAPublicKey, free(VelkCgiGetRSAPublicKey())),
    ROW(VelkCgiGetRSAModulus, free(VelkCgiGetRSAModulus())),
    ROW(VelkCgiDetectAndDecryptParamLine,
        snprintf(f.text, sizeof f.text, "a=1&__cIpHeRtExT=QUJDREVGR0hJSktMTU5PUFFSU1RVVldY&b=2"),
        VelkCgiDetectAndDecryptParamLine(f.text)),
    ROW(VelkCgiDecryptParam, snprintf(f.text, sizeof f.text, "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"),
        VelkCgiDecryptParam(f.text)),
    // identity
    ROW(VelkCgiUIDGet, VelkCgiUIDGet(kSid, "admin")),
    ROW(VelkCgiGIDGet, VelkCgiGIDGet(kSid, "admin")),
    ROW(VelkCgiDomUidGet, VelkCgiDomUidGet(kDomainSid)),
    ROW(VelkCgiDomGidGet, VelkCgiDomGidGet(kDomainSid)),
    // The switches are asked for a session whose record holds no ids: they
    // refuse, after reading it, and the process keeps who it is.
    ROW(VelkCgiUidSet, VelkCgiUidSet(kSid, "nobody-here")),
    ROW(VelkCgiEUidSet, VelkCgiEUidSet(kSid, "nobody-here")),
    ROW(VelkCgiGidSet, VelkCgiGidSet(kSid, "nobody-here")),
    ROW(VelkCgiEGidSet, VelkCgiEGidSet(kSid, "nobody-here")),
    ROW(VelkCgiLDAPValidShareGen, VelkCgiLDAPValidShareGen(nullptr, "alice", 1, 0)),
    ROW(VelkCgiLDAPValidShareWrite, VelkCgiLDAPValidShareWrite("alice", "key1")),
    ROW(VelkCgiLDAPGetPrivilege, VelkCgiLDAPGetPrivilege("share", "alice", "key1", &f.priv)),
    ROW(VelkCgiLDAPValidShareCacheIsExist, VelkCgiLDAPValidShareCacheIsExist("key1")),
    ROW(VelkCgiLDAPValidShareClean, VelkCgiLDAPValidShareClean("key1")),
    ROW(VelkCgiLDAPValidShareTimeoutClean, VelkCgiLDAPValidShareTimeoutClean("/tmp/list")),
    ROW(VelkCgiDomValidShareGen, VelkCgiDomValidShareGen(nullptr, "alice", 1, 0)),
    ROW(VelkCgiDomValidShareWrite, VelkCgiDomValidShareWrite("alice", "key1")),
    ROW(VelkCgiDomGetPrivilege, VelkCgiDomGetPrivilege("share", "alice", "key1", &f.priv)),
    ROW(VelkCgiDomValidShareCacheIsExist, VelkCgiDomValidShareCacheIsExist("key1")),
    ROW(VelkCgiDomValidShareClean, VelkCgiDomValidShareClean("key1")),
    ROW(VelkCgiDomValidShareTimeoutClean, VelkCgiDomValidShareTimeoutClean("/tmp/list")),
    // info, lang
    ROW(VelkCgiLoadInfo, VelkCgiLoadInfo(&f.ctx)),
    ROW(VelkCgiGetInfo, VelkCgiGetInfo(&f.ctx, "hostname", "none")),
    ROW(VelkCgiGetDef, VelkCgiGetDef(&f.ctx, "language", "none")),
    ROW(VelkCgiSelectDefLang, VelkCgiSelectDefLang()),
    ROW(VelkCgiGetDefaultLang, VelkCgiGetDefaultLang()),
    ROW(VelkCgiGetLang, VelkCgiGetLang(&f.ctx)),
    ROW(VelkCgiSetMailLang, VelkCgiSetMailLang(&f.ctx, "enu")),
    ROW(VelkCgiLoadText, VelkCgiLoadText(&f.ctx, "common", "login", nullptr)),
    ROW(VelkCgiGetText, VelkCgiGetText(&f.ctx, "common:ok", "none")),
    ROW(VelkCgiSetText, VelkCgiSetText(&f.ctx, "edge:key", "a text that is not short")),
    ROW(VelkCgiGetEncodeText, VelkCgiGetEncodeText(&f.ctx, "edge:key", "<none>")),
    // login: root is refused before PAM; the login without a password is
    // a whole one
    ROW(VelkCgiLogin, VelkCgiLogin(&f.ctx, f.buf, sizeof f.buf, &kRoot)),
    ROW(VelkCgiLoginEx, VelkCgiLoginEx(&f.ctx, f.buf, sizeof f.buf, &kRoot)),
    ROW(VelkCgiLoginWithOTPAuth,
        VelkCgiLoginWithOTPAuth(&f.ctx, f.buf, sizeof f.buf, &kRoot, "123456")),
    ROW(VelkCgiLoginNoAuth, VelkCgiLoginNoAuth(&f.ctx, f.buf, sizeof f.buf, &kAlice)),
    ROW(VelkCgiTestLogin, VelkCgiTestLogin(&kRoot, nullptr)),
    ROW(AutoBlockFailLoginSet, AutoBlockFailLoginSet("10.0.0.9", "webui")),
    // passkeys (configured in the root; nobody has one yet)
    ROW(VelkCgiPasskeyRegisterBegin,
        {
          char* o = nullptr;
          VelkCgiPasskeyRegisterBegin(&f.ctx, kSid, "admin", &o);
          free(o);
        }),
    ROW(VelkCgiPasskeyRegisterFinish,
        VelkCgiPasskeyRegisterFinish(&f.ctx, kSid, "admin", kPasskeyResponse, "key")),
    ROW(VelkCgiPasskeySignInBegin,
        {
          char* o = nullptr;
          VelkCgiPasskeySignInBegin(&f.ctx, "admin", &o);
          free(o);
        }),
    ROW(VelkCgiPasskeySignIn,
        VelkCgiPasskeySignIn(&f.ctx, f.buf, sizeof f.buf, &kAlice, kPasskeyResponse)),
    ROW(VelkCgiPasskeyList,
        {
          char* o = nullptr;
          VelkCgiPasskeyList("admin", "alice", &o);
          free(o);
        }),
    ROW(VelkCgiPasskeyRename, VelkCgiPasskeyRename("admin", "alice", "AAAA", "laptop")),
    ROW(VelkCgiPasskeyRemove, VelkCgiPasskeyRemove("alice", "alice", "AAAA")),
    // maint
    ROW(VelkCgiLogout, VelkCgiLogout(&f.ctx, f.buf)),
    ROW(VelkCgiLogoutEx, VelkCgiLogoutEx(&f.ctx, kSid, f.buf)),
    ROW(VelkCgiHasRecord, VelkCgiHasRecord(&f.ctx, f.buf, sizeof f.buf)),
    ROW(VelkCgiSessionExistByIndex, VelkCgiSessionExistByIndex(&f.ctx, 1, "admin")),
    ROW(VelkCgiRemoveSessionByFunc, VelkCgiRemoveSessionByFunc(&f.ctx, AnyRecord, nullptr)),
    ROW(VelkCgiRemoveSessionByIndex, VelkCgiRemoveSessionByIndex(&f.ctx, 1, "nobody-here")),
    ROW(VelkCgiLDAPCacheCleanLogout, VelkCgiLDAPCacheCleanLogout("key1")),
    ROW(VelkCgiDomainCacheCleanLogout, VelkCgiDomainCacheCleanLogout("key1")),
    ROW(VELKCgiLoginUserCurrentLog, VELKCgiLoginUserCurrentLog(f.ctx.szSessFile, &f.entries)),
    ROW(VelkCgiLoginWriteLog, VelkCgiLoginWriteLog(1, "alice", "signed in")),
    ROW(VelkCgiChangeAuthorizeTime, VelkCgiChangeAuthorizeTime(&f.ctx, 60)),
    // params
    ROW(VelkCgiGetGETParamLine, VelkCgiGetGETParamLine()),
    ROW(VelkCgiGetParamLine, VelkCgiGetParamLine()),
    ROW(VelkCgiLoadCGIParam, VelkCgiLoadCGIParam(&f.ctx)),
    ROW(VelkCgiGetCGIParam, VelkCgiGetCGIParam(&f.ctx, "page", "none")),
    ROW(VelkCgiSetCGIParam, VelkCgiSetCGIParam(&f.ctx, "name", "a value that is long enough")),
    ROW(VelkCgiParseCGIParam, snprintf(f.text, sizeof f.text, "x=1&y=%%41%%42&z=three"),
        VelkCgiParseCGIParam(&f.ctx, f.text)),
    ROW(VelkCgiParamBodyRefused, VelkCgiParamBodyRefused()),
    // response
    ROW(VelkCgiPrintHTTPHeader, VelkCgiSetHTTPHeader(&f.ctx, "X-A", "1"),
        VelkCgiSetCookies(&f.ctx, "c", "1", 0, "/", nullptr, 0), VelkCgiPrintHTTPHeader(&f.ctx)),
    ROW(VelkCgiRedirect, VelkCgiRedirect(&f.ctx, "/app/index.cgi")),
    ROW(VelkCgiRedirectOutFrame, VelkCgiRedirectOutFrame(&f.ctx, "/index.cgi", "error=timeout")),
    ROW(VelkCgiRedirectLogin, VelkCgiRedirectLogin(&f.ctx, 1, 0)),
    ROW(VelkCgiGetBrowserType, VelkCgiGetBrowserType()),
    // session
    ROW(VelkCgiGetSessPath, VelkCgiGetSessPath(&f.ctx, f.buf, sizeof f.buf)),
    ROW(VelkCgiJsonRecordInit,
        VelkCgiJsonRecordInit(&f.record, "{\"host\":\"10.0.0.1\",\"name\":\"alice\"}")),
    ROW(VelkCgiJsonRecordParse, const char* h = nullptr; const char* n = nullptr;
        const char* i = nullptr; const char* p = nullptr; const char* r = nullptr;
        VelkCgiJsonRecordParse(f.record, &h, &n, &i, &p, &r)),
    ROW(VelkCgiJsonRecordGet, VelkCgiJsonRecordGet(f.record, 1, f.buf, sizeof f.buf)),
    ROW(VelkCgiJsonRecordGetBySID, VelkCgiJsonRecordGetBySID(&f.ctx, kSid, 1, f.buf, sizeof f.buf)),
    ROW(VelkCgiJsonRecordAdd,
        VelkCgiJsonRecordAdd(f.record, "10.0.0.2", "bob", "sid9", "1", "0", "tokentoken")),
    ROW(VelkCgiJsonRecordAddOptions, VelkCgiJsonRecordAddOptions(f.record, &f.ctx)),
    ROW(VelkCgiJsonRecordUpdate, VelkCgiJsonRecordUpdate(f.record, 1, "another-name")),
    ROW(VelkCgiUpdateSessionFile, VelkCgiUpdateSessionFile(&f.ctx, nullptr)),
    // token
    ROW(VelkCgiIsTokenEnable, VelkCgiIsTokenEnable(&f.ctx)),
    ROW(VelkCgiGetRequestToken, VelkCgiGetRequestToken(&f.ctx, f.buf, sizeof f.buf)),
    ROW(VelkCgiIsTokenValid, VelkCgiIsTokenValid(&f.ctx, kSid)),
    ROW(VelkCgiCheckTokenWhiteList, VelkCgiCheckTokenWhiteList(&f.ctx)),
    ROW(VelkCgiIsUserAgentValid, VelkCgiIsUserAgentValid(&f.ctx)),
    ROW(VelkCgiRefererMatch, VelkCgiRefererMatch("*/app/*")),
    // upload: a small multipart body on standard input
    UPLOAD_ROW(VelkCgiLoadUploadParams, VelkCgiLoadUploadParams(&f.ctx, Progress, &f.status, f.buf,
                                                                128, f.text, 64, f.text + 64, 64)),
    UPLOAD_ROW(VelkCgiLoadUploadNumParams,
               VelkCgiLoadUploadNumParams(&f.ctx, 1, Progress, &f.status, f.buf, 128)),
    UPLOAD_ROW(VelkCgiLoadUploadRestParams,
               VelkCgiLoadUploadRestParams(&f.ctx, Progress, &f.status, kBoundary, f.text, 64,
                                           f.text + 64, 64)),
    UPLOAD_ROW(VelkCgiLoadUploadFile, VelkCgiLoadUploadFile(&f.ctx, "/tmp/up.bin", Progress,
                                                            &f.status, kBoundary, "file", "a.txt")),
    UPLOAD_ROW(VelkCgiLoadUploadFileToDir,
               VelkCgiLoadUploadFileToDir(&f.ctx, "/tmp", Progress, &f.status, kBoundary, "file",
                                          "a.txt")),
    UPLOAD_ROW(VelkCgiLoadUploadData, VelkCgiLoadUploadData(&f.ctx, "/tmp", Progress)),
    UPLOAD_ROW(VelkCgiLoadUploadFileNoTruncate, uint64_t counter = 0;
               VelkCgiLoadUploadFileNoTruncate(&f.ctx, "/tmp/up.bin", Progress, &f.status, ReadSize,
                                               kBoundary, "file", "a.txt", &counter, Transfer)),
    UPLOAD_ROW(VelkCgiIsSliceUploadRequest, VelkCgiIsSliceUploadRequest()),
    UPLOAD_ROW(VelkCgiSliceUploadTmpFile, VelkCgiSliceUploadTmpFile()),
    UPLOAD_ROW(VelkCgiIsSliceUploadFinish, VelkCgiIsSliceUploadFinish()),
    UPLOAD_ROW(VelkCgiGetUploadFileSize, VelkCgiGetUploadFileSize()),
    UPLOAD_ROW(VelkCgiIsUploadRequest, VelkCgiIsUploadRequest()),
    UPLOAD_ROW(VelkCgiRecvHup, VelkCgiRecvHup()),
    UPLOAD_ROW(VelkCgiLoadUploadFileBW,
               VelkCgiLoadUploadFileBW(&f.ctx, "/tmp/up.bin", Progress, &f.status, kBoundary,
                                       "file", "a.txt", "alice")),
    UPLOAD_ROW(VelkCgiLoadUploadAll, VelkCgiLoadUploadAll(&f.params, &f.files, "/tmp", Progress)),
  };
  return rows;
}

// The request every step runs in: a signed-in administrator's GET, or a
// POST of kBody for the upload functions.
vt::ChildOptions Request(const Row& row) {
  vt::ChildOptions o;
  // The variables of a CGI request. The cookie line comes out as "id=sid1; lang=enu"; the
  // VelkCgiGetInCookies and VelkCgiDelCookies rows ask for "lang". REMOTE_ADDR is the same address
  // as the host in the record that Step builds.
  o.env = {{"REMOTE_ADDR", "10.0.0.1"},
           {"HTTP_COOKIE", std::string("id=") + kSid + "; lang=enu"},
           {"HTTP_USER_AGENT", "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0"},
           {"HTTP_REFERER", "http://nas/app/index.cgi"},
           {"SCRIPT_NAME", "/app/index.cgi"},
           // No PAM stack runs here (its modules' allocations are not the
           // library's): the login finds no PAM library and says so.
           {"VELKCGI_PAM_LIBRARY", "/nonexistent/libpam.so.0"}};
  // The announced length is exactly the number of bytes sent, so the upload rows read a complete
  // body, and a failure on the way comes from an allocation and not from a short request.
  if (row.upload) {
    o.env.emplace_back("REQUEST_METHOD", "POST");
    o.env.emplace_back("CONTENT_TYPE", std::string("multipart/form-data; boundary=") + kBoundary);
    o.env.emplace_back("CONTENT_LENGTH", std::to_string(strlen(kBody)));
    o.stdin_pieces = {kBody};
  } else {
    o.env.emplace_back("REQUEST_METHOD", "GET");
    // "page" is the key that VelkCgiGetRequestParam and VelkCgiGetCGIParam look up. The other two
    // values hold percent escapes and a plus sign, so that decoding has work to do as well.
    o.env.emplace_back("QUERY_STRING", "page=one&b=%41%42&c=x+y");
  }
  return o;
}

// Runs row in a child with n allocations allowed: 1 when an allocation
// failed on the way, 0 when the call never met one.
vt::ChildResult Step(const Row& row, long n) {
  // The body runs in the child, so the allocation limit and whatever a failure does to the
  // process's memory end with it. The parent, with gtest and the table, is never limited, and the
  // next step starts from a clean process.
  return vt::RunChild(Request(row), [&row, n] {
    // Static storage takes neither heap nor a large stack frame.
    static Fx f;
    memset(&f, 0, sizeof f);
    f.status.code = 1;
    // The context is made while allocations still succeed, so a failure later on belongs to the
    // row's own call and not to its setup. Fresh rows skip this because making the context is the
    // very thing they test.
    if (!row.fresh) {
      VelkCgiInitEx(&f.ctx, 15, 0, "current.users", "/app");
      VelkCgiLoadInCookies(&f.ctx);
    }
    VelkCgiJsonRecordInit(&f.record, "{\"host\":\"10.0.0.1\",\"name\":\"alice\",\"id\":\"x\"}");
    // Counting starts here, after all the setup. Anything that allocates and is moved below this
    // line would use up part of n and shift the points of failure.
    edgetest::ArmAllocations(n);
    row.call(f);
    // Disarming comes before the child returns, so that reporting its result is not hit by the
    // limit. It also tells whether an allocation was refused, and that answer decides whether the
    // parent goes on to a larger n.
    return edgetest::DisarmAllocations() ? 1 : 0;
  });
}

// The parameter is an index into Rows(), not a Row, and the fixture holds no state of its own.
class ExhaustedMemory : public ::testing::TestWithParam<size_t> {};

TEST_P(ExhaustedMemory, FailsEachAllocationInTurnAndReturns) {
  if (!edgetest::kHookBuilt) GTEST_SKIP() << "no allocation hook under AddressSanitizer";
  const Row& row = Rows()[GetParam()];
  // One store serves all steps of a row. It lives on disk, so what one child changes in it is what
  // the next child finds.
  authfx::Store store;
  store.Add(authfx::Store::Session(kSid, "admin"));
  authfx::Keys domain = authfx::Store::Session(kDomainSid, "alice");
  // These keys are set before the record is added, to give the two rows that use kDomainSid ids to
  // find.
  domain["userType"] = "2";
  domain["uid"] = "1025";
  domain["gid"] = "100";
  store.Add(domain);
  store.root().Write("/usr/velk/etc/login.conf",
                     "passkey_rp_id=\"localhost\"\npasskey_origins=\"http://localhost\"\n"
                     "passkey_passwordless=\"yes\"\n");
  // No step may take more allocations than this; a function that does is
  // to be looked at, not run for ever.
  constexpr long kMaxSteps = 5000;
  // For a function that makes three allocations when nothing fails, the steps n = 0, 1 and 2 each
  // refuse one and return 1; n = 3 refuses none and returns 0, which ends the loop with n at 3.
  long n = 0;
  for (; n < kMaxSteps; ++n) {
    vt::ChildResult r = Step(row, n);
    // ASSERT ends the test at the first step that does not return, so the message names the
    // smallest n that brings the function down. The row's name and n are enough to repeat that
    // step.
    ASSERT_TRUE(r.returned) << row.name << " with " << n << " allocations allowed: signal "
                            << r.signal << ", exit " << r.exit_code << "\n"
                            << r.err << r.LogText();
    if (r.ret == 0) break;
  }
  // If no step ran free of failures, the loop ends with n equal to kMaxSteps and this fails; after
  // the break n is always smaller.
  EXPECT_LT(n, kMaxSteps) << row.name << " still allocated after " << n << " allocations";
  // The last step ran to the end: the same function was run under every
  // earlier failure point.
  RecordProperty("allocations", static_cast<int>(n));
}

// Range leaves out its upper end, so the indices run from 0 to the last row and each row becomes
// one test, named for example
// Exports/ExhaustedMemory.FailsEachAllocationInTurnAndReturns/VelkCgiInit. A single function can
// be run by filtering on that name.
INSTANTIATE_TEST_SUITE_P(Exports, ExhaustedMemory, ::testing::Range<size_t>(0, Rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // gtest wants these suffixes to be unique and made of letters, digits
                           // and underscores, which distinct C function names are.
                           return std::string(Rows()[info.param].name);
                         });

// The table names every function the public header declares, once.
TEST(ExhaustedMemoryTable, CoversEveryExport) {
  std::set<std::string> declared;
  // Captures the identifier right before the first parenthesis after the export mark:
  // "VELKCGI_EXPORT int VelkCgiInit(" gives "VelkCgiInit". Shutting out "(" keeps parameter names
  // from being captured, and shutting out ";" keeps a match from running on into the next
  // declaration. Line breaks are allowed, so a declaration may span lines.
  const std::regex export_decl(R"(VELKCGI_EXPORT[^;(]*?\b(\w+)\s*\()");
  // The headers are read from the source tree while the test runs, so a new header in this
  // directory is picked up without a change here. Subdirectories are not searched.
  const std::string dir = vt::SourceDir() + "/include/velkcgi";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> headers;
  while (struct dirent* e = readdir(d)) {
    // Copied into a string because the next readdir may overwrite the entry.
    const std::string name = e->d_name;
    // The length check keeps size() - 2 from wrapping around on short names such as "." and leaves
    // out a file called just ".h". For "addr.h" the comparison starts at position 4.
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0) headers.push_back(name);
  }
  closedir(d);
  for (const std::string& header : headers) {
    std::ifstream in(dir + "/" + header);
    ASSERT_TRUE(in) << header;
    std::stringstream text;
    text << in.rdbuf();
    // Needs a name of its own: the regex iterator keeps pointing into this string, and a temporary
    // would be gone before the loop body ran.
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), export_decl), end; it != end; ++it)
      declared.insert((*it)[1]);
  }
  std::set<std::string> tabled;
  // A set swallows duplicates, so the comparison below could not see a function listed twice; the
  // result of insert does.
  for (const Row& row : Rows()) EXPECT_TRUE(tabled.insert(row.name).second) << row.name;
  // Works in both directions: a declared function without a row fails, and so does a row whose
  // function is no longer declared.
  EXPECT_EQ(declared, tabled);
  // The two sets would still be equal if declarations and rows disappeared together; this lower
  // bound notices when many do.
  EXPECT_GT(declared.size(), 100u);
}

}  // namespace
