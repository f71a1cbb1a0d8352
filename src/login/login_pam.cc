// The password and account check through PAM, and its conversation.
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "cgi/addr_internal.h"
#include "common/log.h"
#include "login/login_internal.h"
#include "login/login_pam_lib.h"

namespace {

constexpr const char* kSrc = "login";

// Works on a half-filled array too: the caller zeroes it first, so slots not reached yet hold null
// and are skipped.
void FreeResponses(struct pam_response* resp, int n) {
  for (int i = 0; i < n; ++i) {
    if (resp[i].resp != nullptr) {
      // The copy may be the password.
      explicit_bzero(resp[i].resp, strlen(resp[i].resp));
      free(resp[i].resp);
    }
  }
  free(resp);
}

// Differs from MapAcctMgmt in two codes: here PAM_PERM_DENIED counts as a bad password, and
// PAM_MAXTRIES is a refusal rather than an error.
int MapAuthenticate(int code) {
  switch (code) {
    case PAM_SUCCESS:
      return VELKCGI_LOGIN_OK;
    case PAM_PERM_DENIED:
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
      return VELKCGI_LOGIN_BAD_PASSWORD;
    case PAM_MAXTRIES:
      return VELKCGI_LOGIN_REFUSED;
    case PAM_ACCT_EXPIRED:
      return VELKCGI_LOGIN_EXPIRED;
    default:
      return VELKCGI_LOGIN_ERROR;
  }
}

// By this stage the password has been accepted or was not asked for, so PAM_PERM_DENIED means that
// the account is refused.
int MapAcctMgmt(int code) {
  switch (code) {
    case PAM_SUCCESS:
      return VELKCGI_LOGIN_OK;
    case PAM_PERM_DENIED:
      return VELKCGI_LOGIN_REFUSED;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
      return VELKCGI_LOGIN_BAD_PASSWORD;
    case PAM_ACCT_EXPIRED:
      return VELKCGI_LOGIN_EXPIRED;
    default:  // PAM_MAXTRIES and everything else
      return VELKCGI_LOGIN_ERROR;
  }
}

}  // namespace

// Answers by prompt style, never by prompt text: echoed prompts get the user name, hidden ones the
// password. *resp is written only on success, and the array then belongs to the PAM side.
int velk::PamConversation(int num, const struct pam_message** msg, struct pam_response** resp,
                          void* appdata) {
  if (num <= 0 || num > PAM_MAX_NUM_MSG || msg == nullptr || resp == nullptr ||
      appdata == nullptr) {
    return PAM_CONV_ERR;
  }
  const char* const* pair = static_cast<const char* const*>(appdata);
  auto* out = static_cast<struct pam_response*>(
      calloc(static_cast<size_t>(num), sizeof(struct pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < num; ++i) {
    // Stays null for messages that need no answer, and for a hidden prompt when PamRun was given
    // no password; the reply is then a null resp with PAM_SUCCESS.
    const char* answer = nullptr;
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_ON:
        answer = pair[0];
        break;
      case PAM_PROMPT_ECHO_OFF:
        answer = pair[1];
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:
        FreeResponses(out, num);
        return PAM_CONV_ERR;
    }
    out[i].resp_retcode = 0;
    // PAM frees each reply with free(), so it must get a heap copy, not the caller's own string.
    if (answer != nullptr && (out[i].resp = strdup(answer)) == nullptr) {
      FreeResponses(out, num);
      return PAM_BUF_ERR;
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

namespace {
int PamRun(const char* user, const char* password, const char* service);
}  // namespace

int velk::PamCheck(const char* user, const char* password, const char* service) {
  // A null password has to stop here: PamRun takes null as "skip authentication" and would go on
  // to the account check alone.
  if (user == nullptr || password == nullptr) return VELKCGI_LOGIN_ERROR;
  return PamRun(user, password, service);
}

int velk::PamAccountCheck(const char* user, const char* service) {
  if (user == nullptr) return VELKCGI_LOGIN_ERROR;
  return PamRun(user, nullptr, service);
}

namespace {

// One PAM transaction: authentication of password (skipped when it is
// NULL: the user proved themselves otherwise), then the account check.
int PamRun(const char* user, const char* password, const char* service) {
  const velk::PamApi* pam = velk::Pam();
  if (pam == nullptr) return VELKCGI_LOGIN_ERROR;  // logged
  // The order is fixed by PamConversation, which reads index 0 as the user and 1 as the password.
  // PAM keeps only the pointer, so the array must outlive the transaction.
  const char* pair[2] = {user, password};
  struct pam_conv conv = {velk::PamConversation, pair};
  pam_handle_t* pamh = nullptr;
  int rc = pam->start(service, user, &conv, &pamh);
  // Branches that only log leave this value, so a step that fails early can't be taken for a
  // login.
  int result = VELKCGI_LOGIN_ERROR;
  if (rc != PAM_SUCCESS) {
    velk::LogError("%s:%d pam_start: conf=%s, %s", kSrc, __LINE__,
                   service != nullptr ? service : "(null)", pam->strerror(pamh, rc));
  } else {
    std::optional<std::string> addr = velk::RemoteIP();
    if (!addr) {
      velk::LogError("%s:%d Auth_PAM can't get client ip.", kSrc, __LINE__);
    } else if ((rc = pam->set_item(pamh, PAM_RHOST, addr->c_str())) != PAM_SUCCESS) {
      velk::LogError("%s:%d pam_set_item(PAM_RHOST): %s", kSrc, __LINE__, pam->strerror(pamh, rc));
    } else if (password != nullptr && (rc = pam->authenticate(pamh, PAM_SILENT)) != PAM_SUCCESS) {
      result = MapAuthenticate(rc);
      if (result == VELKCGI_LOGIN_ERROR) {
        velk::LogError("%s:%d auth_pam: %s (%d)", kSrc, __LINE__, pam->strerror(pamh, rc), rc);
      }
    } else {
      rc = pam->acct_mgmt(pamh, PAM_SILENT);
      result = MapAcctMgmt(rc);
    }
  }
  if (pamh != nullptr) {
    // rc holds the last status stored above, which PAM hands to the modules' clean-up.
    int endRc = pam->end(pamh, rc);
    if (endRc != PAM_SUCCESS) {
      // The handle is gone after end, so it can't be passed here.
      velk::LogError("pam_end: %s", pam->strerror(nullptr, endRc));
      result = VELKCGI_LOGIN_ERROR;
    }
  }
  return result;
}

}  // namespace
