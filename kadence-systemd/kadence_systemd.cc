// kadence-systemd: asks systemd over D-Bus to give a key's slice its limits and to move a process
// into a new scope in that slice, to change a running key's limits, and to freeze and thaw a
// unit. kadence runs it on hosts where systemd owns the cgroup tree; it is a program of its own
// so that the statically linked tool never loads libsystemd.
//
// Usage:
//   kadence-systemd [--user] SLICE PID CPU_QUOTA_USEC_PER_SEC BYTES_PER_SEC IOPS [DEVICE...]
//   kadence-systemd [--user] set SLICE [cpu USEC_PER_SEC] [weight idle|default|N]
//                                      [io BYTES_PER_SEC IOPS [DEVICE...]]
//   kadence-systemd [--user] freeze|thaw UNIT
// The first form gives SLICE the limits and returns once PID is in its new scope there. "set"
// changes the given limits of SLICE, which must be active. "freeze" and "thaw" return once
// systemd reports the unit frozen or running. --user talks to the caller's own service manager
// instead of the system's. The conversation goes over the bus, or over the manager's own socket
// when the bus daemon cannot be reached.
// Exit status 0 when done; otherwise one line on standard error and status 1 (2 for a usage
// error).
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kService[] = "org.freedesktop.systemd1";
constexpr char kObject[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
constexpr char kSliceInterface[] = "org.freedesktop.systemd1.Slice";
constexpr char kUnitObjects[] = "/org/freedesktop/systemd1/unit";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kNoSuchUnit[] = "org.freedesktop.systemd1.NoSuchUnit";
constexpr char kUnitExists[] = "org.freedesktop.systemd1.UnitExists";

constexpr char kJoinUsage[] =
    "usage: kadence-systemd SLICE PID CPU_QUOTA_USEC_PER_SEC BYTES_PER_SEC IOPS [DEVICE...]";
constexpr char kSetUsage[] =
    "usage: kadence-systemd [--user] set SLICE [cpu USEC_PER_SEC] [weight idle|default|N] "
    "[io BYTES_PER_SEC IOPS [DEVICE...]]";
constexpr char kFreezeUsage[] = "usage: kadence-systemd [--user] freeze|thaw UNIT";

// CPUWeight on the bus: 0 is "idle" (cpu.idle), the largest value leaves the weight unset.
constexpr uint64_t kWeightIdle = 0;
constexpr uint64_t kWeightDefault = UINT64_MAX;

// The whole conversation, every call and job included, ends by then: the tool waits for this
// program before it runs the user's command.
constexpr unsigned kDeadlineSeconds = 20;
constexpr uint64_t kDeadlineUsec = kDeadlineSeconds * 1'000'000ULL;

// Some waits inside libsystemd have their own, longer timeouts (a bus that accepts the
// connection and never authenticates it); the alarm bounds them all.
void onAlarm(int /*sig*/) {
  static constexpr char kText[] = "systemd did not answer within 20 seconds\n";
  static_assert(kDeadlineSeconds == 20, "the text names the deadline");
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(1);
}

// Which service manager: the system's, or the caller's own (--user).
enum class Manager { kSystem, kUser };

struct IoLimits {
  uint64_t bytesPerSec = 0;
  uint64_t iops = 0;
  std::vector<std::string> devices;
};

// The limits to give a slice; an unset one is left as it is.
struct Settings {
  std::optional<uint64_t> cpuQuotaPerSecUsec;
  std::optional<uint64_t> cpuWeight;
  std::optional<IoLimits> io;
};

// One unit property as the bus carries it: a number ("t"), or a device list ("a(st)") giving
// every device the same rate.
struct Property {
  const char* name;
  uint64_t value;
  const std::vector<std::string>* devices;  // null for a number
};

std::vector<Property> propertiesOf(const Settings& s) {
  std::vector<Property> out;
  if (s.cpuQuotaPerSecUsec) out.push_back({"CPUQuotaPerSecUSec", *s.cpuQuotaPerSecUsec, nullptr});
  if (s.cpuWeight) out.push_back({"CPUWeight", *s.cpuWeight, nullptr});
  if (s.io) {
    out.push_back({"IOReadBandwidthMax", s.io->bytesPerSec, &s.io->devices});
    out.push_back({"IOWriteBandwidthMax", s.io->bytesPerSec, &s.io->devices});
    out.push_back({"IOReadIOPSMax", s.io->iops, &s.io->devices});
    out.push_back({"IOWriteIOPSMax", s.io->iops, &s.io->devices});
  }
  return out;
}

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// sd_bus_error released on every path.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e_); }
  sd_bus_error* get() { return &e_; }
  bool Has(const char* name) const { return sd_bus_error_has_name(&e_, name) != 0; }
  // systemd's error name and message, or the errno's text when the failure was local.
  std::string Text(int r) const {
    if (sd_bus_error_is_set(&e_) == 0) return std::strerror(-r);
    std::string t = e_.name;
    if (e_.message != nullptr) {
      t += ": ";
      t += e_.message;
    }
    return t;
  }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

uint64_t nowUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// What arrives asynchronously: finished jobs, and the replies to the match and the
// subscription, which were sent without waiting.
struct Events {
  std::map<std::string, std::string> removedJobs;  // job object path -> result
  std::optional<std::string> setupFailure;
};

int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  uint32_t id = 0;
  const char* job = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0) return 0;
  static_cast<Events*>(userdata)->removedJobs[job] = result;
  return 0;
}

int onSetupReply(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  const sd_bus_error* e = sd_bus_message_get_error(m);
  if (e == nullptr) return 0;
  auto* events = static_cast<Events*>(userdata);
  if (!events->setupFailure)
    events->setupFailure = std::string("watch for jobs: ") + e->name + ": " +
                           (e->message != nullptr ? e->message : "");
  return 0;
}

int appendDevices(sd_bus_message* m, const char* property, const std::vector<std::string>& devices,
                  uint64_t rate) {
  int q = sd_bus_message_open_container(m, 'r', "sv");
  if (q >= 0) q = sd_bus_message_append(m, "s", property);
  if (q >= 0) q = sd_bus_message_open_container(m, 'v', "a(st)");
  if (q >= 0) q = sd_bus_message_open_container(m, 'a', "(st)");
  for (const std::string& d : devices)
    if (q >= 0) q = sd_bus_message_append(m, "(st)", d.c_str(), rate);
  if (q >= 0) q = sd_bus_message_close_container(m);
  if (q >= 0) q = sd_bus_message_close_container(m);
  if (q >= 0) q = sd_bus_message_close_container(m);
  return q;
}

int appendProperties(sd_bus_message* m, const std::vector<Property>& properties) {
  int q = 0;
  for (const Property& p : properties) {
    if (p.devices == nullptr) {
      if (q >= 0) q = sd_bus_message_append(m, "(sv)", p.name, "t", p.value);
      continue;
    }
    // A device list adds to what the unit has; the empty list first drops the entries of disks
    // that an earlier run saw and this one does not.
    if (q >= 0) q = appendDevices(m, p.name, {}, 0);
    if (q >= 0 && !p.devices->empty()) q = appendDevices(m, p.name, *p.devices, p.value);
  }
  return q;
}

// The answer to a call sent without waiting; dropping the slot forgets the call.
struct Reply {
  SlotPtr slot;
  MessagePtr message;
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  static_cast<Reply*>(userdata)->message.reset(sd_bus_message_ref(m));
  return 0;
}

// Whether the property's value in a Get reply is the wanted one: the same number, or the same
// devices (in any order) each at the wanted rate. None when the reply cannot be read.
std::optional<bool> holds(sd_bus_message* m, const Property& p) {
  if (p.devices == nullptr) {
    uint64_t v = 0;
    if (sd_bus_message_read(m, "v", "t", &v) < 0) return std::nullopt;
    return v == p.value;
  }
  if (sd_bus_message_enter_container(m, 'v', "a(st)") < 0 ||
      sd_bus_message_enter_container(m, 'a', "(st)") < 0)
    return std::nullopt;
  std::set<std::string> have;
  bool same = true;
  const char* device = nullptr;
  uint64_t rate = 0;
  int r = 0;
  while ((r = sd_bus_message_read(m, "(st)", &device, &rate)) > 0)
    same = same && rate == p.value && have.insert(device).second;
  if (r < 0 || sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0)
    return std::nullopt;
  return same && have == std::set<std::string>(p.devices->begin(), p.devices->end());
}

// "kadence-PID-RANDOM.scope": the random part keeps a new run clear of a scope that an earlier
// process with the same pid left for systemd to collect.
std::string scopeName(uint32_t pid) {
  uint32_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
    random = static_cast<uint32_t>(nowUsec());
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", random);
  return "kadence-" + std::to_string(pid) + "-" + hex + ".scope";
}

// The address of the service manager's own socket, which systemctl uses too. Only root may use
// the system manager's; the user manager's lies in $XDG_RUNTIME_DIR. Empty when there is none to
// try.
std::string privateAddress(Manager which) {
  if (which == Manager::kSystem) return ::geteuid() == 0 ? "unix:path=/run/systemd/private" : "";
  const char* dir = ::secure_getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return "";
  // D-Bus addresses escape every byte outside a few safe ones as %XX.
  std::string address = "unix:path=";
  for (const char* p = dir; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) != 0 || std::strchr("-_/.\\*", c) != nullptr) {
      address += *p;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02x", c);
      address += hex;
    }
  }
  return address + "/systemd/private";
}

// A direct connection to the manager's own socket, or null. Its peer must be root or the caller,
// as systemctl requires. systemd sets up its whole object tree for each such connection, which
// costs more than the bus daemon's hop saves in a conversation of a few calls (a join took 6 to
// 8 ms more in the guest, measured under instruction counting), so it serves only when the bus
// cannot be reached: then a run still gets its scope.
BusPtr openPrivate(Manager which) {
  const std::string address = privateAddress(which);
  if (address.empty()) return nullptr;
  sd_bus* b = nullptr;
  if (sd_bus_new(&b) < 0) return nullptr;
  BusPtr bus(b);
  if (sd_bus_set_address(b, address.c_str()) < 0 || sd_bus_start(b) < 0) return nullptr;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(sd_bus_get_fd(b), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      (peer.uid != 0 && peer.uid != ::geteuid()))
    return nullptr;
  return bus;
}

// The bus daemon's connection, with the text of the failure when there is none.
std::optional<std::string> openBus(Manager which, BusPtr* out) {
  sd_bus* b = nullptr;
  if (which == Manager::kUser) {
    if (int r = sd_bus_open_user(&b); r < 0)
      return std::string("connect to the user bus: ") + std::strerror(-r);
  } else if (int r = sd_bus_open_system(&b); r < 0) {
    return std::string("connect to the system bus: ") + std::strerror(-r);
  }
  out->reset(b);
  return std::nullopt;
}

class Conversation {
 public:
  // The bus, or the manager's own socket when the bus daemon is not there; the bus's failure
  // when neither can be reached.
  std::optional<std::string> Open(Manager which) {
    deadline_ = nowUsec() + kDeadlineUsec;
    if (std::optional<std::string> err = openBus(which, &bus_)) {
      bus_ = openPrivate(which);
      if (bus_ == nullptr) return err;
      direct_ = true;
    }
    (void)sd_bus_set_method_call_timeout(bus_.get(), kDeadlineUsec);
    return std::nullopt;
  }

  // Watches for finished jobs before any job can start, so that no signal is missed. On the bus
  // both requests go out without waiting: the bus and systemd handle one connection's messages
  // in order, so they take effect before the calls that follow. systemd sends its signals to
  // every direct connection, from no named sender, and without either request.
  std::optional<std::string> WatchJobs() {
    sd_bus_slot* s = nullptr;
    if (int r =
            sd_bus_match_signal_async(bus_.get(), &s, direct_ ? nullptr : kService, kObject,
                                      kManager, "JobRemoved", onJobRemoved, onSetupReply, &events_);
        r < 0)
      return std::string("watch for jobs: ") + std::strerror(-r);
    match_.reset(s);
    if (direct_) return std::nullopt;
    if (int r = sd_bus_call_method_async(bus_.get(), nullptr, kService, kObject, kManager,
                                         "Subscribe", onSetupReply, &events_, "");
        r < 0)
      return std::string("subscribe to systemd: ") + std::strerror(-r);
    return std::nullopt;
  }

  // Gives the slice the limits and starts a scope in it holding pid; returns once systemd has
  // moved pid there. A slice that systemd has gets the limits that differ, none when it has them
  // already; a new one starts together with the scope, in the same call. A slice that another
  // run starts in between is updated.
  std::optional<std::string> Join(const std::string& slice, uint32_t pid, const Settings& limits) {
    const std::vector<Property> properties = propertiesOf(limits);
    bool loaded = false;
    std::vector<Property> differing;
    if (std::optional<std::string> err = readSlice(slice, properties, &loaded, &differing))
      return err;
    if (!loaded) {
      bool exists = false;
      std::optional<std::string> err = startScope(slice, pid, &properties, &exists);
      if (!exists) return err;
      differing = properties;
    }
    if (!differing.empty()) {
      if (std::optional<std::string> err = setProperties(slice, differing)) return err;
    }
    return startScope(slice, pid, nullptr, nullptr);
  }

  // Changes the limits of a slice that is active; one that systemd has not loaded or that is
  // not running is no running key, and is left alone.
  std::optional<std::string> SetActive(const std::string& slice, const Settings& settings) {
    BusError e;
    MessagePtr reply;
    int r = call("GetUnit", e, reply,
                 [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", slice.c_str()); });
    if (r < 0 && e.Has(kNoSuchUnit)) return "no active unit " + slice + ": " + e.Text(r);
    if (r < 0) return "look up " + slice + ": " + e.Text(r);
    std::string state;
    if (std::optional<std::string> err = unitState(slice, "ActiveState", &state)) return err;
    if (state != "active") return "no active unit " + slice + ": it is " + state;
    if (std::optional<std::string> err = setProperties(slice, propertiesOf(settings))) return err;
    // systemd writes the new values to the cgroup after it has answered; it reads the next call
    // only once they are written, so the change is in force when that answer comes.
    return unitState(slice, "ActiveState", &state);
  }

  // FreezeUnit or ThawUnit, which systemd answers once the unit's cgroup has reached the new
  // state; its FreezerState then confirms it.
  std::optional<std::string> Freeze(const std::string& unit, bool freeze) {
    const char* verb = freeze ? "freeze " : "thaw ";
    BusError e;
    MessagePtr reply;
    const int r = call(freeze ? "FreezeUnit" : "ThawUnit", e, reply, [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "s", unit.c_str());
    });
    if (r < 0) return verb + unit + ": " + e.Text(r);
    std::string state;
    if (std::optional<std::string> err = unitState(unit, "FreezerState", &state)) return err;
    const char* want = freeze ? "frozen" : "running";
    if (state != want) return verb + unit + ": systemd reports it " + state;
    return std::nullopt;
  }

 private:
  template <typename Fill>
  int call(const char* method, BusError& e, MessagePtr& reply, Fill fill) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &m, kService, kObject, kManager, method);
    if (r < 0) return r;
    MessagePtr msg(m);
    if ((r = fill(m)) < 0) return r;
    sd_bus_message* out = nullptr;
    r = sd_bus_call(bus_.get(), m, remaining(), e.get(), &out);
    reply.reset(out);
    return r;
  }

  // A string property of the unit's generic interface.
  std::optional<std::string> unitState(const std::string& unit, const char* property,
                                       std::string* value) {
    char* path = nullptr;
    if (int r = sd_bus_path_encode(kUnitObjects, unit.c_str(), &path); r < 0)
      return "read " + unit + " " + property + ": " + std::strerror(-r);
    const std::unique_ptr<char, decltype(&free)> owned(path, &free);
    BusError e;
    char* text = nullptr;
    const int r = sd_bus_get_property_string(bus_.get(), kService, path, kUnitInterface, property,
                                             e.get(), &text);
    if (r < 0) return "read " + unit + " " + property + ": " + e.Text(r);
    *value = text;
    free(text);
    return std::nullopt;
  }

  // Starts a scope in the slice holding pid and waits until systemd has moved it there. With
  // sliceProperties the slice starts in the same call, as a transient unit with them; *exists
  // then tells whether systemd refused that because the slice is there already.
  std::optional<std::string> startScope(const std::string& slice, uint32_t pid,
                                        const std::vector<Property>* sliceProperties,
                                        bool* exists) {
    const std::string scope = scopeName(pid);
    BusError e;
    MessagePtr reply;
    int r = call("StartTransientUnit", e, reply, [&](sd_bus_message* m) {
      int q = sd_bus_message_append(m, "ss", scope.c_str(), "fail");
      if (q >= 0) q = sd_bus_message_open_container(m, 'a', "(sv)");
      if (q >= 0) q = sd_bus_message_append(m, "(sv)", "Slice", "s", slice.c_str());
      if (q >= 0) q = sd_bus_message_append(m, "(sv)", "PIDs", "au", 1, pid);
      // Gone also after a failure, so that no scope of an ended run stays behind.
      if (q >= 0) q = sd_bus_message_append(m, "(sv)", "CollectMode", "s", "inactive-or-failed");
      if (q >= 0) q = sd_bus_message_close_container(m);
      // The auxiliary units: the new slice.
      if (q >= 0) q = sd_bus_message_open_container(m, 'a', "(sa(sv))");
      if (q >= 0 && sliceProperties != nullptr) {
        q = sd_bus_message_open_container(m, 'r', "sa(sv)");
        if (q >= 0) q = sd_bus_message_append(m, "s", slice.c_str());
        if (q >= 0) q = sd_bus_message_open_container(m, 'a', "(sv)");
        if (q >= 0) q = appendProperties(m, *sliceProperties);
        if (q >= 0) q = sd_bus_message_close_container(m);
        if (q >= 0) q = sd_bus_message_close_container(m);
      }
      if (q >= 0) q = sd_bus_message_close_container(m);
      return q;
    });
    const char* job = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply.get(), "o", &job);
    if (r < 0 && exists != nullptr) *exists = e.Has(kUnitExists);
    if (r < 0 && sliceProperties != nullptr)
      return "start " + slice + " with " + scope + ": " + e.Text(r);
    if (r < 0) return "start " + scope + ": " + e.Text(r);
    return waitDone(scope, job);
  }

  // Whether systemd has loaded the slice, and then those of the properties whose values differ
  // from what it has. GetUnit looks without loading; the reads of a loaded slice then go out
  // together and come back in one round. (A read of a unit that is not loaded would load it, once
  // per call.) A loaded slice that is not running takes its limits the same way, and starts
  // with the scope.
  std::optional<std::string> readSlice(const std::string& slice,
                                       const std::vector<Property>& properties, bool* loaded,
                                       std::vector<Property>* differing) {
    BusError e;
    MessagePtr unit;
    int r = call("GetUnit", e, unit,
                 [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", slice.c_str()); });
    if (r < 0 && e.Has(kNoSuchUnit)) return std::nullopt;
    if (r < 0) return "look up " + slice + ": " + e.Text(r);
    const char* path = nullptr;
    if ((r = sd_bus_message_read(unit.get(), "o", &path)) < 0)
      return "look up " + slice + ": " + std::strerror(-r);
    *loaded = true;
    std::vector<Reply> replies(properties.size());
    for (size_t i = 0; i < replies.size(); ++i) {
      sd_bus_slot* slot = nullptr;
      if ((r = sd_bus_call_method_async(bus_.get(), &slot, kService, path, kProperties, "Get",
                                        onReply, &replies[i], "ss", kSliceInterface,
                                        properties[i].name)) < 0)
        return "look up " + slice + ": " + std::strerror(-r);
      replies[i].slot.reset(slot);
    }
    for (size_t i = 0; i < replies.size(); ++i) {
      sd_bus_message* m = nullptr;
      if (std::optional<std::string> err = waitFor("look up " + slice, [&] {
            m = replies[i].message.get();
            return m != nullptr;
          }))
        return err;
      if (const sd_bus_error* got = sd_bus_message_get_error(m); got != nullptr)
        return "look up " + slice + ": " + got->name + ": " + (got->message ? got->message : "");
      const std::optional<bool> same = holds(m, properties[i]);
      if (!same) return "look up " + slice + ": unreadable " + properties[i].name;
      if (!*same) differing->push_back(properties[i]);
    }
    return std::nullopt;
  }

  std::optional<std::string> setProperties(const std::string& slice,
                                           const std::vector<Property>& properties) {
    BusError e;
    MessagePtr reply;
    const int r = call("SetUnitProperties", e, reply, [&](sd_bus_message* m) {
      int q = sd_bus_message_append(m, "sb", slice.c_str(), 1);  // runtime only
      if (q >= 0) q = sd_bus_message_open_container(m, 'a', "(sv)");
      if (q >= 0) q = appendProperties(m, properties);
      if (q >= 0) q = sd_bus_message_close_container(m);
      return q;
    });
    if (r < 0) return "set properties of " + slice + ": " + e.Text(r);
    return std::nullopt;
  }

  uint64_t remaining() const {
    const uint64_t now = nowUsec();
    return now >= deadline_ ? 1 : deadline_ - now;
  }

  // Waits for the JobRemoved signal of the job; systemd's result must be "done".
  std::optional<std::string> waitDone(const std::string& unit, const std::string& job) {
    const auto it = [&] { return events_.removedJobs.find(job); };
    if (std::optional<std::string> err =
            waitFor("wait for " + unit, [&] { return it() != events_.removedJobs.end(); }))
      return err;
    if (it()->second == "done") return std::nullopt;
    return "start " + unit + ": job " + it()->second;
  }

  // Handles what arrives until done() holds; what is the text's start when that fails.
  template <typename Done>
  std::optional<std::string> waitFor(const std::string& what, Done done) {
    for (;;) {
      if (events_.setupFailure) return events_.setupFailure;
      if (done()) return std::nullopt;
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return what + ": " + std::strerror(-r);
      if (r > 0) continue;
      if (nowUsec() >= deadline_) return what + ": timed out";
      r = sd_bus_wait(bus_.get(), remaining());
      if (r < 0 && r != -EINTR) return what + ": " + std::strerror(-r);
    }
  }

  BusPtr bus_;
  bool direct_ = false;  // on the manager's own socket, not the bus
  SlotPtr match_;
  Events events_;
  uint64_t deadline_ = 0;
};

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

int fail(const std::string& text, int status) {
  const std::string line = text + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  return status;
}

void startDeadline() {
  struct sigaction sa = {};
  sa.sa_handler = onAlarm;
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(kDeadlineSeconds);
}

// SLICE PID CPU_QUOTA_USEC_PER_SEC BYTES_PER_SEC IOPS [DEVICE...]
int join(Manager which, const std::vector<std::string_view>& args) {
  if (args.size() < 5) return fail(kJoinUsage, 2);
  const std::string slice(args[0]);
  const std::optional<uint64_t> pid = parseNumber(args[1]);
  const std::optional<uint64_t> cpu = parseNumber(args[2]);
  const std::optional<uint64_t> bps = parseNumber(args[3]);
  const std::optional<uint64_t> iops = parseNumber(args[4]);
  if (!pid || *pid == 0 || *pid > UINT32_MAX || !cpu || !bps || !iops)
    return fail("kadence-systemd: PID, quota and rates must be decimal numbers", 2);
  Settings limits;
  limits.cpuQuotaPerSecUsec = *cpu;
  limits.io = IoLimits{*bps, *iops, {args.begin() + 5, args.end()}};

  startDeadline();
  Conversation c;
  if (std::optional<std::string> err = c.Open(which)) return fail(*err, 1);
  if (std::optional<std::string> err = c.WatchJobs()) return fail(*err, 1);
  if (std::optional<std::string> err = c.Join(slice, static_cast<uint32_t>(*pid), limits))
    return fail(*err, 1);
  return 0;
}

// idle, default or a number; 0 and the largest number mean idle and unset on the bus, which
// only the words may ask for.
std::optional<uint64_t> parseWeight(std::string_view s) {
  if (s == "idle") return kWeightIdle;
  if (s == "default") return kWeightDefault;
  const std::optional<uint64_t> v = parseNumber(s);
  if (!v || *v == kWeightIdle || *v == kWeightDefault) return std::nullopt;
  return v;
}

bool isSetWord(std::string_view w) { return w == "cpu" || w == "weight" || w == "io"; }

// set SLICE [cpu USEC_PER_SEC] [weight idle|default|N] [io BYTES_PER_SEC IOPS [DEVICE...]], the
// resources in any order, each at most once; a device list ends at the next resource's word.
int set(Manager which, const std::vector<std::string_view>& args) {
  if (args.size() < 3) return fail(kSetUsage, 2);
  const std::string slice(args[1]);
  Settings settings;
  bool numbers = true;
  for (size_t i = 2; i < args.size();) {
    const std::string_view word = args[i++];
    if (word == "cpu" && !settings.cpuQuotaPerSecUsec && i < args.size()) {
      const std::optional<uint64_t> v = parseNumber(args[i++]);
      numbers = numbers && v.has_value();
      settings.cpuQuotaPerSecUsec = v.value_or(0);
    } else if (word == "weight" && !settings.cpuWeight && i < args.size()) {
      const std::optional<uint64_t> v = parseWeight(args[i++]);
      numbers = numbers && v.has_value();
      settings.cpuWeight = v.value_or(0);
    } else if (word == "io" && !settings.io && i + 1 < args.size()) {
      const std::optional<uint64_t> bps = parseNumber(args[i++]);
      const std::optional<uint64_t> iops = parseNumber(args[i++]);
      numbers = numbers && bps && iops;
      IoLimits io{bps.value_or(0), iops.value_or(0), {}};
      while (i < args.size() && !isSetWord(args[i])) io.devices.emplace_back(args[i++]);
      settings.io = std::move(io);
    } else {
      return fail(kSetUsage, 2);
    }
  }
  if (!numbers)
    return fail("kadence-systemd: quota, rates and weight (1 and up) must be decimal numbers", 2);

  startDeadline();
  Conversation c;
  if (std::optional<std::string> err = c.Open(which)) return fail(*err, 1);
  if (std::optional<std::string> err = c.SetActive(slice, settings)) return fail(*err, 1);
  return 0;
}

// freeze UNIT, thaw UNIT
int freeze(Manager which, const std::vector<std::string_view>& args) {
  if (args.size() != 2) return fail(kFreezeUsage, 2);
  startDeadline();
  Conversation c;
  if (std::optional<std::string> err = c.Open(which)) return fail(*err, 1);
  if (std::optional<std::string> err = c.Freeze(std::string(args[1]), args[0] == "freeze"))
    return fail(*err, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  Manager which = Manager::kSystem;
  if (!args.empty() && args[0] == "--user") {
    which = Manager::kUser;
    args.erase(args.begin());
  }
  // A slice's name ends in ".slice", so it is never one of the verbs.
  if (!args.empty() && args[0] == "set") return set(which, args);
  if (!args.empty() && (args[0] == "freeze" || args[0] == "thaw")) return freeze(which, args);
  return join(which, args);
}
