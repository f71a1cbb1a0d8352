// What a passkey sign-in adds to a request, in this process: the check of
// an assertion (client data, authenticator data, the signature with the
// stored key) for ES256 and Ed25519, and the single-use challenge (made by
// the first request, taken by the second: a file written and renamed away).
// The session that follows is the login's own (see the login figures); a
// sign-in without a password replaces PAM's authentication by these.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../tests/login/passkey_authenticator.h"
#include "passkey/passkey.h"

namespace {

namespace pk = velk::passkey;

void BM_PasskeyAssertionCheck(benchmark::State& state) {
  int alg = static_cast<int>(state.range(0));
  pktest::Authenticator a(alg);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(a.key, &der);
  pk::Bytes spki(der, der + n);
  OPENSSL_free(der);
  pk::Bytes challenge(32, 7);
  std::string cd = pktest::ClientData("webauthn.get", challenge, "https://nas.example");
  pk::Bytes authData = a.AuthData("nas.example", 0x05, false);
  pk::Bytes msg = authData;
  pk::Bytes h = pktest::Sha(cd);
  msg.insert(msg.end(), h.begin(), h.end());
  pk::Bytes sig = a.Sign(msg);
  pk::Bytes rawCd(cd.begin(), cd.end());
  pk::Bytes rpHash = pktest::Sha("nas.example");
  for (auto _ : state) {
    pk::ClientData parsed;
    pk::AuthData ad;
    std::string why;
    bool ok = pk::ParseClientData(rawCd, &parsed, &why) &&
              pk::ParseAuthData(authData.data(), authData.size(), &ad, &why) &&
              ad.rpIdHash == rpHash;
    pk::Bytes m = authData;
    pk::Bytes ch = pk::Sha256(rawCd.data(), rawCd.size());
    m.insert(m.end(), ch.begin(), ch.end());
    ok = ok && pk::VerifySignature(spki, alg, m, sig);
    if (!ok) state.SkipWithError("assertion refused");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_PasskeyChallenge(benchmark::State& state) {
  char tmpl[] = "/tmp/velkbench.passkey.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary root");
    return;
  }
  std::string root = tmpl;
  setenv("VELKCGI_ROOT", root.c_str(), 1);
  for (const char* d : {"/usr", "/usr/velk", "/usr/velk/etc", "/usr/velk/etc/private"}) {
    (void)mkdir((root + d).c_str(), 0700);
  }
  for (auto _ : state) {
    pk::Bytes challenge;
    pk::Challenge got;
    std::string why;
    if (!pk::IssueChallenge("get", "cookie-value", "", "", true, 120, &challenge) ||
        !pk::TakeChallenge(challenge, "get", "cookie-value", &got, &why)) {
      state.SkipWithError("challenge lost");
      break;
    }
  }
  std::string cmd = "rm -rf '" + root + "'";
  if (system(cmd.c_str()) != 0) state.SkipWithError("root not removed");
}

}  // namespace

BENCHMARK(BM_PasskeyAssertionCheck)
    ->Arg(velk::passkey::kEs256)
    ->Arg(velk::passkey::kEdDsa)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PasskeyChallenge)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
