// The status action: what each keyed group holds, its limits and what it has used.
#include "run-kadence/status.h"

#include <algorithm>
#include <cstdio>

#include "run-kadence/level.h"

namespace kadence {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A number as short as it can be: "20", "12.5", "33.33".
std::string shortNumber(double v) {
  char buf[64];
  // Two decimals are always printed, so the zero stripping stops at the point at the latest: 20
  // goes "20.00", "20.", "20", and 12.5 goes "12.50", "12.5".
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// The input is in microseconds: 1500000 gives "1.50s". An unknown figure shows as "?" so that it
// can't be taken for zero.
std::string seconds(const std::optional<uint64_t>& usec) {
  if (!usec) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2fs", static_cast<double>(*usec) / 1e6);
  return buf;
}

// A missing value becomes null, which keeps it apart from a real 0.
std::string jsonNumber(const std::optional<uint64_t>& v) {
  return v ? std::to_string(*v) : std::string("null");
}

// The limit of one direction: "12 MiB/s 800 op/s", "max" for a part without a limit, "-" when
// neither has one.
std::string limitText(const std::optional<uint64_t>& bps, const std::optional<uint64_t>& iops) {
  if (!bps && !iops) return "-";
  return (bps ? humanBytes(*bps) + "/s" : std::string("max")) + " " +
         (iops ? std::to_string(*iops) : std::string("max")) + " op/s";
}

// A missing counter is unknown and prints "?", whereas a missing half of a limit prints "max" in
// limitText.
std::string doneText(const std::optional<uint64_t>& bytes, const std::optional<uint64_t>& ops) {
  return (bytes ? humanBytes(*bytes) : std::string("?")) + " " +
         (ops ? std::to_string(*ops) : std::string("?")) + " op";
}

// A disk the group neither limits nor has used says nothing.
bool worthShowing(const DiskUse& d) {
  // A value that is present but 0 counts like an absent one, so a disk with only zero counters
  // gets no row in the table. The JSON document lists it all the same.
  for (const auto& v : {d.readBps, d.writeBps, d.readIops, d.writeIops, d.readBytes, d.writeBytes,
                        d.readOps, d.writeOps})
    if (v && *v != 0) return true;
  return false;
}

// What a group's limit corresponds to: a level, no limit at all, or a value no level has (a limit
// set by hand).
struct LevelMatch {
  // While this is false, level has no meaning; true with an empty level is the custom case.
  bool limited = false;
  std::optional<unsigned> level;
};

// The comparison is exact, so a limit even slightly off each level's percentage comes back as
// limited without a level. If levels shared a percentage, the lowest would be reported.
LevelMatch cpuLevel(const std::optional<double>& percent) {
  if (!percent) return {};
  for (unsigned n = 1; n <= Level::kMax; ++n) {
    if (static_cast<double>(IntensityOf(*Level::From(n)).cpu.percent) == *percent) return {true, n};
  }
  return {true, std::nullopt};
}

// One level only when every limited disk has that level's four values.
LevelMatch ioLevel(const std::map<std::string, DiskUse>& disks) {
  LevelMatch match;
  for (unsigned n = 1; n <= Level::kMax; ++n) {
    const IoIntensity& io = IntensityOf(*Level::From(n)).io;
    const auto bps = static_cast<uint64_t>(io.bytesPerSecond);
    const auto iops = static_cast<uint64_t>(io.opsPerSecond);
    bool all = true;
    for (const auto& [dev, d] : disks) {
      // A disk with usage figures but no limit must not count, or it would keep the limited disks
      // from matching any level.
      if (!d.readBps && !d.writeBps && !d.readIops && !d.writeIops) continue;
      match.limited = true;
      // An empty optional never equals a number, so a disk with only three of its four limits set
      // fails every level and ends up as custom.
      all =
          all && d.readBps == bps && d.writeBps == bps && d.readIops == iops && d.writeIops == iops;
    }
    // The first pass has already seen each disk, so if none is limited then no later level can
    // change the answer.
    if (!match.limited) return match;
    if (all) return {true, n};
  }
  return match;
}

std::string levelText(const LevelMatch& m) {
  if (!m.limited) return "-";
  return m.level ? std::to_string(*m.level) : "custom";
}

// A reader of the JSON has to accept three kinds of value here: null, a number or the string
// "custom".
std::string levelJson(const LevelMatch& m) {
  if (!m.limited) return "null";
  return m.level ? std::to_string(*m.level) : "\"custom\"";
}

std::string stateText(const std::optional<bool>& paused) {
  if (!paused) return "?";
  return *paused ? "paused" : "running";
}

// A yielding key's line below its group's: "  yield: ceiling 7/7, yielding, loop 4242".
std::string yieldText(const std::optional<YieldState>& y) {
  // The text carries its own newline and is empty for a group without yield state, so humanTable
  // can append it unconditionally.
  if (!y) return "";
  std::string line = "  yield: ceiling " + std::to_string(y->cpuCeiling) + "/" +
                     std::to_string(y->ioCeiling) + ", ";
  if (!y->loopPid) return line + "no loop running\n";
  return line + (y->yielding ? "yielding" : "at the ceiling") + ", loop " +
         std::to_string(*y->loopPid) + "\n";
}

std::string yieldJson(const std::optional<YieldState>& y) {
  if (!y) return "null";
  return "{\"ceiling\": {\"cpu\": " + std::to_string(y->cpuCeiling) +
         ", \"io\": " + std::to_string(y->ioCeiling) +
         "}, \"yielding\": " + (y->yielding ? "true" : "false") +
         ", \"loop_pid\": " + (y->loopPid ? std::to_string(*y->loopPid) : "null") + "}";
}

// Rows of cells, every column but the last padded to its widest cell, two blanks apart.
class Table {
 public:
  explicit Table(std::string indent) : indent_(std::move(indent)) {}
  // The returned index is what Line takes. Each added row may widen a column, so Line gives
  // aligned output only once all rows are in.
  size_t Add(std::vector<std::string> cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (widths_.size() <= i) widths_.push_back(0);
      widths_[i] = std::max(widths_[i], cells[i].size());
    }
    rows_.push_back(std::move(cells));
    return rows_.size() - 1;
  }
  std::string Line(size_t row) const {
    std::string line = indent_;
    const std::vector<std::string>& cells = rows_[row];
    for (size_t i = 0; i < cells.size(); ++i) {
      line += cells[i];
      // The subtraction can't wrap below zero, because Add has made the column at least as wide as
      // each of its cells.
      if (i + 1 < cells.size()) line += std::string(widths_[i] - cells[i].size() + 2, ' ');
    }
    return line + "\n";
  }

 private:
  std::string indent_;
  std::vector<size_t> widths_;
  std::vector<std::vector<std::string>> rows_;
};

// The manager is borrowed from the list passed to StatusAction and must outlive the row.
struct Row {
  const Manager* manager;
  GroupState state;
};

// Cuts the manager's base and the slash after it: with base "/a/b", the path "/a/b/x.slice" gives
// "x.slice". The base group itself gives an empty string. The path is taken to start with the
// base; this isn't checked.
std::string keyOf(const Row& r) {
  return r.state.path.size() > r.manager->Base().size()
             ? r.state.path.substr(r.manager->Base().size() + 1)
             : std::string();
}

std::string humanTable(const std::vector<Row>& rows) {
  Table groups("");
  Table disks("  ");
  const size_t groupHeader =
      groups.Add({"GROUP", "METHOD", "LEVELS", "CPU", "USED", "THROTTLED", "STATE", "PIDS"});
  const size_t diskHeader = disks.Add({"DISK", "READ LIMIT", "WRITE LIMIT", "READ", "WRITTEN"});
  // Holds row indexes rather than finished text, since the column widths are not final until the
  // last group has been added.
  struct Lines {
    size_t group;
    std::string yield;
    std::vector<size_t> disks;
  };
  std::vector<Lines> lines;
  for (const Row& r : rows) {
    const GroupState& s = r.state;
    std::string pids;
    for (const int pid : s.pids) pids += (pids.empty() ? "" : " ") + std::to_string(pid);
    std::string throttled = seconds(s.throttledUsec);
    if (s.throttledCount) throttled += " (" + std::to_string(*s.throttledCount) + ")";
    const size_t g =
        groups.Add({keyOf(r), std::string(r.manager->Name()),
                    levelText(cpuLevel(s.cpuPercent)) + "/" + levelText(ioLevel(s.disks)),
                    s.cpuPercent ? shortNumber(*s.cpuPercent) + "%" : "-", seconds(s.cpuUsec),
                    throttled, stateText(s.paused), pids.empty() ? "-" : pids});
    std::vector<size_t> diskRows;
    for (const auto& [dev, d] : s.disks) {
      if (!worthShowing(d)) continue;
      diskRows.push_back(
          disks.Add({dev, limitText(d.readBps, d.readIops), limitText(d.writeBps, d.writeIops),
                     doneText(d.readBytes, d.readOps), doneText(d.writeBytes, d.writeOps)}));
    }
    lines.push_back({g, yieldText(s.yield), std::move(diskRows)});
  }
  // Both headers come first, then each group's line is followed by its yield line and its disks.
  std::string out = groups.Line(groupHeader) + disks.Line(diskHeader);
  for (const auto& [g, yield, diskRows] : lines) {
    out += groups.Line(g);
    out += yield;
    for (const size_t d : diskRows) out += disks.Line(d);
  }
  return out;
}

std::string jsonDocument(const std::vector<Row>& rows) {
  std::string out = "{\"groups\": [";
  for (size_t i = 0; i < rows.size(); ++i) {
    const GroupState& s = rows[i].state;
    out += i == 0 ? "\n" : ",\n";
    out += "  {\"method\": " + jsonString(rows[i].manager->Name());
    out += ", \"owner\": ";
    out += jsonString(rows[i].manager->Owner());
    out += ", \"path\": " + jsonString(s.path);
    out += ", \"key_path\": " + jsonString(keyOf(rows[i]));
    out += ", \"pids\": [";
    for (size_t p = 0; p < s.pids.size(); ++p)
      out += (p == 0 ? "" : ", ") + std::to_string(s.pids[p]);
    out += "],\n   \"cpu\": {\"limit_percent\": ";
    out += s.cpuPercent ? shortNumber(*s.cpuPercent) : "null";
    out += ", \"usage_usec\": " + jsonNumber(s.cpuUsec);
    out += ", \"throttled_usec\": " + jsonNumber(s.throttledUsec);
    out += ", \"throttled_count\": " + jsonNumber(s.throttledCount) + "},\n   \"disks\": [";
    bool first = true;
    for (const auto& [dev, d] : s.disks) {
      out += first ? "\n" : ",\n";
      first = false;
      out += "    {\"device\": " + jsonString(dev);
      out += ", \"read_bps\": " + jsonNumber(d.readBps);
      out += ", \"write_bps\": " + jsonNumber(d.writeBps);
      out += ", \"read_iops\": " + jsonNumber(d.readIops);
      out += ", \"write_iops\": " + jsonNumber(d.writeIops);
      out += ",\n     \"read_bytes\": " + jsonNumber(d.readBytes);
      out += ", \"write_bytes\": " + jsonNumber(d.writeBytes);
      out += ", \"read_ops\": " + jsonNumber(d.readOps);
      out += ", \"write_ops\": " + jsonNumber(d.writeOps) + "}";
    }
    // Without disks the bracket closes on the same line as "[]"; otherwise it goes on a line of
    // its own.
    out += first ? "],\n" : "\n   ],\n";
    out += "   \"levels\": {\"cpu\": " + levelJson(cpuLevel(s.cpuPercent));
    out += ", \"io\": " + levelJson(ioLevel(s.disks)) + "}";
    out += ", \"paused\": ";
    out += s.paused ? (*s.paused ? "true" : "false") : "null";
    out += ", \"yield\": " + yieldJson(s.yield);
    out += ",\n   \"errors\": [";
    for (size_t e = 0; e < s.errors.size(); ++e)
      out += (e == 0 ? "" : ", ") + jsonString(s.errors[e].text());
    out += "]}";
  }
  out += rows.empty() ? "]}\n" : "\n]}\n";
  return out;
}

// The length of the UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  size_t n = 0;
  // The smallest code point that needs n bytes. Anything below it is an overlong form: e0 80 80
  // decodes to 0, which is under 0x800, and is refused.
  unsigned min = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // Has to come before the loop, which reads n - 1 bytes past the first.
  if (i + n > s.size()) return 0;
  // The mask keeps the payload bits of the lead byte, four of them for n = 3. For e2 82 ac the
  // value goes 0x2, 0x82, 0x20ac.
  unsigned cp = c & (0x7fu >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const size_t n = utf8Length(s, i); n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  return out + "\"";
}

std::string humanBytes(uint64_t n) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t unit = 0;
  double v = static_cast<double>(n);
  // The largest 64-bit count is about 16 EiB, so the last unit is enough, and the bound keeps the
  // index inside kUnits.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  char buf[64];
  // One decimal is shown only below 10 and above plain bytes: 1536 gives "1.5 KiB", 10240 gives
  // "10 KiB". For 1024 the "1.0 KiB" is then cut to "1 KiB".
  std::snprintf(buf, sizeof buf, unit == 0 || v >= 10 ? "%.0f %s" : "%.1f %s", v, kUnits[unit]);
  std::string s = buf;
  if (const size_t z = s.find(".0 "); z != std::string::npos) s.erase(z, 2);
  return s;
}

int StatusAction(const std::vector<const Manager*>& managers, const Key& key, bool json,
                 std::string* out, std::string* err) {
  int status = 0;
  std::vector<Row> rows;
  for (const Manager* manager : managers) {
    Result<std::vector<GroupDir>> dirs = manager->List(key);
    // A manager that can't list its groups sets the exit status but doesn't stop the others;
    // whatever rows were gathered are still printed.
    if (!dirs) {
      *err += "status: " + dirs.error().text() + "\n";
      status = 1;
      continue;
    }
    for (const GroupDir& d : *dirs) {
      if (!d.keyed) continue;
      rows.push_back(Row{manager, manager->Read(d.path)});
      // A group read with errors keeps its row. Its errors go to err here and also into the
      // group's "errors" array in the JSON.
      for (const Error& e : rows.back().state.errors) {
        *err += "status: " + e.text() + "\n";
        status = 1;
      }
    }
  }
  // Said only when nothing failed, since after an error the group may exist without having been
  // seen. Without a key, finding no groups is a success.
  if (!key.empty() && rows.empty() && status == 0) {
    *err += "status: no group for key " + key.expanded() + "\n";
    status = 1;
  }
  *out += json ? jsonDocument(rows) : humanTable(rows);
  return status;
}

}  // namespace kadence
