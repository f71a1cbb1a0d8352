// String hash and string list of the core utility library.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vlibc.h"

// The string hash: an open-addressing table (linear probing, never more than
// half full) of indexes into the entries, which are kept in the order their
// keys were first set (enumeration follows it; setting a key again keeps its
// place). Keys are never removed, so a slot is either empty or in use.
//
// An entry's key and value are one text, "key\0value\0". The first text of
// a key is cut from blocks that the hash owns and frees whole, so that
// filling a hash costs a few allocations rather than one per key. A key set
// again, and a large text, get an allocation of their own, freed as soon as
// it is replaced: the blocks hold at most one text per key.
namespace {

constexpr int32_t kEmpty = -1;
constexpr size_t kMinSlots = 16;
// Entries reserved ahead at most, whatever the hint: a process's hashes are
// mostly small, and memory reserved ahead spreads its heap over pages that
// each cost a fault; a larger table grows by doubling.
constexpr size_t kMaxHint = 16;
constexpr size_t kMinBlock = 512;
constexpr int kBlockDoublings = 7;  // blocks of 512 bytes, 1, 2, ... 32, then 64 KiB
constexpr size_t kMaxBlock = kMinBlock << kBlockDoublings;
constexpr size_t kMaxCut = kMaxBlock / 4;  // larger texts are allocations of their own

// 16 bytes, so that a table of a thousand keys spans four pages rather than
// eight, each of which a new process pays as a fault.
constexpr size_t kMaxKey = (size_t{1} << 31) - 1;

struct Entry {
  char* key;              // the text
  uint32_t hash;          // the key's hash (slots never number more than 2^32)
  uint32_t key_len : 31;  // the value follows the key's terminator
  uint32_t own : 1;       // the text is an allocation of its own, not in a block
  char* value() const { return key + key_len + 1; }
};
static_assert(sizeof(Entry) <= 16, "an entry takes 16 bytes");

// The low half of FNV-1a (64 bits), which spreads short keys that differ
// in a digit better than the 32-bit variant does; also gives the key's
// length.
uint32_t HashKey(const char* key, size_t* length) {
  uint64_t h = 14695981039346656037ull;
  const char* p = key;
  for (; *p != '\0'; ++p) {
    h ^= static_cast<unsigned char>(*p);
    h *= 1099511628211ull;
  }
  *length = static_cast<size_t>(p - key);
  return static_cast<uint32_t>(h);
}

}  // namespace

struct VLIBCSzHash {
  std::vector<Entry> entries;
  std::vector<int32_t> slots;  // a power of two of them
  std::vector<char*> blocks;
  char* unused = nullptr;  // the free end of the last block
  size_t unused_bytes = 0;

  ~VLIBCSzHash() {
    for (const Entry& e : entries)
      if (e.own) free(e.key);
    for (char* b : blocks) free(b);
  }

  // The slot that holds key, or the empty slot where it would go.
  size_t Find(const char* key, uint32_t hash) const {
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      int32_t at = slots[i];
      if (at == kEmpty) return i;
      const Entry& e = entries[static_cast<size_t>(at)];
      if (e.hash == hash && strcmp(e.key, key) == 0) return i;
    }
  }

  // Slots for n entries with the table at most half full (throws when
  // there is no memory, leaving the table as it was).
  void Reserve(size_t n) {
    size_t want = kMinSlots;
    while (want < 2 * n) want *= 2;
    if (want <= slots.size()) return;
    slots = std::vector<int32_t>(want, kEmpty);
    for (size_t i = 0; i < entries.size(); ++i)
      slots[Find(entries[i].key, entries[i].hash)] = static_cast<int32_t>(i);
  }

  // size bytes (at most kMaxCut) from the blocks, starting a new one when
  // the last is short; NULL when there is no memory.
  char* Cut(size_t size) {
    if (size > unused_bytes) {
      size_t block = blocks.size() < kBlockDoublings ? kMinBlock << blocks.size() : kMaxBlock;
      block = std::max(block, size);
      auto* b = static_cast<char*>(malloc(block));
      if (b == nullptr) return nullptr;
      try {
        blocks.push_back(b);
      } catch (...) {
        free(b);
        return nullptr;
      }
      unused = b;
      unused_bytes = block;
    }
    char* text = unused;
    unused += size;
    unused_bytes -= size;
    return text;
  }

  // Makes e's text "key\0value\0": cut from the blocks for a new key
  // (first), else an allocation of its own; false when there is no memory.
  bool MakeText(const char* key, size_t key_len, const char* value, bool first, Entry* e) {
    size_t value_len = strlen(value);
    size_t size = key_len + value_len + 2;
    bool own = !first || size > kMaxCut;
    auto* text = static_cast<char*>(own ? malloc(size) : Cut(size));
    if (text == nullptr) return false;
    memcpy(text, key, key_len + 1);
    memcpy(text + key_len + 1, value, value_len + 1);
    e->key = text;
    e->key_len = static_cast<uint32_t>(key_len) & kMaxKey;
    e->own = own ? 1 : 0;
    return true;
  }
};

extern "C" {

// size is a hint: the keys expected.
VLIBC_SZHASH* VLIBCSzHashAlloc(int size) {
  auto* h = new (std::nothrow) VLIBCSzHash;
  if (h == nullptr) return nullptr;
  try {
    size_t n = size > 0 ? std::min(static_cast<size_t>(size), kMaxHint) : 0;
    h->entries.reserve(n);
    h->Reserve(n);
  } catch (...) {
    delete h;
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return nullptr;
  }
  return h;
}

int VLIBCSzHashSetValue(VLIBC_SZHASH** pph, const char* key, const char* value) {
  if (pph == nullptr || *pph == nullptr || key == nullptr || value == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  VLIBCSzHash* h = *pph;
  size_t key_len;
  const uint32_t hash = HashKey(key, &key_len);
  if (key_len > kMaxKey) {
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  size_t slot = h->Find(key, hash);
  if (h->slots[slot] != kEmpty) {
    // The new text is made before the old one goes: value may point into it.
    Entry& e = h->entries[static_cast<size_t>(h->slots[slot])];
    const Entry old = e;
    if (!h->MakeText(key, key_len, value, false, &e)) {
      VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
      return -1;
    }
    if (old.own) free(old.key);
    return 0;
  }
  try {
    if (h->entries.size() >= INT32_MAX) throw std::bad_alloc();
    if (2 * (h->entries.size() + 1) > h->slots.size()) {
      h->Reserve(h->entries.size() + 1);
      slot = h->Find(key, hash);
    }
    // The entries grow fourfold: room not yet used is never touched, so it
    // costs no page, while every copy to a larger array touches the new
    // one's pages afresh (doubling touched twice the final array).
    if (h->entries.size() == h->entries.capacity()) h->entries.reserve(4 * h->entries.size());
    h->entries.push_back(Entry{nullptr, hash, 0, 0});
  } catch (...) {
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  // Made in place (the entry is not copied after).
  if (!h->MakeText(key, key_len, value, true, &h->entries.back())) {
    h->entries.pop_back();
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  h->slots[slot] = static_cast<int32_t>(h->entries.size() - 1);
  return 0;
}

const char* VLIBCSzHashGetValue(const VLIBC_SZHASH* ph, const char* key) {
  if (ph == nullptr || key == nullptr) return nullptr;
  size_t key_len;
  int32_t at = ph->slots[ph->Find(key, HashKey(key, &key_len))];
  return at == kEmpty ? nullptr : ph->entries[static_cast<size_t>(at)].value();
}

int VLIBCSzHashEnumKey(const VLIBC_SZHASH* ph, VLIBC_SZLIST** ppl) {
  if (ph == nullptr || ppl == nullptr) return -1;
  if (*ppl == nullptr &&
      (*ppl = VLIBCSzListAlloc(static_cast<int>(ph->entries.size()) + 1)) == nullptr)
    return -1;
  for (const Entry& e : ph->entries)
    if (VLIBCSzListPush(ppl, e.key) < 0) return -1;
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
