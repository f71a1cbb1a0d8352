// Slice uploads: one file sent as a series of requests, each an ordinary
// multipart upload whose file part carries the next piece. The pieces are
// appended to the file named by VELK_SLICE_TMP_FILE, which whoever sets the
// variable has created beforehand.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "upload/upload_internal.h"

extern "C" {

VELKCGI_EXPORT int VelkCgiIsSliceUploadRequest(void) {
  const char* v = getenv("HTTP_X_TYPE_NAME");
  return v != nullptr && strcasecmp(v, "SLICEUPLOAD") == 0 ? 1 : 0;
}

VELKCGI_EXPORT const char* VelkCgiSliceUploadTmpFile(void) { return getenv("VELK_SLICE_TMP_FILE"); }

VELKCGI_EXPORT int VelkCgiIsSliceUploadFinish(void) {
  const char* v = getenv("HTTP_X_FILE_CHUNK_END");
  return v != nullptr && strcasecmp(v, "true") == 0 ? 1 : 0;
}

VELKCGI_EXPORT int64_t VelkCgiGetUploadFileSize(void) {
  const char* v = getenv("HTTP_X_FILE_SIZE");
  if (v != nullptr) return strtoll(v, nullptr, 10);
  return static_cast<int64_t>(UploadContentLength());
}

VELKCGI_EXPORT int VelkCgiIsUploadRequest(void) {
  const char* type = getenv("CONTENT_TYPE");
  if (type != nullptr && strstr(type, "multipart/form-data") != nullptr) return 1;
  return VelkCgiIsSliceUploadRequest();
}

}  // extern "C"

namespace velk {
namespace upload {

const char* SliceTarget() {
  if (VelkCgiIsSliceUploadRequest() != 1) return nullptr;
  const char* file = VelkCgiSliceUploadTmpFile();
  return file != nullptr && *file != '\0' ? file : nullptr;
}

}  // namespace upload
}  // namespace velk
