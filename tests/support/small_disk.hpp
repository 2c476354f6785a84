#pragma once
// A small file system of its own for tests of a full disk: tmpfs, so only as
// root (mounted() says whether it is there); unmounted when it goes.
#include <sys/mount.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& at, const char* size) : at_(at) {
    std::filesystem::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  bool grow(const char* size) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, (std::string("size=") + size).c_str()) == 0;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// Fills the file system of `path` with that file to the last block, then
// gives `leave` bytes back (tmpfs counts whole 4 KiB pages); removing the
// file gives the room back.
inline void fill_up(const std::filesystem::path& path, std::uintmax_t leave = 0) {
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  const auto size = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, size - std::min(leave, size));
}

}  // namespace test_support
