#pragma once

// Opening the files of a model bundle. A bundle is a folder of data that
// people exchange, so nothing in it is trusted to be what its name says: a
// file is read only when it is a regular file (a FIFO, a device such as
// /dev/stdin or a socket would block the reader or never end), and a file
// name that a manifest lists must lead to a file inside the folder.
//
// The shaper's model readers, the joint tracker's bundle reader and the
// arm-model file's reader use these functions and word the refusals in their
// own errors, so this header knows none of their error types. Compiled into each library that uses it;
// nothing here is exported. Every function may run on several threads at once.

#include <cstdint>
#include <filesystem>
#include <string>

#pragma GCC visibility push(hidden)

namespace vantrel::native::bundle_file {

/// The largest file of a bundle that is read, in bytes (256 MiB). Bundles
/// hold kilobytes to a few megabytes of JSON; reading and parsing a file of
/// gigabytes would exhaust memory before any check could name it.
inline constexpr std::uintmax_t kMaxBundleFileBytes = std::uintmax_t{256} << 20;

/// Why a file was not read.
enum class Refusal {
  kNone,            ///< read completely
  kMissing,         ///< nothing exists at the path
  kNotRegularFile,  ///< a directory, device, FIFO or socket: never opened
  kUnreadable,      ///< the status query, the open or a read failed
  kTooLarge,        ///< more than the caller's bound: refused before it is read
};

/// What `ReadRegularFile` found.
struct FileText {
  Refusal refusal = Refusal::kNone;
  /// The system's own words for a kUnreadable refusal ("File name too
  /// long", "Permission denied"); empty otherwise.
  std::string reason;
  /// The whole file, byte for byte, when `refusal` is kNone.
  std::string text;
};

/// Reads all of `path` when it is, symbolic links followed, a regular file
/// of at most `max_bytes` (a bundle's files: kMaxBundleFileBytes; files of
/// a few kilobytes, such as an arm model, take a tighter bound). The type is
/// checked before the file is opened and again on the opened descriptor,
/// which is opened without blocking, so a file replaced by a FIFO in
/// between is refused as well; the
/// size is checked on the opened descriptor before anything is read, and
/// again as it is read (a file that grows meanwhile). Never throws for what
/// it finds; only std::bad_alloc escapes.
FileText ReadRegularFile(const std::filesystem::path& path, std::uintmax_t max_bytes = kMaxBundleFileBytes);

/// False only when nothing exists at `path`. A status that cannot be
/// queried (a name too long, a folder that may not be searched) counts as
/// something there, which the reading then refuses with the system's reason.
bool Exists(const std::filesystem::path& path) noexcept;

/// Why `entry`, a file name listed in a manifest of the bundle in
/// `directory`, does not name a file inside that folder; empty when it does.
///
/// The entry must be a relative path without NUL characters, and
/// `directory / entry`, with symbolic links resolved as far as the path
/// exists and ".." applied, must lie strictly below `directory` resolved the
/// same way. A refusal is the entry in single quotes (a NUL written \u0000)
/// and one of "is an absolute path", "contains a NUL character", "resolves
/// outside the bundle directory", "cannot be resolved: <system's words>".
/// Whether the file exists and is regular is left to the reading.
std::string EntryRefusal(const std::filesystem::path& directory, const std::string& entry);

}  // namespace vantrel::native::bundle_file

#pragma GCC visibility pop
