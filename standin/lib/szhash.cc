// String hash and string list of the core utility library.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "vlibc.h"

struct VLIBCSzHash {
  std::unordered_map<std::string, std::string> map;
};

extern "C" {

VLIBC_SZHASH* VLIBCSzHashAlloc(int size) {
  auto* h = new (std::nothrow) VLIBCSzHash;
  if (h != nullptr && size > 0) h->map.reserve(static_cast<size_t>(size));
  return h;
}

int VLIBCSzHashSetValue(VLIBC_SZHASH** pph, const char* key, const char* value) {
  if (pph == nullptr || *pph == nullptr || key == nullptr || value == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  try {
    (*pph)->map[key] = value;
  } catch (...) {
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

const char* VLIBCSzHashGetValue(const VLIBC_SZHASH* ph, const char* key) {
  if (ph == nullptr || key == nullptr) return nullptr;
  auto it = ph->map.find(key);
  return it == ph->map.end() ? nullptr : it->second.c_str();
}

int VLIBCSzHashEnumKey(const VLIBC_SZHASH* ph, VLIBC_SZLIST** ppl) {
  if (ph == nullptr || ppl == nullptr) return -1;
  if (*ppl == nullptr && (*ppl = VLIBCSzListAlloc(static_cast<int>(ph->map.size()) + 1)) == nullptr)
    return -1;
  for (const auto& kv : ph->map)
    if (VLIBCSzListPush(ppl, kv.first.c_str()) < 0) return -1;
  return (*ppl)->nItem;
}

void VLIBCSzHashFree(VLIBC_SZHASH* ph) { delete ph; }

VLIBC_SZLIST* VLIBCSzListAlloc(int size) {
  if (size < 1) size = 1;
  auto* l = static_cast<VLIBC_SZLIST*>(calloc(1, sizeof(VLIBC_SZLIST)));
  if (l == nullptr) return nullptr;
  l->pszItem = static_cast<char**>(calloc(static_cast<size_t>(size), sizeof(char*)));
  if (l->pszItem == nullptr) {
    free(l);
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return nullptr;
  }
  l->nAlloc = size;
  return l;
}

void VLIBCSzListRemoveAll(VLIBC_SZLIST* l) {
  if (l == nullptr) return;
  for (int i = 0; i < l->nItem; ++i) free(l->pszItem[i]);
  l->nItem = 0;
}

void VLIBCSzListFree(VLIBC_SZLIST* l) {
  if (l == nullptr) return;
  VLIBCSzListRemoveAll(l);
  free(l->pszItem);
  free(l);
}

int VLIBCSzListPush(VLIBC_SZLIST** ppl, const char* str) {
  if (ppl == nullptr || *ppl == nullptr || str == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  VLIBC_SZLIST* l = *ppl;
  if (l->nItem == l->nAlloc) {
    int grown = l->nAlloc * 2;
    auto* items =
        static_cast<char**>(realloc(l->pszItem, static_cast<size_t>(grown) * sizeof(char*)));
    if (items == nullptr) {
      VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
      return -1;
    }
    l->pszItem = items;
    l->nAlloc = grown;
  }
  char* copy = strdup(str);
  if (copy == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  l->pszItem[l->nItem++] = copy;
  return l->nItem - 1;
}

const char* VLIBCSzListGet(const VLIBC_SZLIST* l, int i) {
  if (l == nullptr || i < 0 || i >= l->nItem) return nullptr;
  return l->pszItem[i];
}

int VLIBCSzListFind(const VLIBC_SZLIST* l, const char* str) {
  if (l == nullptr || str == nullptr) return -1;
  for (int i = 0; i < l->nItem; ++i)
    if (strcmp(l->pszItem[i], str) == 0) return i;
  return -1;
}

static int CompareCase(const void* a, const void* b) {
  return strcasecmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}
static int CompareExact(const void* a, const void* b) {
  return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

int VLIBCSzListSortItems(VLIBC_SZLIST* l, int flags) {
  if (l == nullptr) return -1;
  qsort(l->pszItem, static_cast<size_t>(l->nItem), sizeof(char*),
        (flags & VLIBC_SZLIST_SORT_CASE) ? CompareCase : CompareExact);
  return 0;
}

}  // extern "C"
