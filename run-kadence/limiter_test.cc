// Tests of the steps every limiting method shares.
#include "run-kadence/limiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "run-kadence/cgroup/v1.h"
#include "run-kadence/krt.h"
#include "run-kadence/nice.h"

namespace kadence {
namespace {

using Args = std::vector<std::string>;

// Notes what the shared steps ask of it; its limits fail with `err`, its wrapper is /bin/wrap.
class RecordingLimiter : public Limiter {
 public:
  explicit RecordingLimiter(Status err) : err_(std::move(err)) {}
  LimitMethod Name() const override { return "recording"; }
  bool Supported() const override { return true; }

  mutable Args calls;

 private:
  Status applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const override {
    calls.push_back("apply " + std::to_string(cpu.percent) + "% " +
                    std::to_string(io.bytesPerSecond) + " B/s");
    return err_;
  }
  Command wrap(Command command, const Args& args) const override {
    calls.push_back("wrap " + command.path + " of " + std::to_string(args.size()));
    return Command{"/bin/wrap", {"/bin/wrap"}, false};
  }

  Status err_;
};

TEST(LimiterTest, SharedSteps) {
  const Command user = MakeCommand("/bin/true", {"-x"});
  const struct {
    const char* name;
    Args args;
    Status applyErr;
    Command want;
    const char* wantErr;  // "" for none
    Args wantCalls;
  } cases[] = {
      {"limited and wrapped",
       {"/bin/true", "-x"},
       std::nullopt,
       {"/bin/wrap", {"/bin/wrap"}, false},
       "",
       {"apply 48% 2097152 B/s", "wrap /bin/true of 2"}},
      // The user's own command, never the wrapper, when the limits are not in place.
      {"limits fail", {"/bin/true", "-x"}, Error("busy"), user, "busy", {"apply 48% 2097152 B/s"}},
      {"no command", {}, std::nullopt, Command{}, "no command to run", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordingLimiter limiter(c.applyErr);
    const LimitResult r = limiter.Limit(*Level::From(3), *Level::From(2), c.args);
    EXPECT_EQ(r.cmd, c.want);
    EXPECT_EQ(r.err ? r.err->text() : "", c.wantErr);
    EXPECT_EQ(limiter.calls, c.wantCalls);
  }
}

TEST(LimiterTest, EveryMethodRefusesAnEmptyCommandBeforeTouchingTheHost) {
  // Each is set up to fail loudly if it went further: a control tool and cgroup files that do
  // not exist.
  HostPaths nowhere;
  nowhere.mountinfo = "/nonexistent/kadence/mountinfo";
  nowhere.uidMap = "/nonexistent/kadence/uid_map";
  nowhere.hugepages = "/nonexistent/kadence/hugepages";
  const std::unique_ptr<const Limiter> methods[] = {
      std::make_unique<KRT>("/nonexistent/kadence/krtctl"),
      std::make_unique<Cgroups>(Key("on.slice"), nowhere),
      std::make_unique<Nice>(),
  };
  for (const auto& method : methods) {
    SCOPED_TRACE(method->Name());
    const LimitResult r = method->Limit(Level(), Level(), {});
    EXPECT_EQ(r.cmd, Command{});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "no command to run");
  }
}

}  // namespace
}  // namespace kadence
