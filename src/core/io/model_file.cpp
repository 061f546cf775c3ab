// model_file.cpp: the top record of the model file and the file system side of saving and loading.
#include "io/model_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <optional>

#include "data/binned_data.hpp"
#include "io/json_values.hpp"
#include "io/json_writer.hpp"
#include "io/model_check.hpp"
#include "io/model_codec.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

constexpr std::array<RecordField, 2> kSnapshotFields = {RecordField{"format_version", false},
                                                        RecordField{"model", false}};
constexpr RecordShape kSnapshotShape{"struct ModelSnapshot", "struct ModelSnapshot with 2 elements",
                                     kSnapshotFields, true};

std::string os_text(int err) { return std::strerror(err); }

[[noreturn]] void fail_write(const std::string& path, const std::string& reason) {
  throw OsError("write model '" + path + "': " + reason);
}

[[noreturn]] void fail_read(const std::string& path, const std::string& reason) {
  throw OsError("read model '" + path + "': " + reason);
}

// Closes on scope exit unless released; a close that fails after a complete write is reported by
// the caller through close_checked instead.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  int close_checked() {
    const int result = ::close(fd);
    fd = -1;
    return result == 0 ? 0 : errno;
  }
};

// Writes every byte; 0 on success, else the errno. Interrupted writes are retried, and a write that
// takes no byte counts as a failure rather than a reason to spin.
int write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a save really replaces: symbolic links are followed to their final target (which need
// not exist yet), so that the link itself survives the rename. nullopt when the chain is too long
// or unreadable; the caller then writes in place, where open() reports the real error.
std::optional<std::string> resolve_links(const std::string& path) {
  std::string target = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<std::size_t>(n) >= link.size()) return std::nullopt;
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return std::nullopt;
    target = link[0] == '/' ? link : dir_of(target) + "/" + link;
  }
  return std::nullopt;
}

// The permission bits a newly created file gets: 0666 less the process's umask, read without
// changing it where the system can tell.
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(0666 & ~std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Writes the whole document to an open file: 0 on success, else the errno.
using TextWrite = std::function<int(int fd)>;

// Opened without blocking: a FIFO with no reader fails at once (ENXIO) instead of waiting for one
// forever. Once open, the writes block as usual, so a slow reader gets the whole text.
void write_in_place(const std::string& path, const std::string& target, const TextWrite& text) {
  FileDescriptor file{
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666)};
  if (file.fd < 0) fail_write(path, os_text(errno));
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    fail_write(path, os_text(errno));
  }
  if (const int err = text(file.fd)) fail_write(path, os_text(err));
  if (const int err = file.close_checked()) fail_write(path, os_text(err));
}

void write_model_text(const std::string& path, const TextWrite& text) {
  if (path.find('\0') != std::string::npos) fail_write(path, std::string(kNulInPath));
  const std::optional<std::string> resolved = resolve_links(path);
  if (!resolved) {
    write_in_place(path, path, text);
    return;
  }
  const std::string& target = *resolved;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    write_in_place(path, target, text);
    return;
  }
  // The rename needs only the folder's write right, so it would replace a file its owner made
  // read-only; such a file is refused as the in-place write would refuse it.
  if (exists && ::access(target.c_str(), W_OK) != 0) fail_write(path, os_text(errno));
  // A short name: one built from the target's name would pass the 255-byte limit for long names
  // and fall back to the in-place write. A crash between mkstemp and the rename leaves this file
  // behind; nothing else can.
  std::string temp = dir_of(target) + "/.vnt-XXXXXX";
  FileDescriptor file{::mkstemp(temp.data())};
  if (file.fd < 0) {
    // No temporary file can be made here (a read-only folder with a writable file, a missing
    // folder): the in-place write either works or reports the real reason.
    write_in_place(path, target, text);
    return;
  }
  const auto abandon = [&](int err) {
    file.close_checked();
    ::unlink(temp.c_str());
    fail_write(path, os_text(err));
  };
  const mode_t mode = exists ? static_cast<mode_t>(st.st_mode & 07777) : new_file_mode();
  if (::fchmod(file.fd, mode) != 0) abandon(errno);
  int written = 0;
  try {
    written = text(file.fd);
  } catch (...) {
    // The text is made as it is written: a failure to make it (out of memory) leaves no
    // temporary file behind either.
    file.close_checked();
    ::unlink(temp.c_str());
    throw;
  }
  if (written != 0) abandon(written);
  // The data must be on disk before the rename makes it the file, or a crash could leave an
  // empty file where the earlier model was.
  if (::fsync(file.fd) != 0) abandon(errno);
  if (const int err = file.close_checked()) {
    ::unlink(temp.c_str());
    fail_write(path, os_text(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    fail_write(path, os_text(err));
  }
}

std::string read_model_bytes(const std::string& path) {
  if (path.find('\0') != std::string::npos) fail_read(path, std::string(kNulInPath));
  // Without blocking: opening a FIFO that has no writer would otherwise wait for one forever.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) fail_read(path, os_text(errno));
  // Only a regular file has an end: a device such as /dev/zero would be read until memory runs
  // out, and a pipe may never end. A folder keeps the reason the read itself gives.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail_read(path, os_text(errno));
  if (S_ISDIR(st.st_mode)) fail_read(path, os_text(EISDIR));
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) fail_read(path, os_text(ENODEV));
  if (!S_ISREG(st.st_mode)) fail_read(path, os_text(EINVAL));
  std::string bytes;
  try {
    if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 1 << 16> chunk;
    while (true) {
      const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_read(path, os_text(errno));
      }
      if (n == 0) break;
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    fail_read(path, os_text(ENOMEM));
  } catch (const std::length_error&) {
    fail_read(path, os_text(EFBIG));
  }
  return bytes;
}

void write_model_document(JsonWriter& w, const VarnoltModel& model) {
  w.begin_object();
  w.key("format_version");
  w.u64(kModelFormatVersion);
  w.key("model");
  write_model_record(w, model);
  w.end_object();
}

// The pieces the writer hands to the file at a time while it makes the text.
constexpr std::size_t kWriteChunkBytes = std::size_t{1} << 20;

// A write that failed, thrown from the writer's sink to stop making text nobody will read.
struct WriteFailed {
  int err;
};

}  // namespace

std::string model_file_text(const VarnoltModel& model) {
  JsonWriter w;
  write_model_document(w, model);
  return w.take();
}

ModelSnapshot parse_model_file(std::string_view bytes) {
  JsonReader r(bytes);
  ModelSnapshot snapshot;
  read_record(r, kSnapshotShape, [&](std::size_t i) {
    if (i == 0) {
      snapshot.format_version = read_u32(r);
    } else {
      snapshot.model = read_model_record_value(r);
    }
  });
  r.finish();
  return snapshot;
}

void save_model_file(const VarnoltModel& model, const std::string& path) {
  // A fit of 0 rounds keeps its training bins and no tree: trained, it predicts its start scores
  // and saves them like any other fit.
  if (!model.binned.has_value()) throw RuntimeError(std::string(kNotTrainedForSave));
  // The text goes to the file as it is made, a chunk at a time: the text of a large model (its
  // binned training matrix) is never held whole beside the model.
  write_model_text(path, [&](int fd) {
    JsonWriter w;
    w.stream_to(
        [fd](std::string_view part) {
          if (const int err = write_all(fd, part)) throw WriteFailed{err};
        },
        kWriteChunkBytes);
    try {
      write_model_document(w, model);
      w.flush();
    } catch (const WriteFailed& failed) {
      return failed.err;
    }
    return 0;
  });
}

VarnoltModel load_model_file(const std::string& path) {
  ModelSnapshot snapshot;
  {
    const std::string bytes = read_model_bytes(path);
    try {
      snapshot = parse_model_file(bytes);
    } catch (const JsonError& e) {
      throw RuntimeError("deserialize model '" + path + "': " + e.what());
    }
  }
  if (snapshot.format_version != kModelFormatVersion) {
    throw RuntimeError("unsupported model format version " +
                       std::to_string(snapshot.format_version) + " (expected " +
                       std::to_string(kModelFormatVersion) + ")");
  }
  if (const std::optional<std::string> defect = find_model_defect(snapshot.model)) {
    throw RuntimeError("deserialize model '" + path + "': " + *defect);
  }
  // Which categorical features have an extra bin is read from the codes, not stored.
  if (snapshot.model.binned) mark_extra_bins(*snapshot.model.binned);
  return std::move(snapshot.model);
}

}  // namespace varnolt
