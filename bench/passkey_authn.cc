// The software authenticator of the tests as a program, for velkbench's
// passkey sign-in: it answers the options a passkey_cgi step printed (the
// file of that step's output, with its line "OPTIONS=") as a browser with
// an ES256 passkey would.
//
//   passkey_authn attest KEYFILE OUTPUT ORIGIN [ID]   makes the key
//                      (KEYFILE, PEM, owner only; KEYFILE.handle the user
//                      handle; ID, 1 to 255, the byte the credential id is
//                      made of, default 1, kept in KEYFILE.id) and prints
//                      navigator.credentials.create's answer
//   passkey_authn assert KEYFILE OUTPUT ORIGIN   prints
//                      navigator.credentials.get's answer, signed with the
//                      key, its counter (KEYFILE.counter) one higher, as a
//                      security key counts
//   passkey_authn assert-zero KEYFILE OUTPUT ORIGIN   the same with the
//                      counter 0, as platform passkeys send it
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../tests/login/passkey_authenticator.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Spill(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A member of the options' JSON: "a" or "a"."b".
std::string Member(const std::string& json, const char* a, const char* b) {
  std::string got;
  json_object* o = json_tokener_parse(json.c_str());
  json_object* v = nullptr;
  if (o != nullptr && json_object_object_get_ex(o, a, &v) &&
      (b == nullptr || json_object_object_get_ex(v, b, &v)))
    got = json_object_get_string(v);
  json_object_put(o);
  return got;
}

int Fail(const char* what) {
  fprintf(stderr, "passkey_authn: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[1]) == "attest"))
    return Fail("usage: passkey_authn attest|assert|assert-zero KEYFILE OUTPUT ORIGIN [ID]");
  const std::string mode = argv[1], keyfile = argv[2], origin = argv[4];
  const std::string out = Slurp(argv[3]);
  const size_t at = out.find("OPTIONS=");
  if (at == std::string::npos) return Fail("no options in the step's output");
  const std::string options = out.substr(at + 8, out.find('\n', at) - at - 8);
  pktest::Bytes challenge;
  if (!velk::passkey::B64UrlDecode(Member(options, "challenge", nullptr), &challenge) ||
      challenge.empty())
    return Fail("no challenge in the options");
  const std::string id_file = keyfile + ".id";
  const int id = argc == 6 ? atoi(argv[5]) : atoi(("0" + Slurp(id_file)).c_str());
  if (argc == 6 && (id < 1 || id > 255)) return Fail("the ID is a number from 1 to 255");
  pktest::Authenticator a(velk::passkey::kEs256, static_cast<unsigned char>(id > 0 ? id : 1));
  pktest::Twist t;
  t.origin = origin;
  std::string response;
  if (mode == "attest") {
    a.handle = Member(options, "user", "id");
    FILE* f = fopen(keyfile.c_str(), "wx");
    if (f == nullptr || PEM_write_PrivateKey(f, a.key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
      return Fail("cannot write the key");
    fclose(f);
    if (!Spill(keyfile + ".handle", a.handle) || !Spill(keyfile + ".counter", "0") ||
        (argc == 6 && !Spill(id_file, argv[5])))
      return Fail("cannot write the handle, counter or id");
    response = pktest::Attest(a, challenge, t);
  } else if (mode == "assert" || mode == "assert-zero") {
    FILE* f = fopen(keyfile.c_str(), "r");
    EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    if (key == nullptr) return Fail("cannot read the key");
    EVP_PKEY_free(a.key);
    a.key = key;
    a.handle = Slurp(keyfile + ".handle");
    if (mode == "assert-zero") {
      a.counter = static_cast<uint32_t>(-1);       // Assert counts it up to 0
      response = pktest::Assert(a, challenge, t);  // and nothing is kept
    } else {
      a.counter = static_cast<uint32_t>(std::stoul("0" + Slurp(keyfile + ".counter")));
      response = pktest::Assert(a, challenge, t);  // counts up
      if (!Spill(keyfile + ".counter", std::to_string(a.counter)))
        return Fail("cannot keep the counter");
    }
  } else {
    return Fail("the mode is attest or assert");
  }
  fputs(response.c_str(), stdout);
  return 0;
}
