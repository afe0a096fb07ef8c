// The real binary on misuse of its command line: exact streams and exit status, no root needed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

// Runs the binary through the shell with wrong or incomplete arguments and compares both streams
// and the exit status in full. Each case must exit with 1, print this usage text on standard
// output and give the reason on standard error. Flag errors and help requests also put the listing
// from runListing there, ahead of the final reason.
constexpr char kUsageText[] =
    "Usage:\n"
    "\n"
    "kadence show - print current available intensity backend.\n"
    "kadence run --intensity-io 3 --intensity-cpu 3 --key on-demand <cmd> <args> ... - run given "
    "command with arguments,\n"
    "\tusing specified key, IO and CPU intensity. Note: key and both CPU and IO intensity must be "
    "specified\n";

// The flag parser's listing for `run`, under the invocation name.
std::string runListing(const std::string& name) {
  return "Usage of " + name +
         ":\n"
         "  -intensity-cpu uint\n"
         "    \tvalue in range 1-7, defines intensity of limited CPU\n"
         "  -intensity-io uint\n"
         "    \tvalue in range 1-7, defines intensity of limited IO\n"
         "  -key string\n"
         "    \tspecifies cgroups subslice to apply intensities\n";
}

TEST(CliTest, Misuse) {
  // Expected twice in one run: on its own line before the listing, then again after "failed to
  // parse args: ".
  const std::string parseError = "invalid value \"08\" for flag -intensity-cpu: parse error";
  const struct {
    const char* script;
    std::string err;
  } cases[] = {
      {R"("$KADENCE")", "failed to parse args: action is not specified\n"},
      // The action word comes first, so --help is an action, and an unknown one.
      {R"("$KADENCE" --help)", "unknown action\n"},
      {R"("$KADENCE" run --intensity-cpu 08 --key k true)",
       parseError + "\n" + runListing(KADENCE_BINARY) + "failed to parse args: " + parseError +
           "\n"},
      {R"("$KADENCE" run -h)",
       runListing(KADENCE_BINARY) + "failed to parse args: flag: help requested\n"},
      {R"("$KADENCE" run --intensity-cpu 3 --intensity-io 3 --key a/../../x true)",
       "failed to parse args: --key arg must not contain \"..\" path elements\n"},
      {R"("$KADENCE" run --intensity-cpu 3 --intensity-io 3 --key k)",
       "failed to parse args: run action without command\n"},
  };
  for (const auto& c : cases) {
    // The checks below don't stop the loop, so the trace tells which script a failure belongs to.
    SCOPED_TRACE(c.script);
    Outcome o = Sh(c.script);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, kUsageText);
  }
}

TEST(CliTest, ListingNamesTheInvocationNameAsGiven) {
  // The expansions split the path at its last slash: /a/b/kadence is run as ./kadence from /a/b,
  // so the listing must show the relative name.
  Outcome o = Sh(R"sh(cd "${KADENCE%/*}" && ./"${KADENCE##*/}" run -help)sh");
  EXPECT_EQ(o.status, 1);
  // Rebuilds that name from the last slash on; KADENCE_BINARY must contain one, or strrchr returns
  // null.
  const std::string name = std::string("./") + (std::strrchr(KADENCE_BINARY, '/') + 1);
  EXPECT_EQ(o.err, runListing(name) + "failed to parse args: flag: help requested\n");
  EXPECT_EQ(o.out, kUsageText);
}

}  // namespace
}  // namespace kadence::systest
