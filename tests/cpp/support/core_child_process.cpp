#include "support/core_child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelvo::test {

namespace {

/// An unnamed temporary file: the child writes into it, the parent reads it after the child
/// ended (no pipe that could fill up while nobody reads).
class TempFile {
 public:
  TempFile() : file_(std::tmpfile()) {}
  ~TempFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return file_ != nullptr ? ::fileno(file_) : -1; }

  std::string contents() const {
    std::string out;
    if (file_ == nullptr || ::lseek(fd(), 0, SEEK_SET) != 0) return out;
    char buf[4096];
    for (;;) {
      const ssize_t got = ::read(fd(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  std::FILE* file_;
};

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t w = ::write(fd, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace

ChildOutput run_in_child(const std::function<std::string()>& fn) {
  TempFile err;
  TempFile result;
  if (err.fd() < 0 || result.fd() < 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::dup2(err.fd(), 2);
    int status = 0;
    try {
      write_all(result.fd(), fn());
    } catch (...) {
      status = 1;
    }
    ::_exit(status);  // no exit handlers: the child leaves the parent's state alone
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildOutput out;
  out.result = result.contents();
  out.stderr_text = err.contents();
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

}  // namespace kelvo::test
