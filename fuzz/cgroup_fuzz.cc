// Fuzzes the cgroup layer's host-text parsers: mountinfo's mount root, uid_map's first line and
// the hugepages entry names, each against a slow reference; and group creation, level by level,
// in a scratch tree of two hierarchies (cpuset and cpu) with the input as the key's path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "run-kadence/cgroup/v1.h"
#include "run-kadence/path.h"

namespace {

// mountinfo's \ooo escapes (the kernel writes them for blank, tab, newline and backslash).
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto oct = [&](size_t k) {
      return i + k < s.size() && s[i + k] >= '0' && s[i + k] <= '7';
    };
    if (s[i] == '\\' && oct(1) && s[i + 1] <= '3' && oct(2) && oct(3)) {
      out +=
          static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string_view> blankFields(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t blank = line.find(' ', start);
    out.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) return out;
    start = blank + 1;
  }
}

void checkMountinfo(std::string_view text) {
  kadence::StringReader r{std::string(text)};
  const kadence::Result<std::string> root = kadence::parseMountRoot(r, "mountinfo");

  bool tooLong = false;
  for (std::string_view line : fuzz::Lines(text, &tooLong)) {
    const std::vector<std::string_view> f = blankFields(line);
    if (f.size() < 10) {
      FUZZ_CHECK(!root && root.error().text().starts_with("mountinfo: bad entry \""));
      return;
    }
    if (f[f.size() - 3] != "cgroup") continue;
    // The first cgroup line's mount point gives the root: the cleaned part before its last
    // element, so for a mount point the kernel writes it is a prefix of that field.
    FUZZ_CHECK(root);
    const std::string point = unescape(f[4]);
    const size_t slash = point.rfind('/');
    const std::string want =
        slash == std::string::npos ? "." : fuzz::CleanPath(point.substr(0, slash + 1));
    FUZZ_CHECK(*root == want);
    if (point.size() > 1 && point[0] == '/' && fuzz::CleanPath(point) == point)
      FUZZ_CHECK(point.starts_with(*root == "/" ? "/" : *root + "/"));
    return;
  }
  FUZZ_CHECK(!root);
  if (tooLong) {
    FUZZ_CHECK(root.error().text().starts_with("read mountinfo: "));
  } else {
    FUZZ_CHECK(root.error().text() == "cgroups: cgroup mountpoint does not exist");
  }
}

// One blank-separated int64 of uid_map: optional "+", then what from_chars reads.
std::optional<int64_t> scanInt(std::string_view* s) {
  size_t i = 0;
  while (i < s->size() && ((*s)[i] == ' ' || (*s)[i] == '\t')) ++i;
  if (i < s->size() && (*s)[i] == '+') ++i;
  bool negative = false;
  if (i < s->size() && (*s)[i] == '-') {
    negative = true;
    ++i;
  }
  const size_t first = i;
  fuzz::Uint128 v = 0;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned>((*s)[i] - '0');
    if (v > static_cast<fuzz::Uint128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (i == first || (!negative && v > INT64_MAX)) return std::nullopt;
  s->remove_prefix(i);
  return negative ? static_cast<int64_t>(-static_cast<fuzz::Int128>(v)) : static_cast<int64_t>(v);
}

void checkUidMap(std::string_view text) {
  kadence::StringReader r{std::string(text)};
  const bool got = kadence::parseUserNamespace(r);
  bool tooLong = false;
  const std::vector<std::string_view> lines = fuzz::Lines(text, &tooLong);
  bool want = false;
  if (!lines.empty()) {
    std::string_view rest = lines[0];
    int64_t v[3] = {0, 0, 0};
    for (int64_t& x : v) {
      const std::optional<int64_t> n = scanInt(&rest);
      if (!n) break;
      x = *n;
    }
    want = !(v[0] == 0 && v[1] == 0 && v[2] == 4294967295);
  }
  FUZZ_CHECK(got == want);
}

// "hugepages-", decimal digits, then [kmgtp] with an optional i, then an optional b; any case.
std::optional<uint64_t> referenceHugePages(std::string_view name) {
  if (!name.starts_with("hugepages-")) return std::nullopt;
  name.remove_prefix(10);
  fuzz::Uint128 n = 0;
  size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    n = n * 10 + static_cast<unsigned>(name[i] - '0');
    if (n > UINT64_MAX) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  std::string unit;
  for (; i < name.size(); ++i)
    unit += name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
  unsigned shift = 0;
  const std::string_view letters = "kmgtp";
  if (!unit.empty() && letters.find(unit[0]) != std::string_view::npos) {
    shift = 10 * static_cast<unsigned>(letters.find(unit[0]) + 1);
    unit.erase(0, 1);
    if (!unit.empty() && unit[0] == 'i') unit.erase(0, 1);
  }
  if (unit != "" && unit != "b") return std::nullopt;
  n <<= shift;
  if (n > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(n);
}

void checkHugePages(std::string_view name) {
  const std::optional<uint64_t> got = kadence::hugePageSize(name);
  FUZZ_CHECK(got == referenceHugePages(name));
}

// A scratch host: a mountinfo whose first cgroup mount lies in ROOT/cg, the hierarchy
// directories cpuset and cpu there, the initial user namespace and no huge pages. Made once,
// removed at exit.
struct ScratchHost {
  std::string root;
  kadence::HostPaths paths;
  std::string hierarchies[2];

  ScratchHost() {
    // Memory-backed where there is one: thousands of directories are made and removed a second.
    std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/kadence-fuzz.XXXXXX"
                                                                 : "/tmp/kadence-fuzz.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    hierarchies[0] = root + "/cg/cpuset";
    hierarchies[1] = root + "/cg/cpu";
    for (const std::string& h : hierarchies) std::filesystem::create_directories(h);
    paths.mountinfo = root + "/mountinfo";
    paths.uidMap = root + "/uid_map";
    paths.hugepages = root + "/no-hugepages";
    std::ofstream(paths.mountinfo)
        << "30 25 0:26 / " << hierarchies[1] << " rw - cgroup cgroup rw,cpu\n";
    std::ofstream(paths.uidMap) << "0 0 4294967295\n";
  }
  ~ScratchHost() { std::filesystem::remove_all(root); }
  static ScratchHost& scratch();
};

ScratchHost& ScratchHost::scratch() {
  static ScratchHost host;
  return host;
}

// Short inputs that start with FE stand for a path of 3,900 bytes and up (the second byte adds
// to it), the rest repeated: around the length limit without huge inputs. Deep paths cost a
// path walk per level, so other inputs give at most 256 bytes.
std::string groupSuffix(std::string_view text) {
  std::string s;
  if (text.size() >= 3 && text.size() <= fuzz::kStretchMax &&
      static_cast<unsigned char>(text[0]) == 0xFE) {
    const size_t size = 3900 + static_cast<unsigned char>(text[1]);
    const std::string_view body = text.substr(2);
    while (s.size() < size) s += body;
    s.resize(size);
  } else {
    s = text.substr(0, 256);
  }
  for (char& c : s)
    if (c == '\0') c = 'x';  // a key from the command line has no NUL
  return s;
}

void checkCreateGroup(std::string_view text) {
  ScratchHost& host = ScratchHost::scratch();
  const std::string path = std::string(kadence::kBaseSlice) + "/" + groupSuffix(text);
  const kadence::Result<kadence::GroupHandle> g = kadence::createGroup(path, host.paths);

  const std::string clean = fuzz::CleanPath(path);
  const std::string base = kadence::kBaseSlice;
  if (clean != base && !clean.starts_with(base + "/")) {
    FUZZ_CHECK(!g && g.error().text().starts_with("cgroups: group path \""));
    return;
  }
  // The levels of each group directory, as the loop must walk them.
  for (const std::string& h : host.hierarchies) {
    const std::string dir = h + clean;
    const std::vector<size_t> ends = kadence::PathLevels(dir);
    size_t k = 0;
    for (size_t i = 1; i <= dir.size(); ++i)
      if (i == dir.size() || dir[i] == '/') FUZZ_CHECK(k < ends.size() && ends[k++] == i);
    FUZZ_CHECK(k == ends.size());
  }
  for (const std::string& h : host.hierarchies) {
    const size_t most = 4095 - h.size() - 1 - 32;
    if (clean.size() > most) {
      FUZZ_CHECK(!g && g.error().text() == "cgroups: group path too long for " + h + " (over " +
                                               std::to_string(most) + " bytes)");
      // Refused before anything was made.
      for (const std::string& each : host.hierarchies) FUZZ_CHECK(std::filesystem::is_empty(each));
      return;
    }
  }
  bool longElement = false;  // the scratch tree's filesystem has NAME_MAX, unlike cgroupfs
  for (size_t start = 0; start < clean.size();) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    longElement = longElement || end - start > 255;
    start = end + 1;
  }
  if (longElement) {
    FUZZ_CHECK(!g && g.error().text().ends_with(": file name too long"));
  } else {
    FUZZ_CHECK(g && g->path == clean && g->hierarchies.size() == 2);
    for (const std::string& h : host.hierarchies)
      FUZZ_CHECK(std::filesystem::is_directory(h + clean));
  }
  for (const std::string& h : host.hierarchies) std::filesystem::remove_all(h + "/Velmora.slice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  checkMountinfo(fuzz::Stretch(text));
  checkUidMap(fuzz::Stretch(text));
  checkHugePages(text);
  checkHugePages("hugepages-" + std::string(text));
  checkCreateGroup(text);
  return 0;
}
