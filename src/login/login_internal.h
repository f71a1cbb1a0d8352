// Internals of login, for white-box tests.
#pragma once

#include <security/pam_appl.h>

#include <string>

#include "velkcgi.h"

namespace velk {

// The login core: address, permission, PAM, one-time password (skipped when
// code is NULL; any text, the empty one included, is checked), session.
int LoginCore(CgiContext* ctx, char* sid, int size, const LoginInfo* info, const char* code);
// The checks of a login before its credentials: the user "root" (counted
// as a failed login from addr) and the user's kind against flags; the kind
// (1 local, 2 domain, 8 directory) into *kind. 1 or -3.
int LoginGate(const char* user, int flags, const char* addr, int* kind);
// The session of a user who passed every check, as a login makes it: the
// kind's options, the record, the access-time file and the token. 1 or -4.
int LoginOpen(CgiContext* ctx, const char* user, int kind, int remember, char* sid, int size);
// The cookie "id" of sid (30 days with remember) and, for the rest of the
// request, HTTP_COOKIE; sid into buf.
void PublishSession(CgiContext* ctx, const char* sid, char* buf, int size, int remember);
// PAM's account check alone (expiry, a locked account) of user under
// service, for a sign-in that proved itself without a password: 1, -1, -3
// or -4.
int PamAccountCheck(const char* user, const char* service);
// PAM check of user and password under service: 1, -1, -2, -3 or -4.
int PamCheck(const char* user, const char* password, const char* service);
// PAM conversation; appdata is a const char* [2] {user, password}.
int PamConversation(int num, const struct pam_message** msg, struct pam_response** resp,
                    void* appdata);
// One-time password: 1 passed or not needed, -4 the secret cannot be
// checked, -5 none given, -6 wrong.
int OtpCheck(const char* user, const char* code);
// Creates the session of user: record, access-time file, token. 1 or 0.
int AddSession(CgiContext* ctx, const char* user, char* sid, int size, int remember);
// crypt(key) under a two-character salt chosen from n; the text lives until
// the next call (nullptr when no memory is left for the hashing state).
char* CryptSeed(const char* key, long n);
// Replaces each character of str found in set by a lower-case letter chosen
// by its distance from the previous replacement.
void ReplaceChars(char* str, const char* set);

// What the exported login functions do (velkcgi/login.h): VelkCgiLogin,
// VelkCgiLoginEx, VelkCgiLoginWithOTPAuth, VelkCgiLoginNoAuth,
// VelkCgiTestLogin and AutoBlockFailLoginSet.
int Login(CgiContext* ctx, char* buf, int size, const LoginInfo* info);
int LoginEx(CgiContext* ctx, char* sid, int size, const LoginInfo* info);
int LoginWithOtp(CgiContext* ctx, char* buf, int size, const LoginInfo* info, const char* code);
int LoginNoAuth(CgiContext* ctx, char* buf, int size, const LoginInfo* info);
int TestLogin(const LoginInfo* info, const char* code);
void ReportFailedLogin(const char* addr, const char* tag);
// The PAM service used when a login names none (setting "pam_service" of
// the login settings, default "webui").
const char* DefaultPamService();
// A fresh random text of n characters of crypt's alphabet ("./0-9A-Za-z"),
// from the kernel's random source; "" when it cannot be had.
std::string RandomCryptText(size_t n);
}  // namespace velk
