// What every group layout shares: path rules, control-file writes, mkdir, file system checks.
#include "run-kadence/cgroup/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

#include "run-kadence/path.h"
#include "run-kadence/quote.h"
#include "utils/dir.h"
#include "utils/fd.h"
#include "utils/fs.h"
#include "utils/lines.h"
#include "utils/text.h"

namespace kadence {

// Whatever builds the path, nothing outside the slice is ever created, joined, written or
// removed.
Result<std::string> checkGroupPath(const std::string& path, std::string_view base) {
  // Both the comparison and the result use the cleaned form, so callers must go on with the
  // returned path, not the one they passed.
  const std::string clean = CleanPath(path);
  // The "/" right after the base is what makes it a parent: with base "/a.slice", "/a.slice/b"
  // passes but "/a.slicex" does not.
  if (clean == base || (clean.size() > base.size() && clean.compare(0, base.size(), base) == 0 &&
                        clean[base.size()] == '/'))
    return clean;
  return Error("cgroups: group path " + Quote(path) + " is outside " + std::string(base));
}

Status checkPathLength(std::string_view layer, std::string_view dir, std::string_view groupPath,
                       size_t longestName) {
  // The "/" before the file name; groupPath brings its own leading one.
  const size_t fixed = dir.size() + 1 + longestName;
  // PATH_MAX counts the terminating null byte, hence the 1 taken off. With PATH_MAX 4096, a dir of
  // 14 bytes and a name of 20, fixed is 35 and the group path may have 4060 bytes. The comparison
  // comes first because the unsigned subtraction would wrap.
  const size_t most = PATH_MAX - 1 > fixed ? PATH_MAX - 1 - fixed : 0;
  if (groupPath.size() > most)
    return Error(std::string(layer) + ": group path too long for " + std::string(dir) + " (over " +
                 std::to_string(most) + " bytes)");
  return std::nullopt;
}

Status writeControlFile(const std::string& path, const std::string& data, bool create) {
  const int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | (create ? O_CREAT : 0);
  // An interrupted open, write or close starts the whole sequence again, so that the value
  // goes out in full through a fresh descriptor.
  for (;;) {
    // The mode matters only with O_CREAT. Mode 0 does not hinder this writer, whose descriptor is
    // already open for writing.
    UniqueFd fd(::open(path.c_str(), flags, 0));
    if (!fd.valid()) {
      if (errno == EINTR) continue;
      return PathError("open", path, errno);
    }
    int err = 0;
    const char* op = "write";
    // A short write goes on from where it stopped. Empty data skips the loop, so the file is only
    // opened, truncated and closed.
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        err = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    // close can report a failure of its own, so it is checked as part of the write. release hands
    // the descriptor over first, which keeps UniqueFd from closing it a second time; after a
    // failed write UniqueFd does the closing.
    if (err == 0 && ::close(fd.release()) != 0) {
      err = errno;
      op = "close";
    }
    if (err == EINTR) continue;
    if (err != 0) return PathError(op, path, err);
    return std::nullopt;
  }
}

Status mkdirLevel(const char* path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as an existing level.
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, ENOTDIR);
  }
  if (::mkdir(path, 0755) != 0) {
    // Saved before lstat, which may overwrite errno; the caller should see why mkdir failed.
    const int err = errno;
    if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, err);
  }
  return std::nullopt;
}

// Up from the bottom to the deepest level that exists, then down again one level at a time.
Status mkdirAll(const std::string& path) {
  // Each entry is the length of a prefix of path. If ends is {2, 4, 6} for "/a/b/c" and only "/a"
  // exists, the upward loop stops with first at 1, and the downward loop makes "/a/b" and then
  // "/a/b/c".
  const std::vector<size_t> ends = PathLevels(path);
  std::string level;
  size_t first = ends.size();  // the first level that may be missing
  while (first > 0) {
    level.assign(path, 0, ends[first - 1]);
    struct stat st;
    // Any stat failure moves one level up, not just a missing directory. A lasting cause such as
    // denied access then surfaces from mkdirLevel.
    if (::stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PathError("mkdir", level, ENOTDIR);
      break;
    }
    --first;
  }
  for (size_t i = first; i < ends.size(); ++i) {
    level.assign(path, 0, ends[i]);
    // Levels made before a failure stay in place.
    if (Status err = mkdirLevel(level.c_str())) return err;
  }
  return std::nullopt;
}

Status ControlWrites::Write(const std::string& path, const std::string& data, std::string undo) {
  // create is false, so a missing control file is an error instead of a new file. Nothing is
  // remembered for a write that failed.
  if (Status err = writeControlFile(path, data, false)) return err;
  done_.emplace_back(path, std::move(undo));
  return std::nullopt;
}

Status ControlWrites::Undo() {
  std::vector<Error> failed;
  // The reverse order matters when a path was written twice: after 1 to 2 and 2 to 3, Undo writes
  // 2 and then 1, leaving the oldest value. A failure does not stop the remaining writes.
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
    if (Status err = writeControlFile(it->first, it->second, false))
      failed.push_back(std::move(*err));
  }
  // Failed entries are forgotten as well, so a second Undo writes nothing.
  done_.clear();
  return JoinErrors(std::move(failed));
}

// The two vectors run in parallel: undos[i] belongs to writes[i], so undos needs at least as many
// entries.
Status writeAllOrNothing(const std::vector<std::pair<std::string, std::string>>& writes,
                         const std::vector<std::string>& undos) {
  ControlWrites change;
  for (size_t i = 0; i < writes.size(); ++i) {
    Status err = change.Write(writes[i].first, writes[i].second, undos[i]);
    if (!err) continue;
    // The first failure is returned as it is when the undo succeeds, and is wrapped with the
    // undo's text when it does not.
    if (Status undo = change.Undo())
      return Error(err->text() + "; could not put the earlier values back: " + undo->text(),
                   std::move(*err));
    return err;
  }
  return std::nullopt;
}

Result<std::string> ownGroup(std::string_view controller, const std::string& procCgroup) {
  Result<std::string> text = ReadFile(procCgroup);
  if (!text) return text.error();
  for (const std::string_view line : splitLines(*text)) {
    // "ID:CONTROLLERS:PATH"; the path may hold ":" itself.
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    // The unified line is "0::/path". Requiring both the ID 0 and an empty list keeps it apart
    // from v1 lines.
    bool match = controller.empty() && controllers.empty() && line.substr(0, first) == "0";
    for (size_t start = 0; !controller.empty() && start <= controllers.size();) {
      // Names are compared whole, so "cpu" does not match "cpuset". For "cpu,cpuacct" the pieces
      // are 0 to 3 and 4 to 11; start then becomes 12, past the size of 11, and the loop ends.
      const size_t end = std::min(controllers.find(',', start), controllers.size());
      match = match || controllers.substr(start, end - start) == controller;
      start = end + 1;
    }
    if (match) return std::string(line.substr(second + 1));
  }
  return Error("no " + std::string(controller.empty() ? "unified" : controller) + " group in " +
               procCgroup);
}

// A comparison of text alone: neither path is cleaned here, so both must come in clean.
bool isAtOrBelow(std::string_view path, std::string_view group) {
  return path == group || (path.size() > group.size() && path.substr(0, group.size()) == group &&
                           path[group.size()] == '/');
}

Status waitUntil(const std::function<Result<bool>()>& done, int timeoutMs, std::string_view what) {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  long pauseNs = 500000;  // 0.5 ms, doubling up to 16 ms
  for (;;) {
    // done is asked before the clock is read, so it runs at least once even with a timeout of 0,
    // and a state reached during the last nap still counts.
    Result<bool> ready = done();
    if (!ready) return ready.error();
    if (*ready) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsedMs =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsedMs >= timeoutMs)
      return Error(std::string(what) + " within " + std::to_string(timeoutMs / 1000) + " seconds");
    timespec nap{0, pauseNs};
    // nanosleep stores the time left in nap, so after a signal only the rest is slept.
    while (::nanosleep(&nap, &nap) != 0 && errno == EINTR) {
    }
    pauseNs = std::min(pauseNs * 2, 16000000L);
  }
}

bool filesystemSupported(const std::string& name) {
  Result<std::unique_ptr<Reader>> file = appFs.open("/proc/filesystems");
  if (!file) return false;
  LineReader lines(**file);
  std::string_view line;
  while (lines.Next(&line)) {
    // Lines read "nodev cgroup2" or just "ext4"; the name is the last field in both.
    const std::vector<std::string_view> fields = SplitFields(line);
    if (!fields.empty() && fields.back() == name) return true;
  }
  return false;
}

bool isUnifiedMount(const std::string& dir) {
  Result<uint64_t> type = appFs.fsType(dir);
  // A failed query counts as not unified.
  return type && *type == kCgroup2Magic;
}

bool mountedReadOnly(const std::string& dir) {
  struct statvfs st;
  // When statvfs fails the answer is false, so false does not prove the mount writable.
  return ::statvfs(dir.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

Result<std::optional<std::string>> readOptional(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  // Only ENOENT becomes "none". An existing empty file gives an empty string, and other failures
  // stay errors.
  if (data.error().errnum() == ENOENT) return std::optional<std::string>();
  return data.error();
}

Result<std::vector<std::string>> subdirectories(const std::string& dir) {
  Result<std::optional<std::vector<DirEntry>>> entries = ListDirectory(dir);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  if (!*entries) return names;
  for (DirEntry& e : **entries)
    if (e.isDir) names.push_back(std::move(e.name));
  return names;
}

Status walkGroups(const std::string& root, const std::string& groupPath,
                  std::set<std::string>* out) {
  // A group removed during the walk lists as having no children, so it does not fail the walk.
  // groupPath itself is not added, and *out keeps what was found before an error.
  Result<std::vector<std::string>> names = subdirectories(JoinPath(root, groupPath));
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string child = JoinPath(groupPath, name);
    out->insert(child);
    if (Status err = walkGroups(root, child, out)) return err;
  }
  return std::nullopt;
}

// The parts are views into s, which must outlive them. Text ending in a newline gives a last empty
// part: "a\nb\n" yields "a", "b" and "". Empty text yields one empty part.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = s.find('\n', start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string firstLine(const Result<std::string>& text) {
  if (!text) return "";
  return std::string(TrimSpace(text->substr(0, text->find('\n'))));
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t n = 0;
  // from_chars takes no leading space or sign for an unsigned type and reports overflow, so "",
  // "+5", "12 " and "max" all give nothing.
  const auto [next, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || next != s.data() + s.size()) return std::nullopt;
  return n;
}

std::map<std::string, uint64_t> parseFlatKeyed(std::string_view text) {
  std::map<std::string, uint64_t> out;
  for (const std::string_view line : splitLines(text)) {
    const std::vector<std::string_view> f = SplitFields(line);
    if (f.size() != 2) continue;
    // A repeated key keeps its last value; a line whose value is no number is skipped.
    if (const std::optional<uint64_t> n = parseNumber(f[1])) out[std::string(f[0])] = *n;
  }
  return out;
}

std::vector<int> parsePids(std::string_view text) {
  std::vector<int> pids;
  for (const std::string_view line : SplitFields(text)) {
    int pid = 0;
    const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // The kernel lists a process outside the reader's PID namespace as 0, which names no process
    // here, so it is dropped.
    if (ec == std::errc() && next == line.data() + line.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace kadence
