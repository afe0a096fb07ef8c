// The command line: a small flag parser, the level checks and the key expansion.
#include "run-kadence/config.h"

#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "run-kadence/quote.h"

namespace kadence {
namespace {

// One defined flag, bound to a text, an unsigned number or a switch.
struct Flag {
  std::string usage;
  std::string* text = nullptr;
  uint64_t* number = nullptr;
  bool* boolean = nullptr;
  bool listed = true;  // shown in the listing
};

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

std::optional<bool> parseBool(std::string_view s) {
  for (const std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (const std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// Underscores may only separate digits, the base prefix counting as a digit: "1_000",
// "0x_ff" are accepted, "_1", "1_", "1__0" are not.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned 64-bit number with its base taken from the prefix: 0x/0X, 0b/0B, 0o/0O, a plain
// leading 0 for octal, decimal otherwise. No sign. A number too large wins over a bad digit or
// underscore found after the point where it overflowed, as the digits are read left to right.
Result<uint64_t> parseUint(std::string_view s) {
  const Error parseError("parse error");
  if (s.empty()) return parseError;
  const std::string_view whole = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    uint64_t d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<uint64_t>(lower(c) - 'a') + 10;
    } else {
      return parseError;
    }
    if (d >= base) return parseError;
    if (n >= cutoff) return Error("value out of range");
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) return Error("value out of range");
    n = n1;
  }
  if (underscores && !underscoreOK(whole)) return parseError;
  return n;
}

// The flag parser of one NewConfig call. Everything it prints goes to *out.
class FlagSet {
 public:
  FlagSet(std::string name, std::string* out) : name_(std::move(name)), out_(out) {}

  void String(std::string* p, const std::string& name, std::string usage) {
    flags_[name] = Flag{std::move(usage), p, nullptr};
  }
  void Uint(uint64_t* p, const std::string& name, std::string usage) {
    flags_[name] = Flag{std::move(usage), nullptr, p};
  }
  /// A switch: "-name" sets it, "-name=value" takes true or false in the usual spellings; it
  /// never takes the next argument as its value.
  void Bool(bool* p, const std::string& name, std::string usage) {
    flags_[name] = Flag{std::move(usage), nullptr, nullptr, p};
  }
  /// A switch left out of the listing, which keeps the flags it has always shown.
  void UnlistedBool(bool* p, const std::string& name) {
    flags_[name] = Flag{std::string(), nullptr, nullptr, p, false};
  }

  /// Consumes the flags among args; the rest is left for Args().
  Status Parse(std::vector<std::string> args) {
    args_ = std::move(args);
    next_ = 0;
    for (;;) {
      Result<bool> seen = parseOne();
      if (!seen) return seen.error();
      if (!*seen) return std::nullopt;
    }
  }

  /// True when the flag was given, even with an empty value.
  bool Seen(const std::string& name) const { return seen_.count(name) != 0; }

  /// The arguments left after the flags.
  std::vector<std::string> Args() const {
    return std::vector<std::string>(args_.begin() + static_cast<std::ptrdiff_t>(next_),
                                    args_.end());
  }

 private:
  // One flag: true when one was consumed, false when the flags end here.
  Result<bool> parseOne() {
    if (next_ == args_.size()) return false;
    const std::string& s = args_[next_];
    if (s.size() < 2 || s[0] != '-') return false;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++next_;
        return false;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);

    ++next_;
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        usage();
        return Error("flag: help requested");
      }
      return failf("flag provided but not defined: -" + name);
    }
    const Flag& flag = it->second;
    seen_.insert(name);
    if (flag.boolean != nullptr) {
      if (!hasValue) {
        *flag.boolean = true;
        return true;
      }
      const std::optional<bool> b = parseBool(value);
      if (!b)
        return failf("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      *flag.boolean = *b;
      return true;
    }
    // Every other flag takes a value, which may be the next argument whatever it looks like.
    if (!hasValue && next_ < args_.size()) {
      value = args_[next_++];
      hasValue = true;
    }
    if (!hasValue) return failf("flag needs an argument: -" + name);

    if (flag.text != nullptr) {
      *flag.text = value;
      return true;
    }
    Result<uint64_t> n = parseUint(value);
    if (!n) {
      return failf("invalid value " + Quote(value) + " for flag -" + name + ": " +
                   n.error().text());
    }
    *flag.number = *n;
    return true;
  }

  Error failf(std::string msg) {
    *out_ += msg;
    *out_ += '\n';
    usage();
    return Error(std::move(msg));
  }

  // The listing: a header, then two lines per flag in byte order of the names.
  void usage() {
    *out_ += name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
    for (const auto& [name, flag] : flags_) {
      if (!flag.listed) continue;
      std::string line = "  -" + name;
      if (flag.boolean == nullptr) line += flag.text != nullptr ? " string" : " uint";
      *out_ += line + "\n    \t" + flag.usage + "\n";
    }
  }

  std::string name_;
  std::string* out_;
  std::map<std::string, Flag> flags_;  // std::string orders by unsigned bytes
  std::set<std::string> seen_;
  std::vector<std::string> args_;
  size_t next_ = 0;
};

// The levels as the flags give them, before they are checked.
struct RawLevels {
  uint64_t io = 0;
  uint64_t cpu = 0;
};

void Register(Config& c, FlagSet& fs, RawLevels* raw) {
  c.Key.clear();
  fs.String(&c.Key, "key", "specifies cgroups subslice to apply intensities");
  if (c.Action == "status") fs.Bool(&c.json, "json", "print the groups as JSON");
  if (c.Action == "clean")
    fs.Bool(&c.dryRun, "dry-run", "print what would be removed, remove nothing");
  if (c.Action == "run") fs.UnlistedBool(&c.yield, "yield");
  if (c.Action != "run" && c.Action != "set") return;
  fs.Uint(&raw->io, "intensity-io", "value in range 1-7, defines intensity of limited IO");
  fs.Uint(&raw->cpu, "intensity-cpu", "value in range 1-7, defines intensity of limited CPU");
}

// The expanded key is a path below the base slice; a ".." element would climb out of it.
bool hasParentElement(std::string_view path) {
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    if (path.substr(start, end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// status and clean take the key as --key or as their one argument; without one they cover
// every keyed group.
Status parseOperatorKey(Config& c, const FlagSet& fs) {
  const std::vector<std::string> args = fs.Args();
  const bool given = !args.empty() || fs.Seen("key");
  if (args.size() + (fs.Seen("key") ? 1 : 0) > 1)
    return Error(c.Action + " action takes one key at most");
  if (!args.empty()) c.Key = args.front();
  c.Key = parseSubsliceKey(c.Key);
  if (given && c.Key.empty()) return Error(c.Action + " action with an empty key");
  if (hasParentElement(c.Key)) return Error("key must not contain \"..\" path elements");
  return std::nullopt;
}

// set, pause and resume need a key; set needs a level to change, each one it is given in range.
Status parseControl(Config& c, const FlagSet& fs, const RawLevels& raw) {
  if (Status err = parseOperatorKey(c, fs)) return err;
  if (c.Key.empty()) return Error(c.Action + " action without a key");
  if (c.Action != "set") return std::nullopt;
  c.setCpu = fs.Seen("intensity-cpu");
  c.setIo = fs.Seen("intensity-io");
  if (!c.setCpu && !c.setIo) return Error("set action without --intensity-cpu or --intensity-io");
  if (c.setCpu) {
    const std::optional<Level> cpu = Level::From(raw.cpu);
    if (!cpu) return Error("cpu intensity should be in range 1-7");
    c.IntensityCPU = *cpu;
  }
  if (c.setIo) {
    const std::optional<Level> io = Level::From(raw.io);
    if (!io) return Error("io intensity should be in range 1-7");
    c.IntensityIO = *io;
  }
  return std::nullopt;
}

Status Parse(Config& c, const FlagSet& fs, const RawLevels& raw) {
  if (IsOperatorAction(c.Action)) return parseOperatorKey(c, fs);
  if (IsControlAction(c.Action)) return parseControl(c, fs, raw);
  c.Key = parseSubsliceKey(c.Key);
  if (c.Action != "run") return std::nullopt;
  const std::optional<Level> cpu = Level::From(raw.cpu);
  if (!cpu) return Error("cpu intensity should be in range 1-7");
  const std::optional<Level> io = Level::From(raw.io);
  if (!io) return Error("io intensity should be in range 1-7");
  c.IntensityCPU = *cpu;
  c.IntensityIO = *io;
  c.TailArgs = fs.Args();
  return std::nullopt;
}

}  // namespace

bool IsOperatorAction(const std::string& name) { return name == "status" || name == "clean"; }

bool IsControlAction(const std::string& name) {
  return name == "set" || name == "pause" || name == "resume";
}

Result<Config> NewConfig(const std::vector<std::string>& argv, std::string* flagOutput) {
  std::string discarded;
  if (flagOutput == nullptr) flagOutput = &discarded;
  // A vector without even an invocation name gets the same answer as one without an action.
  FlagSet fs(argv.empty() ? std::string() : argv[0], flagOutput);
  if (argv.size() < 2) return Error("action is not specified");

  Config c;
  c.Action = argv[1];
  RawLevels raw;
  Register(c, fs, &raw);
  if (Status err = fs.Parse(std::vector<std::string>(argv.begin() + 2, argv.end()))) return *err;
  if (Status err = Parse(c, fs, raw)) return *err;
  if (c.Action == "run") {
    if (c.Key.empty()) return Error("run action without --key arg");
    if (hasParentElement(c.Key)) return Error("--key arg must not contain \"..\" path elements");
    // Every limiter runs the first of TailArgs; without it there is nothing to run.
    if (c.TailArgs.empty()) return Error("run action without command");
  }
  return c;
}

std::string parseSubsliceKey(const std::string& key) {
  std::string_view k = key;
  const size_t first = k.find_first_not_of('-');
  if (first == std::string_view::npos) return "";
  k = k.substr(first, k.find_last_not_of('-') - first + 1);

  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = k.find('-', start);
    std::string_view part = k.substr(start, end == std::string_view::npos ? end : end - start);
    if (!part.empty()) {
      // A part made only of "/" and "." still counts: it becomes ".slice".
      const size_t b = part.find_first_not_of("/.");
      part = b == std::string_view::npos ? std::string_view()
                                         : part.substr(b, part.find_last_not_of("/.") - b + 1);
      if (!out.empty()) out += '/';
      out += part;
      out += ".slice";
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace kadence
