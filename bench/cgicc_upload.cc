// The same upload as `copy_cgi file DIR` done with GNU cgicc, for the
// report's comparison: cgicc reads the whole body (CONTENT_LENGTH bytes)
// into memory, parses it, and the file part is then written out and synced.
//
//   cgicc_upload DIR    stores the file part "file" as DIR/upload.bin
//
// Prints the stored path; exit status 0 when the file was stored.
#include <cgicc/Cgicc.h>
#include <cgicc/FormFile.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: cgicc_upload DIR < body\n");
    return 2;
  }
  cgicc::Cgicc cgi;
  cgicc::const_file_iterator file = cgi.getFile("file");
  if (file == cgi.getFiles().end()) {
    fprintf(stderr, "no file part\n");
    return 1;
  }
  const std::string path = std::string(argv[1]) + "/upload.bin";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const std::string& data = file->getData();
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return 1;
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (fsync(fd) != 0 || close(fd) != 0) return 1;
  printf("%s\n", path.c_str());
  return 0;
}
