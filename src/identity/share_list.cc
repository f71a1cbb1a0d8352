// The uncached list of the shares a directory user may use.
#include "common/edge.h"
#include "common/log.h"
#include "velkcgi.h"
#include "velkcgi/platform/velk_share.h"
#include "velkcgi/platform/vlibc.h"

namespace velk::identity {
namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kListSize = 1024;

// The caller owns the returned list and has to free it; nullptr means a null user, a failed
// allocation or a failed enumeration. The domain flag picks the wording of the log lines and has
// no influence on which shares are listed.
VLIBC_SZLIST* ValidShares(bool domain, const char* user, int sort, int writable_only) {
  if (user == nullptr) {
    if (domain)
      LogError("%s(%d) bad parameter", kSrc, __LINE__);
    else
      LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return nullptr;
  }
  VLIBC_SZLIST* list = VLIBCSzListAlloc(kListSize);
  if (list == nullptr) {
    if (domain)
      LogError("%s(%d) malloc fail", kSrc, __LINE__);
    else
      LogError("%s:%d VLIBCSzListAlloc failed. [0x%04X %s:%d]", kSrc, __LINE__, VLIBCErrGet(),
               VLIBCErrorGetFile(), VLIBCErrorGetLine());
    return nullptr;
  }
  // With writable_only set the mask asks for read-write alone, so shares the user can merely read
  // drop out; with 0 either permission qualifies.
  unsigned int permission =
      writable_only != 0 ? VELK_SHARE_PERM_RW : (VELK_SHARE_PERM_RO | VELK_SHARE_PERM_RW);
  if (VELKShareEnumByUserPermission(&list, VELK_SHARE_SELECT_CGI, user, permission, 1) < 0) {
    LogError(
        "%s:%d Fail to VELKShareEnumByUserPermission() for user:%s permission:0x%x.[0x%04X %s:%d]",
        kSrc, __LINE__, user, permission, VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
    // Drops whatever was collected before the error, so a partial list is not taken for the full
    // one.
    VLIBCSzListFree(list);
    return nullptr;
  }
  if (sort != 0) VLIBCSzListSortItems(list, VLIBC_SZLIST_SORT_CASE);
  return list;
}

}  // namespace
}  // namespace velk::identity

extern "C" {

// The reserved argument is not read. This entry point and the next differ in the flag they pass.
VLIBC_SZLIST* VelkCgiLDAPValidShareGen(void* reserved, const char* user, int sort,
                                       int writableOnly) {
  return velk::Edge<VLIBC_SZLIST*>(nullptr, __func__, [&] {
    return velk::identity::ValidShares(false, user, sort, writableOnly);
  });
}

VLIBC_SZLIST* VelkCgiDomValidShareGen(void* reserved, const char* user, int sort,
                                      int writableOnly) {
  return velk::Edge<VLIBC_SZLIST*>(nullptr, __func__, [&] {
    return velk::identity::ValidShares(true, user, sort, writableOnly);
  });
}

}  // extern "C"
