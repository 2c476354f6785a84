#pragma once
// Opening a vault file for reading. Only regular files are read: a FIFO
// without a writer would block open() for good, and a device can stream
// without end.
#include <expected>
#include <string>

namespace vault {

// A read-only descriptor, closed with the object.
class RegularFile {
 public:
  RegularFile() = default;
  explicit RegularFile(int fd) : fd_(fd) {}
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept : fd_(other.release()) {}
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct OpenFileError {
  int number = 0;    // errno of the failed call; 0 for a file that is not regular
  std::string text;  // the system's text, or "not a regular file"
  // Out of descriptors (EMFILE, ENFILE): the file itself may be fine later.
  bool out_of_descriptors() const;
};

// Opens `path` (a final link followed) without blocking, checks the type on
// the opened descriptor, then turns blocking reads back on.
[[nodiscard]] std::expected<RegularFile, OpenFileError> open_regular_file(const std::string& path);

// The whole content of a regular file opened as above.
[[nodiscard]] std::expected<std::string, OpenFileError> read_regular_file(const std::string& path);

}  // namespace vault
