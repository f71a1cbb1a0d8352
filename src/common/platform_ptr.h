// Owners for what the platform's libraries hand out (string lists and
// hashes, user and share records): each frees what it holds with the
// platform's own function when it goes out of scope.
#pragma once

#include <memory>

#include "velkcgi/platform/velk_share.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace velk {

// Frees with the platform's function free (which need not take null).
template <typename T, void (*free)(T*)>
struct PlatformFree {
  void operator()(T* p) const {
    if (p != nullptr) free(p);
  }
};

// A string list (VLIBCSzListAlloc).
using ListPtr = std::unique_ptr<VLIBC_SZLIST, PlatformFree<VLIBC_SZLIST, VLIBCSzListFree>>;
// A string hash (VLIBCSzHashAlloc).
using HashPtr = std::unique_ptr<VLIBC_SZHASH, PlatformFree<VLIBC_SZHASH, VLIBCSzHashFree>>;
// A user record.
using UserPtr = std::unique_ptr<VELK_USER, PlatformFree<VELK_USER, VELKUserFree>>;
// A share record.
using SharePtr = std::unique_ptr<VELK_SHARE, PlatformFree<VELK_SHARE, VELKShareFree>>;

// The platform's calls that may move a list (growing it) take its address:
// these hand them the list and take back where it is now.

// VLIBCSzListPush on an owned list: false when the push failed.
inline bool PushItem(ListPtr* list, const char* item) {
  VLIBC_SZLIST* raw = list->release();
  int rc = VLIBCSzListPush(&raw, item);
  list->reset(raw);
  return rc >= 0;
}

// VLIBCStrTok into an owned list; its result (the count, or < 0).
inline int SplitInto(const char* text, const char* delims, ListPtr* list) {
  VLIBC_SZLIST* raw = list->release();
  int rc = VLIBCStrTok(text, delims, &raw);
  list->reset(raw);
  return rc;
}

// VLIBCSzHashEnumKey into an owned list; its result.
inline int EnumKeysInto(const VLIBC_SZHASH* hash, ListPtr* list) {
  VLIBC_SZLIST* raw = list->release();
  int rc = VLIBCSzHashEnumKey(hash, &raw);
  list->reset(raw);
  return rc;
}

}  // namespace velk
