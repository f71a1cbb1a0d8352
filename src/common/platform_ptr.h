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

// The platform's calls that may move a list or hash (growing it) take its
// address: Moving hands fn the address of what owner holds and takes back
// where it is after the call; fn's result is returned.
template <typename T, typename D, typename F>
auto Moving(std::unique_ptr<T, D>* owner, F&& fn) {
  T* raw = owner->release();
  auto rc = fn(&raw);
  owner->reset(raw);
  return rc;
}

// VLIBCSzListPush on an owned list: false when the push failed.
inline bool PushItem(ListPtr* list, const char* item) {
  return Moving(list, [&](VLIBC_SZLIST** l) { return VLIBCSzListPush(l, item); }) >= 0;
}

// VLIBCStrTok into an owned list; its result (the count, or < 0).
inline int SplitInto(const char* text, const char* delims, ListPtr* list) {
  return Moving(list, [&](VLIBC_SZLIST** l) { return VLIBCStrTok(text, delims, l); });
}

// VLIBCSzHashEnumKey into an owned list; its result.
inline int EnumKeysInto(const VLIBC_SZHASH* hash, ListPtr* list) {
  return Moving(list, [&](VLIBC_SZLIST** l) { return VLIBCSzHashEnumKey(hash, l); });
}

}  // namespace velk
