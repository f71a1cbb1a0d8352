/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_UPLOAD_H
#define VELKCGI_UPLOAD_H

#ifdef __cplusplus
extern "C" {
#endif

/* File upload: a multipart/form-data body (RFC 7578) read from the raw
 * standard-input descriptor, with a select() wait before every read so that
 * a stalled client ends in a time-out.
 *
 * The usual sequence: VelkCgiIsUploadRequest, VelkCgiLoadUploadParams (the
 * ordinary fields become request parameters and the input stops at the
 * first byte of the file data), then one copy (VelkCgiLoadUploadFile,
 * ...ToDir, ...NoTruncate or ...BW) with the same UploadStatus, boundary,
 * name and file name. A stored file is published as two request
 * parameters: "<form name>_tmp" holds its path, "<form name>" the client's
 * file name (reduced to its last path component).
 *
 * The boundary must be a token or quoted string of 1 to 70 characters that
 * multipart allows; the form and file names are the Content-Disposition
 * parameters "name" and "filename", taken by name. A copy stores exactly
 * the file part's bytes, wherever the part lies in the body: the fields
 * after it become request parameters too, an empty file part is skipped,
 * and another file part fails the copy with VELKCGI_UPLOAD_MOREFILES (a
 * form with several file inputs is read with VelkCgiLoadUploadAll).
 *
 * Results: the loaders 1 (file part reached), 2 (form without a file) or
 * -1; the copies 1 or -1. The reason of a failure is UploadStatus.code.
 * Form field and file-part names that end in "_tmp" are refused (-9), so a
 * client can never choose the name under which a stored path is published.
 *
 * Files are created with mode 0666 under the process's file-creation mask
 * (the library never changes the mask; a caller that wants another mode
 * sets it on the stored file). A target is removed and then created anew
 * (never through a symbolic link); a slice file is appended to only when it
 * is a regular file of the effective user, not a link, with no other name
 * (hard link). A copy that fails
 * after its open removes its target, also when it is ended by SIGTERM,
 * SIGHUP or SIGPIPE (see below); what cannot be opened is left alone.
 * Before a copy reports success, the file's final size and its directory
 * entry are synced to the disk. The loaders that choose temporary names
 * (...ToDir, VelkCgiLoadUploadData, VelkCgiLoadUploadAll) first remove, once
 * per process, the "upload_tmp.*" regular files of the effective user in
 * their directory that were last written more than upload_tmp_max_hours
 * ago (velkinfo.conf; default 24, 0 keeps them).
 *
 * Process-wide state: the bytes consumed by VelkCgiLoadUploadNumParams, the
 * sequence of temporary names and the hang-up flag of VelkCgiRecvHup. While
 * a copy runs, SIGTERM, SIGHUP and SIGPIPE, where their action is the
 * default, are caught and blocked outside the copy's waits; when the copy
 * ends (its partial file removed), the earlier actions and mask come back
 * and a caught signal is raised again. */

/* Progress and result of one upload; the caller owns it and passes the same
 * record to every call of the request. */
typedef struct UploadStatus {
  uint64_t received; /* bytes of the body read so far */
  uint64_t total;    /* bytes the body holds (CONTENT_LENGTH) */
  int32_t code;      /* 1, or one of the negative codes below */
} UploadStatus;

/* Values of UploadStatus.code. */
#define VELKCGI_UPLOAD_OK 1
#define VELKCGI_UPLOAD_EPERM (-1)        /* permission denied */
#define VELKCGI_UPLOAD_ENOSPC (-2)       /* no space */
#define VELKCGI_UPLOAD_EROFS (-3)        /* read-only file system */
#define VELKCGI_UPLOAD_EIO (-4)          /* bad descriptor, I/O error, missing directory */
#define VELKCGI_UPLOAD_INCOMPLETE (-5)   /* body incomplete or longer than announced */
#define VELKCGI_UPLOAD_NOLENGTH (-6)     /* no usable CONTENT_LENGTH */
#define VELKCGI_UPLOAD_TIMEOUT (-7)      /* no data in time */
#define VELKCGI_UPLOAD_NOFILENAME (-8)   /* the file part has no file name */
#define VELKCGI_UPLOAD_FAILED (-9)       /* malformed form data, read errors, other */
#define VELKCGI_UPLOAD_NAMETOOLONG (-10) /* target path too long */
#define VELKCGI_UPLOAD_EDQUOT (-11)      /* quota exceeded */
#define VELKCGI_UPLOAD_MOREFILES (-12)   /* another file part follows: see VelkCgiLoadUploadAll */
#define VELKCGI_UPLOAD_CLOSED (-14)      /* the client went away (bandwidth copy) */
#define VELKCGI_UPLOAD_EFBIG (-15)       /* file too large */

/* Called with received and total; the result is ignored. May be NULL. */
typedef int (*UploadProgressFn)(uint64_t received, uint64_t total);
/* Chunk size for the next read of VelkCgiLoadUploadFileNoTruncate: called
 * with the byte count of the previous write (0 before the first), received
 * and total; results outside 1..65536 mean 65536. */
typedef uint64_t (*UploadReadSizeFn)(int64_t lastWritten, uint64_t received, uint64_t total);
/* Moves the data itself instead of the library (and advances the status
 * record the caller holds); called once, result ignored. */
typedef int (*UploadTransferFn)(void);

/* ---- loaders: form fields into request parameters ----------------------- */
/* Stores the fields before the file part (VelkCgiSetCGIParam) and fills
 * boundary (the line "--" + boundary of CONTENT_TYPE), name (the file
 * part's form name) and fileName (the client's file name). Sizes in bytes,
 * terminator included. 1, 2 or -1 (see above). */
VELKCGI_EXPORT int VelkCgiLoadUploadParams(CgiContext *ctx, UploadProgressFn progress,
                                           UploadStatus *status, char *boundary, int boundarySize,
                                           char *name, int nameSize, char *fileName,
                                           int fileNameSize);
/* Loads at most count fields (0: all up to the file part). 1 when count
 * fields (or, for 0, the file part) were reached, 2 at the closing line, -1.
 * A later VelkCgiLoadUploadParams or VelkCgiLoadUploadAll subtracts what
 * this call consumed from CONTENT_LENGTH. */
VELKCGI_EXPORT int VelkCgiLoadUploadNumParams(CgiContext *ctx, int count, UploadProgressFn progress,
                                              UploadStatus *status, char *boundary,
                                              int boundarySize);
/* Continues after VelkCgiLoadUploadNumParams with its status and boundary:
 * reads the boundary line that call left unread, then as
 * VelkCgiLoadUploadParams. */
VELKCGI_EXPORT int VelkCgiLoadUploadRestParams(CgiContext *ctx, UploadProgressFn progress,
                                               UploadStatus *status, const char *boundary,
                                               char *name, int nameSize, char *fileName,
                                               int fileNameSize);

/* ---- copies: the file data into a file --------------------------------- */
/* Copies the file data into path up to the delimiter that ends the part,
 * then reads the rest of the body (see above). 1 or -1. */
VELKCGI_EXPORT int VelkCgiLoadUploadFile(CgiContext *ctx, const char *path,
                                         UploadProgressFn progress, UploadStatus *status,
                                         const char *boundary, const char *name,
                                         const char *fileName);
/* The same into a new temporary file "<dir>/upload_tmp.<hex>". */
VELKCGI_EXPORT int VelkCgiLoadUploadFileToDir(CgiContext *ctx, const char *dir,
                                              UploadProgressFn progress, UploadStatus *status,
                                              const char *boundary, const char *name,
                                              const char *fileName);
/* Fields and file in one call, the file into dir. The final code: 1 when
 * complete (also for a form without a file), negative otherwise; 0 when
 * ctx or dir is missing or dir is empty. */
VELKCGI_EXPORT int VelkCgiLoadUploadData(CgiContext *ctx, const char *dir,
                                         UploadProgressFn progress);
/* The copy of VelkCgiLoadUploadFile with options: readSize (the size of
 * each read), counter (bytes written, added to) and transfer may be NULL.
 * 1 or -1. */
VELKCGI_EXPORT int VelkCgiLoadUploadFileNoTruncate(CgiContext *ctx, const char *path,
                                                   UploadProgressFn progress, UploadStatus *status,
                                                   UploadReadSizeFn readSize, const char *boundary,
                                                   const char *name, const char *fileName,
                                                   uint64_t *counter, UploadTransferFn transfer);

/* ---- slice uploads: one file sent as several requests ------------------ */
/* 1 when HTTP_X_TYPE_NAME is "SLICEUPLOAD" (any case). */
VELKCGI_EXPORT int VelkCgiIsSliceUploadRequest(void);
/* VELK_SLICE_TMP_FILE (owned by the environment) or NULL. With a slice
 * request this file, which must exist, receives the pieces. */
VELKCGI_EXPORT const char *VelkCgiSliceUploadTmpFile(void);
/* 1 when HTTP_X_FILE_CHUNK_END is "true" (any case): the last piece. */
VELKCGI_EXPORT int VelkCgiIsSliceUploadFinish(void);
/* HTTP_X_FILE_SIZE, else the body length (0 when unusable). */
VELKCGI_EXPORT int64_t VelkCgiGetUploadFileSize(void);
/* 1 when CONTENT_TYPE contains "multipart/form-data", else
 * VelkCgiIsSliceUploadRequest(). */
VELKCGI_EXPORT int VelkCgiIsUploadRequest(void);

/* ---- bandwidth-limited upload ----------------------------------------- */
/* SIGHUP handler (the library installs none):
 *   signal(SIGHUP, (void (*)(int))VelkCgiRecvHup);
 * A running VelkCgiLoadUploadFileBW passes the hang-up on to the bandwidth
 * service before its next read. Only stores a flag. */
VELKCGI_EXPORT void VelkCgiRecvHup(void);
/* VelkCgiLoadUploadFile paced by the upload limit of user. When the client
 * is gone: code -14, the file removed, and SIGTERM to the parent process
 * while it is still the one that started this process. 1 or -1. */
VELKCGI_EXPORT int VelkCgiLoadUploadFileBW(CgiContext *ctx, const char *path,
                                           UploadProgressFn progress, UploadStatus *status,
                                           const char *boundary, const char *name,
                                           const char *fileName, const char *user);

/* ---- whole-body upload ------------------------------------------------- */
/* Reads the whole body: every ordinary field (values may span lines) and
 * every file part's client file name go into *params, and for each file
 * part with a file name "<form name>_tmp" -> stored path into *files; the
 * files are written to new temporary files in dir. Client file names are
 * reduced to their last component; field values together stay within
 * form_body_max_bytes (login.conf, default 1 MiB). On failure the files
 * this call stored are removed. Both hashes exist before the call
 * (VLIBCSzHashAlloc) and stay the caller's. 1 or a negative code. */
VELKCGI_EXPORT int VelkCgiLoadUploadAll(struct VLIBCSzHash **params, struct VLIBCSzHash **files,
                                        const char *dir, UploadProgressFn progress);

#ifdef __cplusplus
}
#endif
#endif
