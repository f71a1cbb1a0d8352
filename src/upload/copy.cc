// Upload to file: the copy of the file part up to its delimiter, and the
// helpers around it (temporary names,
// copy into a directory, the whole upload in one call).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/edge.h"
#include "common/log.h"
#include "upload/copy_loop.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {
namespace {

// Saves the rest of an upload request to a file. LoadUploadData reads the parameters,
// LoadUploadFileToDir picks a path through MakeTempPath, and LoadUploadFile copies the input and
// has the trailer cut off. If SliceTarget names a file, that file is used instead of a fresh
// temporary one. The outcome travels in UploadStatus, where a negative code means failure and is
// passed to the progress callback.
constexpr size_t kPathSize = 4096;

}  // namespace

int MakeTempPath(const char* dir, UploadStatus* status, char* buf, int size) {
  if (dir == nullptr || buf == nullptr || size < 1) return 0;
  // The folder as the copy will see it: no symbolic link on its path.
  UniqueFd folder(OpenFolderNoLinks(dir));
  if (!folder || faccessat(folder.get(), ".", W_OK, 0) != 0) {
    int err = errno;
    if (status != nullptr) status->code = CodeForAccess(err);
    LogError("%s:%d failed to access path=%s, reason=%s", kSrc, __LINE__, dir, strerror(err));
    return 0;
  }
  if (const char* slice = SliceTarget()) {
    snprintf(buf, static_cast<size_t>(size), "%s", slice);
    return 1;
  }
  SweepStaleTemporaries(folder.get(), dir);
  // Unpredictable, so that nobody can take the name ahead of the copy; the
  // copy gives the file this name only once it is complete.
  std::string name;
  if (!RandomTempName(&name)) {
    int err = errno;
    if (status != nullptr) status->code = -9;
    LogError("%s:%d failed to make a temporary name in path=%s, reason=%s", kSrc, __LINE__, dir,
             strerror(err));
    return 0;
  }
  snprintf(buf, static_cast<size_t>(size), "%s/%s", dir, name.c_str());
  return 1;
}

int LoadUploadFile(CgiContext* ctx, const char* path, UploadProgressFn progress,
                   UploadStatus* status, const char* boundary, const char* name,
                   const char* fileName) {
  if (ctx == nullptr || path == nullptr || *path == '\0' || boundary == nullptr ||
      name == nullptr || fileName == nullptr) {
    if (status != nullptr && status->code < 0) CallProgress(progress, status);
    return -1;
  }
  HangUpGuard hangUp;
  TargetFile target(TargetPath(path));
  const bool slice = SliceTarget() != nullptr;
  bool ok = false;
  uint64_t fileCount = 0;
  // The copy stops at the delimiter that ends the file part: a part after
  // the file never reaches the file (its fields become parameters).
  if (status != nullptr && StartRawCopy(target, slice, CodeForOpen, status, &fileCount))
    ok = CopyFilePart(PartCopy{}, ctx, target, status, progress, nullptr, boundary);
  return EndRawCopy(ok, ctx, target, name, fileName, progress, status);
}

// Returns 1 when the file was stored and -1 for everything else; the reason is in status.
int LoadUploadFileToDir(CgiContext* ctx, const char* dir, UploadProgressFn progress,
                        UploadStatus* status, const char* boundary, const char* name,
                        const char* fileName) {
  int result = -1;
  if (ctx != nullptr && dir != nullptr && *dir != '\0' && boundary != nullptr && name != nullptr &&
      fileName != nullptr) {
    char path[kPathSize] = {0};
    if (MakeTempPath(dir, status, path, sizeof path) != 0 &&
        LoadUploadFile(ctx, path, progress, status, boundary, name, fileName) == 1)
      result = 1;
  }
  // This also runs when the arguments were refused above, so a negative code from an earlier step
  // still reaches the callback.
  if (status != nullptr && status->code < 0) CallProgress(progress, status);
  return result;
}

// Returns the status code and not the result of the last step; unusable arguments give 0.
int LoadUploadData(CgiContext* ctx, const char* dir, UploadProgressFn progress) {
  if (ctx == nullptr || dir == nullptr || *dir == '\0') return 0;
  UploadStatus status = {};
  char boundary[256];
  char name[64];
  char fileName[491];
  int r = LoadUploadParams(ctx, progress, &status, boundary, sizeof boundary, name, sizeof name,
                           fileName, sizeof fileName);
  // The copy starts when the parameters were read with result 1. Any other result goes straight to
  // the code below.
  if (r == 1) r = LoadUploadFileToDir(ctx, dir, progress, &status, boundary, name, fileName);
  // A copy that fails before it writes a code (the slice file cannot be
  // read) still failed: never report it as a complete upload.
  if (r < 0 && status.code == 1) status.code = -9;
  return status.code;
}

}  // namespace upload
}  // namespace velk

// edge: internal
extern "C" int UploadMakeTempPath(const char* dir, UploadStatus* status, char* buf, int size) {
  return velk::upload::MakeTempPath(dir, status, buf, size);
}

extern "C" int VelkCgiLoadUploadFile(CgiContext* ctx, const char* path, UploadProgressFn progress,
                                     UploadStatus* status, const char* boundary, const char* name,
                                     const char* fileName) {
  // status is passed along with the fallback -1, which is also what LoadUploadFile returns when it
  // refuses its arguments.
  return velk::upload::Guarded(-1, status, __func__, [&] {
    return velk::upload::LoadUploadFile(ctx, path, progress, status, boundary, name, fileName);
  });
}

extern "C" int VelkCgiLoadUploadFileToDir(CgiContext* ctx, const char* dir,
                                          UploadProgressFn progress, UploadStatus* status,
                                          const char* boundary, const char* name,
                                          const char* fileName) {
  return velk::upload::Guarded(-1, status, __func__, [&] {
    return velk::upload::LoadUploadFileToDir(ctx, dir, progress, status, boundary, name, fileName);
  });
}

extern "C" int VelkCgiLoadUploadData(CgiContext* ctx, const char* dir, UploadProgressFn progress) {
  // The status is local to LoadUploadData, so none can be passed here. The fallback -9 is the code
  // that function sets for a failure that left no code of its own.
  return velk::Edge(-9, __func__, [&] { return velk::upload::LoadUploadData(ctx, dir, progress); });
}
