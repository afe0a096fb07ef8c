/*
 * Drives Run with a fake limiter and, where a command would start, a fake executor, so no real
 * limits are set and the test process is not replaced. The tests follow Run's order: limiter
 * check, then action, then limits, then executor.
 */
#include "run-kadence/app.h"

#include <gtest/gtest.h>

#include "run-kadence/exec.h"
#include "tests/support/scoped_override.h"

namespace kadence {
namespace {

// Records the table rows its limits were applied with and fails with an optional error; the
// command is the user's own, as Limit builds it.
class FakeLimiter : public Limiter {
 public:
  LimitMethod Name() const override { return "fake"; }
  bool Supported() const override { return true; }

  struct Call {
    int64_t cpuPercent, ioBytesPerSecond;
  };
  // Mutable because applyLimits is const yet has to record its call.
  mutable std::vector<Call> calls;
  Status err;

 private:
  Status applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const override {
    // Recorded before err is returned, so a failing attempt still counts as a call.
    calls.push_back({cpu.percent, io.bytesPerSecond});
    return err;
  }
};

Config action(const std::string& word) {
  Config c;
  c.Action = word;
  return c;
}

struct Executed {
  std::string path;
  std::vector<std::string> argv, env;
};

TEST(RunTest, ActionsAndErrors) {
  FakeLimiter limiter;
  std::string out;

  // The null check comes before the action is looked at, so even show fails. The error is not
  // kCli, which keeps Entry from printing the usage text for it.
  Status err = kadence::Run(nullptr, action("show"), {}, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "limiting method not detected");
  EXPECT_FALSE(err->Is(ErrorKind::kCli));

  EXPECT_FALSE(kadence::Run(&limiter, action("show"), {}, &out));
  EXPECT_EQ(out, "fake\n");

  out.clear();
  err = kadence::Run(&limiter, action("--help"), {}, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "unknown action");
  EXPECT_TRUE(err->Is(ErrorKind::kCli));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(limiter.calls.empty());
}

TEST(RunTest, RunExecutesTheLimiterCommandEvenAfterALimitError) {
  FakeLimiter limiter;
  limiter.err = Error("could not set CPU intensity: permission denied");
  Executed got;
  // The lambda writes to got by reference, so got is declared first and outlives the override.
  ScopedOverride<Executor> fake(executor,
                                [&](const std::string& path, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env) {
                                  got = {path, argv, env};
                                  return Error("exec format error");
                                });

  Config config = action("run");
  // The two levels differ so that swapped CPU and IO arguments would show up in the recorded row.
  config.IntensityIO = *Level::From(2);
  config.IntensityCPU = *Level::From(3);
  config.TailArgs = {"/bin/cmd", "-x"};
  std::string out;
  Status err = kadence::Run(&limiter, config, {"A=1"}, &out);
  ASSERT_TRUE(err);
  // The limit error is only logged; what Run returns is the executor's own result.
  EXPECT_EQ(err->text(), "exec format error");
  ASSERT_EQ(limiter.calls.size(), 1u);
  EXPECT_EQ(limiter.calls[0].cpuPercent, 48);
  // IO level 2 gives 2 * 1024 * 1024 bytes per second.
  EXPECT_EQ(limiter.calls[0].ioBytesPerSecond, 2097152);
  EXPECT_EQ(got.path, "/bin/cmd");
  EXPECT_EQ(got.argv, (std::vector<std::string>{"/bin/cmd", "-x"}));
  EXPECT_EQ(got.env, (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace kadence
