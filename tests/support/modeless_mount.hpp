#pragma once
// Test support: a folder seen through bindfs as a file system that keeps no modes, as a Windows
// drive under WSL or a CIFS share is: every file and folder shows 0777, and a chmod is ignored or
// refused. Unmounted at scope exit.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace talvoreen::testing {

class ModelessMount {
 public:
  enum class Chmod { ignored, refused };

  // Shows `source` at `target` (an empty folder); ready() tells whether the mount stands, and
  // why_not() why not (no bindfs, no FUSE here, no right to mount).
  // With `read_only` nothing can be written there either.
  ModelessMount(const std::string& source, const std::string& target, Chmod chmod, bool read_only = false)
      : target_(target) {
    const std::string flag = chmod == Chmod::ignored ? "--chmod-ignore" : "--chmod-deny";
    if (run({"bindfs", "--version"}) != 0) {
      why_not_ = "bindfs is not installed (Debian package bindfs)";
      return;
    }
    std::vector<std::string> argv = {"bindfs", "--perms=a+rwx", flag, "--no-allow-other"};
    if (read_only) argv.emplace_back("-r");
    argv.insert(argv.end(), {source, target});
    if (run(argv) != 0) {
      why_not_ = "bindfs could not mount " + target + " (no FUSE device, or no right to mount)";
      return;
    }
    mounted_ = true;
  }
  ~ModelessMount() {
    if (!mounted_) return;
    if (run({"fusermount3", "-u", target_}) != 0 && run({"fusermount", "-u", target_}) != 0) {
      run({"umount", "-l", target_});
    }
  }
  ModelessMount(const ModelessMount&) = delete;
  ModelessMount& operator=(const ModelessMount&) = delete;

  bool ready() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  // Runs a program without a shell, its output dropped; its exit status, -1 when it cannot run.
  static int run(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string target_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace talvoreen::testing
