// kadence-systemd: asks systemd over the system bus to give a key's slice its limits and to move
// a process into a new scope in that slice. kadence runs it on hosts where systemd owns the
// cgroup tree; it is a program of its own so that the statically linked tool never loads
// libsystemd.
//
// Usage: kadence-systemd SLICE PID CPU_QUOTA_USEC_PER_SEC BYTES_PER_SEC IOPS [DEVICE...]
// Exit status 0 once PID is in its scope; otherwise one line on standard error and status 1
// (2 for a usage error).
#include <signal.h>
#include <sys/random.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kService[] = "org.freedesktop.systemd1";
constexpr char kObject[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kNoSuchUnit[] = "org.freedesktop.systemd1.NoSuchUnit";
constexpr char kUnitExists[] = "org.freedesktop.systemd1.UnitExists";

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

struct Limits {
  uint64_t cpuQuotaPerSecUsec = 0;
  uint64_t bytesPerSec = 0;
  uint64_t iops = 0;
  std::vector<std::string> devices;
};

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

class Conversation {
 public:
  std::optional<std::string> Open() {
    sd_bus* b = nullptr;
    if (int r = sd_bus_open_system(&b); r < 0)
      return std::string("connect to the system bus: ") + std::strerror(-r);
    bus_.reset(b);
    deadline_ = nowUsec() + kDeadlineUsec;
    (void)sd_bus_set_method_call_timeout(bus_.get(), kDeadlineUsec);
    // Watch for finished jobs before any job can start, so that no signal is missed. Both
    // requests go out without waiting: the bus and systemd handle one connection's messages
    // in order, so they take effect before the calls that follow.
    sd_bus_slot* s = nullptr;
    if (int r = sd_bus_match_signal_async(bus_.get(), &s, kService, kObject, kManager, "JobRemoved",
                                          onJobRemoved, onSetupReply, &events_);
        r < 0)
      return std::string("watch for jobs: ") + std::strerror(-r);
    match_.reset(s);
    if (int r = sd_bus_call_method_async(bus_.get(), nullptr, kService, kObject, kManager,
                                         "Subscribe", onSetupReply, &events_, "");
        r < 0)
      return std::string("subscribe to systemd: ") + std::strerror(-r);
    return std::nullopt;
  }

  // Gives the slice the limits: updates it when systemd has it, else starts it as a transient
  // unit (and waits for that job). A slice that another run starts in between is updated.
  std::optional<std::string> ApplySlice(const std::string& slice, const Limits& limits) {
    BusError e;
    MessagePtr reply;
    int r = call("GetUnit", e, reply,
                 [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", slice.c_str()); });
    if (r >= 0) return setProperties(slice, limits);
    if (!e.Has(kNoSuchUnit)) return "look up " + slice + ": " + e.Text(r);

    BusError started;
    std::string job;
    r = startTransient(slice, started, &job,
                       [&](sd_bus_message* m) { return appendLimits(m, limits); });
    if (r < 0 && started.Has(kUnitExists)) return setProperties(slice, limits);
    if (r < 0) return "start " + slice + ": " + started.Text(r);
    return waitDone(slice, job);
  }

  // Starts a scope in the slice holding pid and waits until systemd has moved it there.
  std::optional<std::string> StartScope(const std::string& slice, uint32_t pid) {
    const std::string scope = scopeName(pid);
    BusError e;
    std::string job;
    int r = startTransient(scope, e, &job, [&](sd_bus_message* m) {
      int q = sd_bus_message_append(m, "(sv)", "Slice", "s", slice.c_str());
      if (q >= 0) q = sd_bus_message_append(m, "(sv)", "PIDs", "au", 1, pid);
      // Gone also after a failure, so that no scope of an ended run stays behind.
      if (q >= 0) q = sd_bus_message_append(m, "(sv)", "CollectMode", "s", "inactive-or-failed");
      return q;
    });
    if (r < 0) return "start " + scope + ": " + e.Text(r);
    return waitDone(scope, job);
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

  template <typename Fill>
  int startTransient(const std::string& unit, BusError& e, std::string* job, Fill fill) {
    MessagePtr reply;
    int r = call("StartTransientUnit", e, reply, [&](sd_bus_message* m) {
      int q = sd_bus_message_append(m, "ss", unit.c_str(), "fail");
      if (q >= 0) q = sd_bus_message_open_container(m, 'a', "(sv)");
      if (q >= 0) q = fill(m);
      if (q >= 0) q = sd_bus_message_close_container(m);
      if (q >= 0) q = sd_bus_message_append(m, "a(sa(sv))", 0);
      return q;
    });
    if (r < 0) return r;
    const char* path = nullptr;
    if ((r = sd_bus_message_read(reply.get(), "o", &path)) < 0) return r;
    *job = path;
    return 0;
  }

  std::optional<std::string> setProperties(const std::string& slice, const Limits& limits) {
    BusError e;
    MessagePtr reply;
    const int r = call("SetUnitProperties", e, reply, [&](sd_bus_message* m) {
      int q = sd_bus_message_append(m, "sb", slice.c_str(), 1);  // runtime only
      if (q >= 0) q = sd_bus_message_open_container(m, 'a', "(sv)");
      if (q >= 0) q = appendLimits(m, limits);
      if (q >= 0) q = sd_bus_message_close_container(m);
      return q;
    });
    if (r < 0) return "set properties of " + slice + ": " + e.Text(r);
    return std::nullopt;
  }

  static int appendDevices(sd_bus_message* m, const char* property,
                           const std::vector<std::string>& devices, uint64_t rate) {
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

  static int appendLimits(sd_bus_message* m, const Limits& l) {
    int q = sd_bus_message_append(m, "(sv)", "CPUQuotaPerSecUSec", "t", l.cpuQuotaPerSecUsec);
    const std::pair<const char*, uint64_t> lists[] = {
        {"IOReadBandwidthMax", l.bytesPerSec},
        {"IOWriteBandwidthMax", l.bytesPerSec},
        {"IOReadIOPSMax", l.iops},
        {"IOWriteIOPSMax", l.iops},
    };
    for (const auto& [property, rate] : lists) {
      // A device list adds to what the slice has; the empty list first drops the entries of
      // disks that an earlier run saw and this one does not.
      if (q >= 0) q = appendDevices(m, property, {}, 0);
      if (q >= 0 && !l.devices.empty()) q = appendDevices(m, property, l.devices, rate);
    }
    return q;
  }

  // "kadence-PID-RANDOM.scope": the random part keeps a new run clear of a scope that an
  // earlier process with the same pid left for systemd to collect.
  static std::string scopeName(uint32_t pid) {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
      random = static_cast<uint32_t>(nowUsec());
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", random);
    return "kadence-" + std::to_string(pid) + "-" + hex + ".scope";
  }

  uint64_t remaining() const {
    const uint64_t now = nowUsec();
    return now >= deadline_ ? 1 : deadline_ - now;
  }

  // Waits for the JobRemoved signal of the job; systemd's result must be "done".
  std::optional<std::string> waitDone(const std::string& unit, const std::string& job) {
    for (;;) {
      if (events_.setupFailure) return events_.setupFailure;
      const auto it = events_.removedJobs.find(job);
      if (it != events_.removedJobs.end()) {
        if (it->second == "done") return std::nullopt;
        return "start " + unit + ": job " + it->second;
      }
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return "wait for " + unit + ": " + std::strerror(-r);
      if (r > 0) continue;
      if (nowUsec() >= deadline_) return "wait for " + unit + ": timed out";
      r = sd_bus_wait(bus_.get(), remaining());
      if (r < 0 && r != -EINTR) return "wait for " + unit + ": " + std::strerror(-r);
    }
  }

  BusPtr bus_;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6)
    return fail(
        "usage: kadence-systemd SLICE PID CPU_QUOTA_USEC_PER_SEC BYTES_PER_SEC IOPS "
        "[DEVICE...]",
        2);
  const std::string slice = argv[1];
  const std::optional<uint64_t> pid = parseNumber(argv[2]);
  Limits limits;
  const std::optional<uint64_t> cpu = parseNumber(argv[3]);
  const std::optional<uint64_t> bps = parseNumber(argv[4]);
  const std::optional<uint64_t> iops = parseNumber(argv[5]);
  if (!pid || *pid == 0 || *pid > UINT32_MAX || !cpu || !bps || !iops)
    return fail("kadence-systemd: PID, quota and rates must be decimal numbers", 2);
  limits.cpuQuotaPerSecUsec = *cpu;
  limits.bytesPerSec = *bps;
  limits.iops = *iops;
  limits.devices.assign(argv + 6, argv + argc);

  struct sigaction sa = {};
  sa.sa_handler = onAlarm;
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(kDeadlineSeconds);

  Conversation c;
  if (std::optional<std::string> err = c.Open()) return fail(*err, 1);
  if (std::optional<std::string> err = c.ApplySlice(slice, limits)) return fail(*err, 1);
  if (std::optional<std::string> err = c.StartScope(slice, static_cast<uint32_t>(*pid)))
    return fail(*err, 1);
  return 0;
}
