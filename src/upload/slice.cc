// Slice uploads: one file sent as a series of requests, each an ordinary
// multipart upload whose file part carries the next piece. The pieces are
// appended to the file named by VELK_SLICE_TMP_FILE, which whoever sets the
// variable has created beforehand.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "common/edge.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {
namespace {

bool EnvIs(const char* var, const char* value) {
  const char* v = getenv(var);
  return v != nullptr && strcasecmp(v, value) == 0;
}

}  // namespace

int IsSliceUploadRequest() { return EnvIs("HTTP_X_TYPE_NAME", "SLICEUPLOAD") ? 1 : 0; }

const char* SliceUploadTmpFile() { return getenv("VELK_SLICE_TMP_FILE"); }

int IsSliceUploadFinish() { return EnvIs("HTTP_X_FILE_CHUNK_END", "true") ? 1 : 0; }

int64_t GetUploadFileSize() {
  const char* v = getenv("HTTP_X_FILE_SIZE");
  if (v != nullptr) return strtoll(v, nullptr, 10);
  return static_cast<int64_t>(UploadContentLength());
}

int IsUploadRequest() {
  const char* type = getenv("CONTENT_TYPE");
  if (type != nullptr && strstr(type, "multipart/form-data") != nullptr) return 1;
  return IsSliceUploadRequest();
}

const char* SliceTarget() {
  if (IsSliceUploadRequest() != 1) return nullptr;
  const char* file = SliceUploadTmpFile();
  return file != nullptr && *file != '\0' ? file : nullptr;
}

}  // namespace upload
}  // namespace velk

extern "C" int VelkCgiIsSliceUploadRequest(void) {
  return velk::Edge(0, __func__, [] { return velk::upload::IsSliceUploadRequest(); });
}

extern "C" const char* VelkCgiSliceUploadTmpFile(void) {
  return velk::Edge(static_cast<const char*>(nullptr), __func__,
                    [] { return velk::upload::SliceUploadTmpFile(); });
}

extern "C" int VelkCgiIsSliceUploadFinish(void) {
  return velk::Edge(0, __func__, [] { return velk::upload::IsSliceUploadFinish(); });
}

extern "C" int64_t VelkCgiGetUploadFileSize(void) {
  return velk::Edge(int64_t{0}, __func__, [] { return velk::upload::GetUploadFileSize(); });
}

extern "C" int VelkCgiIsUploadRequest(void) {
  return velk::Edge(0, __func__, [] { return velk::upload::IsUploadRequest(); });
}
