// Tests of the service manager's calls against a stand-in systemd on a scratch socket: which
// calls go out, what they carry, how answers and failures read. The real manager's side is
// checked in the systemd guest (tests/vm/systemd-guest).
#include "run-kadence/cgroup/systemd_calls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "tests/support/fake_manager.h"
#include "tests/support/temp_dir.h"

namespace kadence {
namespace {

using bus::Message;
using bus::Reader;
using bus::Writer;

// Name the bus fake is given for systemd. A join ends its wait only on a signal whose sender
// matches the sender of the StartTransientUnit answer, so a JobRemoved from another name, such as
// ":1.66" below, must not count.
constexpr char kSystemd[] = ":1.1";
// Ties the StartTransientUnit answer to its JobRemoved signal: the join compares this path, while
// the numeric id in the signal is read and not compared.
constexpr char kJob[] = "/org/freedesktop/systemd1/job/7";

// One value of the complete type at the start of *type, as text: numbers and strings as they
// are, arrays as [..], structs as (..), variants as their type, '=' and their value.
std::string render(Reader* r, std::string_view* type) {
  // The type must not be empty, since front() of an empty view is undefined. Taking the code off
  // here leaves *type at whatever follows, which is how the struct case and the whole-message
  // overload walk a signature.
  const char t = type->front();
  type->remove_prefix(1);
  std::string s;
  uint32_t u = 0;
  uint64_t t64 = 0;
  switch (t) {
    case 's':
    case 'o':
      return r->String(&s) ? s : "?";
    case 'u':
      return r->U32(&u) ? std::to_string(u) : "?";
    // D-Bus carries a boolean as a 32-bit number, hence the U32 read.
    case 'b':
      return r->U32(&u) ? (u != 0 ? "true" : "false") : "?";
    case 't':
      return r->U64(&t64) ? std::to_string(t64) : "?";
    case 'v': {
      if (!r->Signature(&s)) return "?";
      // A variant brings its own signature, so its value is read by that one and the outer view
      // loses only the 'v'. A "t" holding 200000 comes out as "t=200000".
      std::string_view inner = s;
      return s + "=" + render(r, &inner);
    }
    case 'a': {
      // The element type is cut off once, before any element is read, so that the outer view moves
      // past it even when the array is empty. For "a(st)" the element is "(st)".
      const std::string_view element = type->substr(0, bus::TypeLength(*type));
      type->remove_prefix(element.size());
      size_t end = 0;
      // The padding after an array's length follows the element's alignment, even with no
      // elements: 8 for a struct or a 64-bit number, 4 for the "au" of PIDs. A wrong choice would
      // misplace every later read.
      const bool aligned8 = element[0] == '(' || element[0] == 't';
      if (!r->OpenArray(aligned8 ? 8 : 4, &end)) return "?";
      std::string out = "[";
      while (r->More(end)) {
        // A fresh copy for each element, because rendering consumes the view it is given.
        std::string_view each = element;
        if (out.size() > 1) out += ",";
        out += render(r, &each);
      }
      return out + "]";
    }
    case '(': {
      if (!r->Struct()) return "?";
      std::string out = "(";
      // Each call takes one complete type off the shared view, and a nested struct takes its own
      // ')', so the ')' seen here closes this struct.
      while (type->front() != ')') {
        if (out.size() > 1) out += ",";
        out += render(r, type);
      }
      type->remove_prefix(1);
      return out + ")";
    }
    default:
      return "?";
  }
}

std::string render(const Message& m) {
  Reader r(m.body, m.bigEndian);
  std::string_view type = m.signature;
  std::string out;
  while (!type.empty()) {
    if (!out.empty()) out += " ";
    out += render(&r, &type);
  }
  // Bytes the signature does not account for show up in the text, so a comparison with the
  // expected text fails on them too.
  return r.AtEnd() ? out : out + " <trailing bytes>";
}

// Begins a variant; the caller appends a value of that type to the same writer, so that its
// padding counts from the start of the body. With "t" the signature takes 3 bytes and the number
// starts at offset 8.
Writer variant(const char* type) {
  Writer w;
  w.Signature(type);
  return w;
}

// Answers as systemd does, for the slices it has loaded, each with its properties' values as
// they go on the wire (a variant).
class StandIn {
 public:
  // Being a key here is what makes a slice loaded for GetUnit, even with no properties. The tests
  // change the map between calls, and the next answer shows it.
  std::map<std::string, std::map<std::string, std::string>> slices;
  std::string jobResult = "done";
  std::string startError;             // StartTransientUnit's error name, if it fails
  std::vector<Message> beforeJobEnd;  // signals sent ahead of the job's

  std::vector<Message> operator()(const Message& call) {
    const auto ret = [&](std::string sig = "", std::string body = "") {
      return std::vector<Message>{FakeManager::Return(call, std::move(sig), std::move(body))};
    };
    Reader in(call.body, call.bigEndian);
    std::string arg;
    std::string arg2;
    if (call.member == "Hello") return ret("s", Writer().String(":1.9").Take());
    if (call.member == "GetUnit") {
      in.String(&arg);
      if (slices.count(arg) == 0)
        return {FakeManager::Fail(call, "org.freedesktop.systemd1.NoSuchUnit",
                                  "Unit " + arg + " not loaded.")};
      return ret("o",
                 Writer().String(bus::ObjectPath("/org/freedesktop/systemd1/unit", arg)).Take());
    }
    if (call.member == "Get") {
      in.String(&arg);
      in.String(&arg2);
      for (const auto& [name, props] : slices) {
        // A Get names its unit by object path, so each known name is encoded and compared. The
        // interface argument is read only to reach the property name, which lets Slice and Unit
        // properties share one map.
        if (call.path != bus::ObjectPath("/org/freedesktop/systemd1/unit", name)) continue;
        const auto it = props.find(arg2);
        if (it != props.end()) return ret("v", it->second);
      }
      return {FakeManager::Fail(call, "org.freedesktop.DBus.Error.UnknownProperty", arg2)};
    }
    if (call.member == "StartTransientUnit") {
      // A refusal is the whole answer: no job is made, so no JobRemoved follows and beforeJobEnd
      // stays unused.
      if (!startError.empty()) return {FakeManager::Fail(call, startError, "Access denied")};
      in.String(&arg);
      // The return comes first, since the caller learns the job's path from it; then the extra
      // signals, then the real end of the job. arg is the scope's name, the first string of the
      // call.
      std::vector<Message> out = ret("o", Writer().String(kJob).Take());
      for (const Message& m : beforeJobEnd) out.push_back(m);
      out.push_back(jobRemoved(kJob, arg, jobResult, ""));
      return out;
    }
    // These calls change nothing in slices. A later Get still gives what the test stored, so the
    // test alone decides which state is reported after a set or a freeze.
    return ret();  // AddMatch, Subscribe, SetUnitProperties, FreezeUnit, ThawUnit
  }

  static Message jobRemoved(const std::string& job, const std::string& unit,
                            const std::string& result, const std::string& sender) {
    Message m;
    m.type = bus::MessageType::kSignal;
    m.path = "/org/freedesktop/systemd1";
    m.interface = "org.freedesktop.systemd1.Manager";
    m.member = "JobRemoved";
    m.sender = sender;
    m.signature = "uoss";
    m.body = Writer().U32(7).String(job).String(unit).String(result).Take();
    return m;
  }
};

class SystemdCallsTest : public testing::Test {
 protected:
  std::string sock(const char* name) const { return dir_.path() + "/" + name; }
  // Both paths are given, so neither is filled in with the system's fixed sockets and the tests
  // stay inside the scratch directory.
  ManagerSockets sockets() const { return {false, sock("bus"), sock("own")}; }
  // The bus daemon, which names systemd as the sender of its answers.
  void onBus() {
    fake_.reset();  // its socket goes first
    fake_ = std::make_unique<FakeManager>(sock("bus"), kSystemd,
                                          [this](const Message& m) { return standIn_(m); });
  }
  SliceLimits limits() const {
    SliceLimits l;
    // 200000 microseconds per second is 20% of one CPU. Together with the four IO limits this
    // makes five properties, hence five Get calls for a loaded slice.
    l.cpuQuotaUsecPerSecond = 200000;
    l.io = SliceLimits::Io{1048576, 1024, {"/dev/block/8:0", "/dev/block/8:16"}};
    return l;
  }
  // The slice as systemd would hold limits(), with one IO list at another rate when asked.
  void loadSlice(bool sameIo) {
    auto devices = [](uint64_t rate) {
      Writer w = variant("a(st)");
      const Writer::Array a = w.OpenArray(8);
      // The disks are in the opposite order to limits(), so the comparison has to ignore order to
      // find them the same.
      w.Struct().String("/dev/block/8:16").U64(rate);
      w.Struct().String("/dev/block/8:0").U64(rate);
      w.CloseArray(a);
      return w.Take();
    };
    standIn_.slices["Velmora-Scan-k.slice"] = {
        {"CPUQuotaPerSecUSec", variant("t").U64(200000).Take()},
        {"IOReadBandwidthMax", devices(1048576)},
        {"IOWriteBandwidthMax", devices(sameIo ? 1048576 : 5)},
        {"IOReadIOPSMax", devices(1024)},
        {"IOWriteIOPSMax", devices(1024)},
    };
  }
  Status join() { return JoinNewScope(sockets(), "Velmora-Scan-k.slice", 4242, limits()); }
  const Message& call(const std::string& member) {
    // Kept in a member because the returned reference points into it; the next use of call()
    // replaces the list and ends that reference. The first match wins when a member was called
    // more than once.
    calls_ = fake_->Calls();
    for (const Message& m : calls_)
      if (m.member == member) return m;
    static const Message kNone;
    ADD_FAILURE() << "no call of " << member;
    return kNone;
  }

  ScopedTempDir dir_{"kadence-calls"};
  StandIn standIn_;
  std::unique_ptr<FakeManager> fake_;
  std::vector<Message> calls_;
};

const char kIoLists[] =
    "(IOReadBandwidthMax,a(st)=[]),(IOReadBandwidthMax,a(st)=[(/dev/block/8:0,1048576),"
    "(/dev/block/8:16,1048576)]),(IOWriteBandwidthMax,a(st)=[]),(IOWriteBandwidthMax,a(st)=["
    "(/dev/block/8:0,1048576),(/dev/block/8:16,1048576)]),(IOReadIOPSMax,a(st)=[]),"
    "(IOReadIOPSMax,a(st)=[(/dev/block/8:0,1024),(/dev/block/8:16,1024)]),(IOWriteIOPSMax,"
    "a(st)=[]),(IOWriteIOPSMax,a(st)=[(/dev/block/8:0,1024),(/dev/block/8:16,1024)])";

// A slice systemd does not have starts with the scope, in one call, with every limit; the empty
// device list first drops the disks an earlier run saw.
TEST_F(SystemdCallsTest, NewSliceStartsWithItsScope) {
  onBus();
  Status err = join();
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(fake_->Members(), (std::vector<std::string>{"Hello", "AddMatch", "Subscribe", "GetUnit",
                                                        "StartTransientUnit"}));
  EXPECT_EQ(render(call("AddMatch")),
            "type='signal',sender='org.freedesktop.systemd1',path='/org/freedesktop/systemd1',"
            "interface='org.freedesktop.systemd1.Manager',member='JobRemoved'");
  const Message& start = call("StartTransientUnit");
  EXPECT_EQ(start.destination, "org.freedesktop.systemd1");
  EXPECT_EQ(start.path, "/org/freedesktop/systemd1");
  EXPECT_EQ(start.signature, "ssa(sv)a(sa(sv))");
  const std::string want =
      "kadence-4242-XXXXXXXX.scope fail [(Slice,s=Velmora-Scan-k.slice),(PIDs,au=[4242]),"
      "(CollectMode,s=inactive-or-failed)] [(Velmora-Scan-k.slice,[(CPUQuotaPerSecUSec,t=200000)," +
      std::string(kIoLists) + "])]";
  const std::string got = render(start);
  EXPECT_TRUE(std::regex_match(got, std::regex("kadence-4242-[0-9a-f]{8}[.]scope .*"))) << got;
  // "kadence-4242-" is 13 characters and the random part 8, so position 21 is where ".scope"
  // begins. The part before it differs in each run and is checked by the pattern above.
  EXPECT_EQ(got.substr(21), want.substr(21));
}

TEST_F(SystemdCallsTest, KnownSliceGetsOnlyTheLimitsThatDiffer) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "same limits" : "one differs");
    // A new fake for each pass, so that the recorded calls are those of one join.
    onBus();
    loadSlice(same);
    Status err = join();
    ASSERT_FALSE(err) << err->text();
    std::vector<std::string> want = {"Hello", "AddMatch", "Subscribe", "GetUnit", "Get",
                                     "Get",   "Get",      "Get",       "Get"};
    if (!same) want.push_back("SetUnitProperties");
    want.push_back("StartTransientUnit");
    EXPECT_EQ(fake_->Members(), want);
    EXPECT_EQ(render(call("Get")), "org.freedesktop.systemd1.Slice CPUQuotaPerSecUSec");
    // The scope alone: the slice is there.
    EXPECT_EQ(render(call("StartTransientUnit")).substr(28),
              "fail [(Slice,s=Velmora-Scan-k.slice),(PIDs,au=[4242]),"
              "(CollectMode,s=inactive-or-failed)] []");
    if (!same) {
      EXPECT_EQ(render(call("SetUnitProperties")),
                "Velmora-Scan-k.slice true [(IOWriteBandwidthMax,a(st)=[]),(IOWriteBandwidthMax,"
                "a(st)=[(/dev/block/8:0,1048576),(/dev/block/8:16,1048576)])]");
    }
  }
}

// The job's end counts only from whoever made the job, and only "done" is success.
TEST_F(SystemdCallsTest, JobEndAndFailuresReadAsSystemdSaysThem) {
  onBus();
  // Right job and result "done", but another sender: were the sender not compared, the join would
  // succeed here instead of reporting "canceled".
  standIn_.beforeJobEnd = {StandIn::jobRemoved(kJob, "x", "done", ":1.66")};
  standIn_.jobResult = "canceled";
  Status err = join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(std::regex_match(err->text(),
                               std::regex("start kadence-4242-[0-9a-f]{8}[.]scope: job canceled")))
      << err->text();

  // This is not UnitExists, so the join gives up at once instead of setting the properties and
  // starting the scope alone.
  standIn_.startError = "org.freedesktop.DBus.Error.AccessDenied";
  err = join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(std::regex_match(
      err->text(), std::regex("start Velmora-Scan-k.slice with kadence-4242-[0-9a-f]{8}[.]scope: "
                              "org.freedesktop.DBus.Error.AccessDenied: Access denied")))
      << err->text();
}

// Without the bus the manager's own socket serves, with neither hello nor watch requests: systemd
// sends its signals to every direct connection.
TEST_F(SystemdCallsTest, WithoutTheBusTheManagersOwnSocket) {
  // Nothing listens on either socket yet; the error told is the bus's, not that of the second
  // attempt.
  Status none = join();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text(),
            "connect to the system bus: connect " + sock("bus") + ": no such file or directory");

  // The own socket is accepted only from root or the caller's user, which holds as the test itself
  // serves it.
  fake_ = std::make_unique<FakeManager>(sock("own"), "",
                                        [this](const Message& m) { return standIn_(m); });
  Status err = join();
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(fake_->Members(), (std::vector<std::string>{"GetUnit", "StartTransientUnit"}));
}

// A user manager's bus is where the session's address says, its %-escapes undone.
TEST_F(SystemdCallsTest, UserManagerOnTheSessionBus) {
  const std::string dir = dir_.path() + "/a-b";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  fake_ = std::make_unique<FakeManager>(dir + "/bus", kSystemd,
                                        [this](const Message& m) { return standIn_(m); });
  std::string escaped = dir;
  // '-' is 0x2d. The last one in the path is that of "a-b", whatever the scratch directory is
  // called.
  escaped.replace(escaped.rfind('-'), 1, "%2d");
  const char* before = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, since setenv may invalidate the pointer getenv returned.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + escaped + "/bus,guid=00").c_str(), 1);
  Status err = JoinNewScope({true, "", ""}, "Velmora-Scan-k.slice", 4242, limits());
  // Restored ahead of the assertion, which leaves the test when it fails; the environment is
  // shared with the other tests of the process.
  if (before != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(fake_->Members().front(), "Hello");
}

TEST_F(SystemdCallsTest, SetChangesOnlyAnActiveSlice) {
  onBus();
  loadSlice(true);
  standIn_.slices["Velmora-Scan-k.slice"]["ActiveState"] = variant("s").String("active").Take();
  SliceLimits cpu;
  cpu.cpuQuotaUsecPerSecond = 760000;
  Status err = SetSliceLimits(sockets(), "Velmora-Scan-k.slice", cpu);
  ASSERT_FALSE(err) << err->text();
  // The second Get, after the change, is the wait for systemd to have written the new values.
  EXPECT_EQ(fake_->Members(),
            (std::vector<std::string>{"Hello", "GetUnit", "Get", "SetUnitProperties", "Get"}));
  EXPECT_EQ(render(call("SetUnitProperties")),
            "Velmora-Scan-k.slice true [(CPUQuotaPerSecUSec,t=760000)]");
  EXPECT_EQ(render(call("Get")), "org.freedesktop.systemd1.Unit ActiveState");

  // Loaded but not running is refused as well, with a different text from the unknown slice below.
  standIn_.slices["Velmora-Scan-k.slice"]["ActiveState"] = variant("s").String("inactive").Take();
  err = SetSliceLimits(sockets(), "Velmora-Scan-k.slice", cpu);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "no active unit Velmora-Scan-k.slice: it is inactive");
  err = SetSliceLimits(sockets(), "Velmora-Scan-other.slice", cpu);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(),
            "no active unit Velmora-Scan-other.slice: org.freedesktop.systemd1.NoSuchUnit: Unit "
            "Velmora-Scan-other.slice not loaded.");
}

TEST_F(SystemdCallsTest, FreezeConfirmsTheFreezerState) {
  onBus();
  loadSlice(true);
  for (const char* state : {"frozen", "running"}) {
    SCOPED_TRACE(state);
    standIn_.slices["Velmora-Scan-k.slice"]["FreezerState"] = variant("s").String(state).Take();
    // Freezing is asked for in both passes; in the second the call itself succeeds and only the
    // state read afterwards makes it a failure.
    Status err = FreezeUnit(sockets(), "Velmora-Scan-k.slice", true);
    EXPECT_EQ(render(call("FreezeUnit")), "Velmora-Scan-k.slice");
    if (std::string(state) == "frozen") {
      EXPECT_FALSE(err) << err->text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text(), "freeze Velmora-Scan-k.slice: systemd reports it running");
    }
  }
}

}  // namespace
}  // namespace kadence
