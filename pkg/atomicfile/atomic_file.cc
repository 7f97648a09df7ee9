#include "pkg/atomicfile/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace atomicfile {
namespace {

text::Error Failed(const char* step, const std::string& file) {
  return text::Errorf("{} {}: {}", step, file, std::strerror(errno));
}

text::Error WriteAll(int fd, const std::string& content, const std::string& tmp) {
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed("write", tmp);
    done += static_cast<size_t>(n);
  }
  return {};
}

// The process's umask. Reading it through umask(2) means setting it for a
// moment, which races with other threads creating files (the API server has
// several), so Linux's own report of it comes first.
mode_t CurrentUmask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask);
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

text::Error Write(const std::string& path, const std::string& content, const Options& options) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Failed("create a temporary file for", path);
  text::Error err;
  // mkstemp makes the file 0600 whatever was asked.
  if (::fchmod(fd, options.mode & ~CurrentUmask()) != 0) err = Failed("chmod", tmp);
  if (!err) err = WriteAll(fd, content, tmp);
  if (!err && options.durable && ::fsync(fd) != 0) err = Failed("flush", tmp);
  if (::close(fd) != 0 && !err) err = Failed("close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = text::Errorf("rename {} to {}: {}", tmp, path, std::strerror(errno));
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace atomicfile
