// Internals of the encrypted-parameter functions (include/velkcgi/decrypt.h).
// Not exported; tests reach them through the static archive.
#pragma once

#include <cstddef>

namespace velk {
namespace decrypt {

// Base64-decodes cipher (cipherLength characters, RFC 4648), runs
//   /usr/velk/bin/openssl rsautl -inkey /usr/velk/etc/ssl/cgi.key/private.key -decrypt
// with the decoded bytes on its standard input and reads its standard output
// into out. out must hold at least cipherLength bytes (the plain text is never
// longer than the decoded cipher text, which is shorter than cipherLength).
// 1 on success with the plain text in out (NOT terminated) and its length in
// *outLength; 0 on failure (bad base64, the command failed or could not run).
// out may be the same buffer as cipher.
int RsaDecrypt(const char* cipher, int cipherLength, char* out, int* outLength);

// 1 when text (a parameter line, NUL-terminated) holds "__cIpHeRtOkEn=<t>" at
// its start or after an "&", with t a decimal time within 360 seconds of now;
// else 0 (also for NULL).
int TokenTimeValid(const char* text);

inline constexpr const char* kCipherField = "__cIpHeRtExT";  // encrypted parameters
inline constexpr const char* kTimeField = "__cIpHeRtOkEn";   // time stamp inside them
inline constexpr long kTimeWindowSec = 360;

// The start of the field "name=" in line: at the very start of line, or just
// after an "&" (the returned pointer is past the "&"). nullptr when absent or
// when line is nullptr. A name that only ends in name ("xyz__cIpHeRtExT=") is
// not the field.
const char* FindField(const char* line, const char* name);
inline char* FindField(char* line, const char* name) {
  return const_cast<char*>(FindField(static_cast<const char*>(line), name));
}

// True when line holds the encrypted field with a non-empty value (what
// VelkCgiDetectAndDecryptParamLine would try to decrypt).
bool HasEncryptedField(const char* line);

}  // namespace decrypt
}  // namespace velk
