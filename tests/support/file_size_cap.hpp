#pragma once
// Test support: while an object lives, files of this process may not grow past a size, so a write
// beyond it fails with EFBIG (root included, which file permissions would not stop).
#include <sys/resource.h>

#include <csignal>

namespace talvoreen::testing {

class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = old_;
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

}  // namespace talvoreen::testing
