// The service manager's D-Bus calls: which ones, their arguments, and how their answers read.
#include "run-kadence/cgroup/systemd_calls.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "run-kadence/bus/connection.h"
#include "run-kadence/bus/message.h"

namespace kadence {
namespace {

using bus::Message;
using bus::Reader;
using bus::Writer;

constexpr char kService[] = "org.freedesktop.systemd1";
constexpr char kObject[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
constexpr char kSliceInterface[] = "org.freedesktop.systemd1.Slice";
constexpr char kUnitObjects[] = "/org/freedesktop/systemd1/unit";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kNoSuchUnit[] = "org.freedesktop.systemd1.NoSuchUnit";
constexpr char kUnitExists[] = "org.freedesktop.systemd1.UnitExists";

constexpr char kSystemBus[] = "/run/dbus/system_bus_socket";
constexpr char kSystemOwn[] = "/run/systemd/private";

constexpr char kTimedOut[] = "systemd did not answer within 20 seconds";
static_assert(kManagerDeadlineSeconds == 20, "the text names the deadline");

// One unit property as the bus carries it: a number ("t"), or a device list ("a(st)") giving
// every device the same rate.
struct Property {
  const char* name;
  uint64_t value;
  const std::vector<std::string>* devices;  // null for a number
};

std::vector<Property> propertiesOf(const SliceLimits& l) {
  std::vector<Property> out;
  if (l.cpuQuotaUsecPerSecond)
    out.push_back({"CPUQuotaPerSecUSec", *l.cpuQuotaUsecPerSecond, nullptr});
  if (l.io) {
    out.push_back({"IOReadBandwidthMax", l.io->bytesPerSecond, &l.io->devices});
    out.push_back({"IOWriteBandwidthMax", l.io->bytesPerSecond, &l.io->devices});
    out.push_back({"IOReadIOPSMax", l.io->opsPerSecond, &l.io->devices});
    out.push_back({"IOWriteIOPSMax", l.io->opsPerSecond, &l.io->devices});
  }
  return out;
}

void appendDevices(Writer* w, const char* name, const std::vector<std::string>& devices,
                   uint64_t rate) {
  w->Struct().String(name).Signature("a(st)");
  const Writer::Array a = w->OpenArray(8);
  for (const std::string& d : devices) w->Struct().String(d).U64(rate);
  w->CloseArray(a);
}

// An a(sv) of the properties.
void appendProperties(Writer* w, const std::vector<Property>& properties) {
  const Writer::Array a = w->OpenArray(8);
  for (const Property& p : properties) {
    if (p.devices == nullptr) {
      w->Struct().String(p.name).Signature("t").U64(p.value);
      continue;
    }
    // A device list adds to what the unit has; the empty list first drops the entries of disks
    // that an earlier run saw and this one does not.
    appendDevices(w, p.name, {}, 0);
    if (!p.devices->empty()) appendDevices(w, p.name, *p.devices, p.value);
  }
  w->CloseArray(a);
}

// Whether a Get reply's value is the property's: the same number, or the same devices (in any
// order) each at the wanted rate. None when the reply cannot be read.
std::optional<bool> holds(const Message& m, const Property& p) {
  Reader r(m.body, m.bigEndian);
  std::string type;
  if (m.signature != "v" || !r.Signature(&type)) return std::nullopt;
  if (p.devices == nullptr) {
    uint64_t v = 0;
    if (type != "t" || !r.U64(&v)) return std::nullopt;
    return v == p.value;
  }
  size_t end = 0;
  if (type != "a(st)" || !r.OpenArray(8, &end)) return std::nullopt;
  std::set<std::string> have;
  bool same = true;
  while (r.More(end)) {
    std::string device;
    uint64_t rate = 0;
    if (!r.Struct() || !r.String(&device) || !r.U64(&rate)) return std::nullopt;
    same = same && rate == p.value && have.insert(device).second;
  }
  if (!r.ok()) return std::nullopt;
  return same && have == std::set<std::string>(p.devices->begin(), p.devices->end());
}

// "kadence-PID-RANDOM.scope": the random part keeps a new run clear of a scope that an earlier
// process with the same pid left for systemd to collect.
std::string scopeName(pid_t pid) {
  uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
    random = static_cast<uint32_t>(bus::Clock::now().time_since_epoch().count());
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", random);
  return "kadence-" + std::to_string(pid) + "-" + hex + ".scope";
}

// A path given as a D-Bus address's "unix:path=", its %XX escapes undone; empty for another
// kind of address.
std::string addressPath(std::string_view address) {
  constexpr std::string_view kPrefix = "unix:path=";
  address = address.substr(0, address.find(';'));
  if (address.rfind(kPrefix, 0) != 0) return "";
  address.remove_prefix(kPrefix.size());
  address = address.substr(0, address.find(','));
  std::string out;
  for (size_t i = 0; i < address.size(); ++i) {
    if (address[i] != '%') {
      out += address[i];
      continue;
    }
    unsigned value = 0;
    const char* from = address.data() + i + 1;
    const auto [end, ec] =
        std::from_chars(from, address.data() + std::min(i + 3, address.size()), value, 16);
    if (ec != std::errc() || end != from + 2 || value == 0) return "";
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// The sockets to try, those not given found as the bus library would: the system's fixed
// places, or for a user manager the session bus's address and the runtime directory.
ManagerSockets resolve(ManagerSockets s) {
  if (!s.user) {
    if (s.bus.empty()) s.bus = kSystemBus;
    if (s.own.empty()) s.own = kSystemOwn;
    return s;
  }
  const char* runtime = ::secure_getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "";
  if (s.bus.empty()) {
    const char* address = ::secure_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr) s.bus = addressPath(address);
    if (s.bus.empty() && !dir.empty()) s.bus = dir + "/bus";
  }
  if (s.own.empty() && !dir.empty()) s.own = dir + "/systemd/private";
  return s;
}

Message call(const std::string& path, const char* interface, const char* member,
             std::string signature, std::string body) {
  Message m;
  m.destination = kService;
  m.path = path;
  m.interface = interface;
  m.member = member;
  m.signature = std::move(signature);
  m.body = std::move(body);
  return m;
}

Message managerCall(const char* member, std::string signature, std::string body) {
  return call(kObject, kManager, member, std::move(signature), std::move(body));
}

Writer withString(std::string_view s) {
  Writer w;
  w.String(s);
  return w;
}

// The answer to a call when it is a return; otherwise what failed, as "what: " and the
// connection's failure or systemd's error name and message.
Result<Message> returned(Result<Message> answer, const std::string& what) {
  if (!answer) return Error::Wrap(what, answer.error());
  if (answer->type == bus::MessageType::kError) return Error(what + ": " + bus::ErrorText(*answer));
  return answer;
}

// The one string or object path a return carries, as the signature says.
Result<std::string> textOf(const Message& m, const char* signature, const std::string& what) {
  std::string text;
  if (m.signature != signature || !Reader(m.body, m.bigEndian).String(&text))
    return Error(what + ": an answer of another type");
  return text;
}

class Conversation {
 public:
  // The bus, or the manager's own socket when the bus cannot be reached; the bus's failure when
  // neither can.
  Status Open(const ManagerSockets& given) {
    const ManagerSockets s = resolve(given);
    const auto deadline = bus::Clock::now() + std::chrono::seconds(kManagerDeadlineSeconds);
    const char* which = s.user ? "the user bus" : "the system bus";
    Result<bus::Connection> c = s.bus.empty() ? Result<bus::Connection>(Error("no address known"))
                                              : bus::Connection::Open(s.bus, true, deadline);
    if (c) {
      c_.emplace(std::move(*c));
      return std::nullopt;
    }
    Error busError = Error::Wrap(std::string("connect to ") + which, c.error());
    if (c.error().errnum() == ETIMEDOUT || s.own.empty()) return busError;
    // systemctl's rule for the manager's own socket: its peer is root or the caller.
    Result<bus::Connection> own = bus::Connection::Open(s.own, false, deadline);
    if (!own) return busError;
    Result<uid_t> peer = own->PeerUid();
    if (!peer || (*peer != 0 && *peer != ::geteuid())) return busError;
    c_.emplace(std::move(*own));
    direct_ = true;
    return std::nullopt;
  }

  // Asks for the jobs' end signals before any job can start, so that none is missed. On the bus
  // both requests go out without waiting (the bus and systemd handle one connection's messages
  // in order); their answers are checked with the job's. systemd sends its signals to every
  // direct connection without either.
  Status WatchJobs() {
    if (direct_) return std::nullopt;
    Message match;
    match.destination = "org.freedesktop.DBus";
    match.path = "/org/freedesktop/DBus";
    match.interface = "org.freedesktop.DBus";
    match.member = "AddMatch";
    match.signature = "s";
    match.body = withString(std::string("type='signal',sender='") + kService + "',path='" +
                            kObject + "',interface='" + kManager + "',member='JobRemoved'")
                     .Take();
    Result<uint32_t> sent = c_->Send(std::move(match));
    if (!sent) return Error::Wrap("watch for jobs", sent.error());
    setup_.push_back(*sent);
    sent = c_->Send(managerCall("Subscribe", "", ""));
    if (!sent) return Error::Wrap("subscribe to systemd", sent.error());
    setup_.push_back(*sent);
    return std::nullopt;
  }

  Status Join(const std::string& slice, pid_t pid, const SliceLimits& limits) {
    const std::vector<Property> properties = propertiesOf(limits);
    bool loaded = false;
    std::vector<Property> differing;
    if (Status err = readSlice(slice, properties, &loaded, &differing)) return err;
    if (!loaded) {
      bool exists = false;
      Status err = startScope(slice, pid, &properties, &exists);
      if (!exists) return err;
      differing = properties;
    }
    if (!differing.empty()) {
      if (Status err = setProperties(slice, differing)) return err;
    }
    return startScope(slice, pid, nullptr, nullptr);
  }

  // Changes the limits of a slice that is active; one that systemd has not loaded or that is not
  // running is no running key, and is left alone.
  Status SetActive(const std::string& slice, const SliceLimits& limits) {
    Result<Message> unit = ask(managerCall("GetUnit", "s", withString(slice).Take()));
    if (unit && unit->errorName == kNoSuchUnit)
      return Error("no active unit " + slice + ": " + bus::ErrorText(*unit));
    if (unit = returned(std::move(unit), "look up " + slice); !unit) return unit.error();
    Result<std::string> state = unitState(slice, "ActiveState");
    if (!state) return state.error();
    if (*state != "active") return Error("no active unit " + slice + ": it is " + *state);
    if (Status err = setProperties(slice, propertiesOf(limits))) return err;
    // systemd writes the new values to the cgroup after it has answered; it reads the next call
    // only once they are written, so the change is in force when that answer comes.
    state = unitState(slice, "ActiveState");
    if (!state) return state.error();
    return std::nullopt;
  }

  // FreezeUnit or ThawUnit, which systemd answers once the unit's cgroup has reached the new
  // state; its FreezerState then confirms it.
  Status Freeze(const std::string& unit, bool freeze) {
    const std::string verb = freeze ? "freeze " : "thaw ";
    Result<Message> r =
        returned(ask(managerCall(freeze ? "FreezeUnit" : "ThawUnit", "s", withString(unit).Take())),
                 verb + unit);
    if (!r) return r.error();
    Result<std::string> state = unitState(unit, "FreezerState");
    if (!state) return state.error();
    const char* want = freeze ? "frozen" : "running";
    if (*state != want) return Error(verb + unit + ": systemd reports it " + *state);
    return std::nullopt;
  }

 private:
  // Sends a call and waits for its answer, a return or an error message.
  Result<Message> ask(Message m) {
    Result<uint32_t> serial = c_->Send(std::move(m));
    if (!serial) return serial.error();
    return c_->Reply(*serial);
  }

  // A string property of the unit's generic interface.
  Result<std::string> unitState(const std::string& unit, const char* property) {
    const std::string what = "read " + unit + " " + property;
    Writer w;
    w.String(kUnitInterface).String(property);
    Result<Message> r = returned(
        ask(call(bus::ObjectPath(kUnitObjects, unit), kProperties, "Get", "ss", w.Take())), what);
    if (!r) return r.error();
    Reader in(r->body, r->bigEndian);
    std::string type;
    std::string value;
    if (r->signature != "v" || !in.Signature(&type) || type != "s" || !in.String(&value))
      return Error(what + ": an answer of another type");
    return value;
  }

  // Starts a scope in the slice holding pid and waits until systemd has moved it there. With
  // sliceProperties the slice starts in the same call, as a transient unit with them; *exists
  // then tells whether systemd refused that because the slice is there already.
  Status startScope(const std::string& slice, pid_t pid,
                    const std::vector<Property>* sliceProperties, bool* exists) {
    const std::string scope = scopeName(pid);
    Writer w;
    w.String(scope).String("fail");
    const Writer::Array props = w.OpenArray(8);
    w.Struct().String("Slice").Signature("s").String(slice);
    w.Struct().String("PIDs").Signature("au");
    const Writer::Array pids = w.OpenArray(4);
    w.U32(static_cast<uint32_t>(pid));
    w.CloseArray(pids);
    // Gone also after a failure, so that no scope of an ended run stays behind.
    w.Struct().String("CollectMode").Signature("s").String("inactive-or-failed");
    w.CloseArray(props);
    // The auxiliary units: the new slice.
    const Writer::Array aux = w.OpenArray(8);
    if (sliceProperties != nullptr) {
      w.Struct().String(slice);
      appendProperties(&w, *sliceProperties);
    }
    w.CloseArray(aux);
    const std::string what =
        sliceProperties != nullptr ? "start " + slice + " with " + scope : "start " + scope;
    Result<Message> r = ask(managerCall("StartTransientUnit", "ssa(sv)a(sa(sv))", w.Take()));
    if (r && exists != nullptr) *exists = r->errorName == kUnitExists;
    if (r = returned(std::move(r), what); !r) return r.error();
    Result<std::string> job = textOf(*r, "o", what);
    if (!job) return job.error();
    return waitDone(scope, *job, r->sender);
  }

  // Whether systemd has loaded the slice, and then those of the properties whose values differ
  // from what it has. GetUnit looks without loading; the reads of a loaded slice then go out
  // together and come back in one round. (A read of a unit that is not loaded would load it, once
  // per call.) A loaded slice that is not running takes its limits the same way, and starts
  // with the scope.
  Status readSlice(const std::string& slice, const std::vector<Property>& properties, bool* loaded,
                   std::vector<Property>* differing) {
    const std::string what = "look up " + slice;
    Result<Message> unit = ask(managerCall("GetUnit", "s", withString(slice).Take()));
    if (unit && unit->errorName == kNoSuchUnit) return std::nullopt;
    if (unit = returned(std::move(unit), what); !unit) return unit.error();
    Result<std::string> path = textOf(*unit, "o", what);
    if (!path) return path.error();
    *loaded = true;
    std::vector<uint32_t> serials;
    for (const Property& p : properties) {
      Writer w;
      w.String(kSliceInterface).String(p.name);
      Result<uint32_t> sent = c_->Send(call(*path, kProperties, "Get", "ss", w.Take()));
      if (!sent) return Error::Wrap(what, sent.error());
      serials.push_back(*sent);
    }
    for (size_t i = 0; i < serials.size(); ++i) {
      Result<Message> m = returned(c_->Reply(serials[i]), what);
      if (!m) return m.error();
      const std::optional<bool> same = holds(*m, properties[i]);
      if (!same) return Error(what + ": unreadable " + properties[i].name);
      if (!*same) differing->push_back(properties[i]);
    }
    return std::nullopt;
  }

  Status setProperties(const std::string& slice, const std::vector<Property>& properties) {
    Writer w;
    w.String(slice).Bool(true);  // at run time only
    appendProperties(&w, properties);
    const std::string what = "set properties of " + slice;
    Result<Message> r = returned(ask(managerCall("SetUnitProperties", "sba(sv)", w.Take())), what);
    if (!r) return r.error();
    return std::nullopt;
  }

  // Waits for the end of the job, announced by whoever answered the call that made it; systemd's
  // result must be "done". The watch's requests must have succeeded by then.
  Status waitDone(const std::string& unit, const std::string& job, const std::string& systemd) {
    for (const uint32_t serial : setup_) {
      Result<Message> r = returned(c_->Reply(serial), "watch for jobs");
      if (!r) return r.error();
    }
    setup_.clear();
    std::string result;
    Result<Message> done = c_->Signal([&](const Message& m) {
      if (m.sender != systemd || m.path != kObject || m.interface != kManager ||
          m.member != "JobRemoved" || m.signature != "uoss")
        return false;
      Reader r(m.body, m.bigEndian);
      uint32_t id = 0;
      std::string path;
      std::string name;
      if (!r.U32(&id) || !r.String(&path) || !r.String(&name) || !r.String(&result)) return false;
      return path == job;
    });
    if (!done) return Error::Wrap("wait for " + unit, done.error());
    if (result == "done") return std::nullopt;
    return Error("start " + unit + ": job " + result);
  }

  std::optional<bus::Connection> c_;
  bool direct_ = false;          // on the manager's own socket, not the bus
  std::vector<uint32_t> setup_;  // the watch's requests, not yet answered
};

// The conversation's failure as the log shows it: a wait cut short by the deadline is told as
// such, whatever it waited for.
Status told(Status err) {
  if (err && err->errnum() == ETIMEDOUT) return Error(kTimedOut);
  return err;
}

}  // namespace

Status JoinNewScope(const ManagerSockets& sockets, const std::string& slice, pid_t pid,
                    const SliceLimits& limits) {
  Conversation c;
  if (Status err = c.Open(sockets)) return told(err);
  if (Status err = c.WatchJobs()) return told(err);
  return told(c.Join(slice, pid, limits));
}

Status SetSliceLimits(const ManagerSockets& sockets, const std::string& slice,
                      const SliceLimits& limits) {
  Conversation c;
  if (Status err = c.Open(sockets)) return told(err);
  return told(c.SetActive(slice, limits));
}

Status FreezeUnit(const ManagerSockets& sockets, const std::string& unit, bool frozen) {
  Conversation c;
  if (Status err = c.Open(sockets)) return told(err);
  return told(c.Freeze(unit, frozen));
}

}  // namespace kadence
