#include "vantrel/native/bundle_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace vantrel::native::bundle_file {
namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// Closes the descriptor on every way out of the read.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

FileText Refused(Refusal refusal, std::string reason = {}) {
  FileText refused;
  refused.refusal = refusal;
  refused.reason = std::move(reason);
  return refused;
}

// Absolute, symbolic links resolved as far as the path exists, "." and ".."
// applied, and no trailing separator (which would be an empty last
// component).
fs::path Resolved(const fs::path& path, std::error_code& error) {
  fs::path resolved = fs::absolute(path.empty() ? fs::path(".") : path, error);
  if (error) return {};
  resolved = fs::weakly_canonical(resolved, error);
  return resolved.has_filename() ? resolved : resolved.parent_path();
}

// True when `inner` has every component of `outer` and at least one more.
bool StrictlyBelow(const fs::path& outer, const fs::path& inner) {
  const auto [outer_end, inner_rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end() && inner_rest != inner.end();
}

}  // namespace

FileText ReadRegularFile(const fs::path& path, std::uintmax_t max_bytes) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return Refused(Refusal::kMissing);
  if (error) return Refused(Refusal::kUnreadable, error.message());
  if (!fs::is_regular_file(status)) return Refused(Refusal::kNotRegularFile);

  // Non-blocking, so that a FIFO swapped in after the status query cannot
  // hold the open; the descriptor's own type settles it.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Refused(Refusal::kUnreadable, ErrnoText(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Refused(Refusal::kUnreadable, ErrnoText(errno));
  if (!S_ISREG(opened.st_mode)) return Refused(Refusal::kNotRegularFile);
  if (opened.st_size > 0 && static_cast<std::uintmax_t>(opened.st_size) > max_bytes) {
    return Refused(Refusal::kTooLarge);
  }

  FileText read;
  read.text.reserve(static_cast<std::size_t>(std::max<off_t>(opened.st_size, 0)));
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof(buffer));
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return Refused(Refusal::kUnreadable, ErrnoText(errno));
    }
    read.text.append(buffer, static_cast<std::size_t>(count));
    if (read.text.size() > max_bytes) return Refused(Refusal::kTooLarge);
  }
  return read;
}

bool Exists(const fs::path& path) noexcept {
  std::error_code error;
  return fs::status(path, error).type() != fs::file_type::not_found;
}

std::string EntryRefusal(const fs::path& directory, const std::string& entry) {
  std::string quoted = "'";
  for (const char c : entry) {
    if (c == '\0') {
      quoted += "\\u0000";  // as JSON writes it; a raw NUL would end the message
    } else {
      quoted += c;
    }
  }
  quoted += "' ";
  // A NUL would end the name the system sees early, so the file opened
  // would not be the one checked here.
  if (entry.find('\0') != std::string::npos) return quoted + "contains a NUL character";
  const fs::path relative(entry);
  if (relative.has_root_path()) return quoted + "is an absolute path";
  std::error_code error;
  const fs::path folder = Resolved(directory, error);
  if (error) return quoted + "cannot be resolved: " + error.message();
  const fs::path target = Resolved(directory / relative, error);
  if (error) return quoted + "cannot be resolved: " + error.message();
  if (!StrictlyBelow(folder, target)) return quoted + "resolves outside the bundle directory";
  return {};
}

}  // namespace vantrel::native::bundle_file
