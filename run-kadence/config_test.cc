// Tests of the command line: key expansion, flag syntax and values, the parser's output and the
// order of the checks.
#include "run-kadence/config.h"

#include <gtest/gtest.h>

namespace kadence {
namespace {

using Args = std::vector<std::string>;

// The invocation name becomes the heading of the listing, so the listings below repeat it
// literally.
constexpr char kName[] = "/usr/local/bin/kadence";
// Flags appear in byte order of their names, not in the order of registration, because the parser
// keeps them in a std::map. The set action registers the same three flags and shares this text;
// run's --yield is registered as unlisted.
constexpr char kRunListing[] =
    "Usage of /usr/local/bin/kadence:\n"
    "  -intensity-cpu uint\n"
    "    \tvalue in range 1-7, defines intensity of limited CPU\n"
    "  -intensity-io uint\n"
    "    \tvalue in range 1-7, defines intensity of limited IO\n"
    "  -key string\n"
    "    \tspecifies cgroups subslice to apply intensities\n";
// Applies to every action word outside run, set, status and clean, unknown words included: they
// get --key and nothing else.
constexpr char kShowListing[] =
    "Usage of /usr/local/bin/kadence:\n"
    "  -key string\n"
    "    \tspecifies cgroups subslice to apply intensities\n";

// A switch is listed without a type word, since only flags that take a value get "string" or
// "uint" appended.
constexpr char kStatusListing[] =
    "Usage of /usr/local/bin/kadence:\n"
    "  -json\n"
    "    \tprint the groups as JSON\n"
    "  -key string\n"
    "    \tspecifies cgroups subslice to apply intensities\n";
constexpr char kCleanListing[] =
    "Usage of /usr/local/bin/kadence:\n"
    "  -dry-run\n"
    "    \tprint what would be removed, remove nothing\n"
    "  -key string\n"
    "    \tspecifies cgroups subslice to apply intensities\n";

// The tables start at the action word. An empty table entry thus becomes a vector of one element,
// which NewConfig answers with the missing action error.
Args withName(const Args& args) {
  Args v{kName};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// The key is split at dashes and each part is trimmed of "/" and "." at its two ends only. So
// "/x/-./y." gives the parts "/x/" and "./y.", then x.slice/y.slice, while the ".." inside
// "a/../b" survives and is left for NewConfig to refuse. Empty parts vanish, as between the two
// dashes of "-on--demand-", but a part of only dots or slashes still yields ".slice". A suffix
// that is already there is not recognised: "x.slice" gets a second one.
TEST(ParseSubsliceKeyTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"on-demand", "on.slice/demand.slice"},
      {"scan", "scan.slice"},
      {"-on--demand-", "on.slice/demand.slice"},
      {"a/b-c", "a/b.slice/c.slice"},
      {"/x/-./y.", "x.slice/y.slice"},
      {"a-.-b", "a.slice/.slice/b.slice"},
      {"x.slice", "x.slice.slice"},
      {"..", ".slice"},
      {"a/../b", "a/../b.slice"},
      {"", ""},
      {"-", ""},
      {"---", ""},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(parseSubsliceKey(key), want);
  }
}

// Failures: the error text, and what the flag parser printed before returning it.
enum class Printed { kNothing, kMessageAndListing, kListingOnly };
// Printing nothing is the default because only the flag parser writes output; the checks that run
// after it just return an error.
struct FailCase {
  Args args;  // after the invocation name
  std::string err;
  Printed printed = Printed::kNothing;
};

// Runs each case through NewConfig and derives the expected listing from the action word, since
// the action decides which flags are registered. A case that unexpectedly succeeds ends the
// helper, so the later cases of that table are not run.
void expectFailures(const std::vector<FailCase>& cases) {
  for (const FailCase& c : cases) {
    const Args argv = withName(c.args);
    SCOPED_TRACE(testing::PrintToString(argv));
    std::string output;
    Result<Config> r = NewConfig(argv, &output);
    // Must come before the error is read, as a successful result has none to compare.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
    const std::string action = c.args.empty() ? "" : c.args[0];
    const std::string listing = action == "run" || action == "set" ? kRunListing
                                : action == "status"               ? kStatusListing
                                : action == "clean"                ? kCleanListing
                                                                   : kShowListing;
    switch (c.printed) {
      case Printed::kNothing:
        EXPECT_EQ(output, "");
        break;
      case Printed::kMessageAndListing:
        // The parser prints its message and returns the same text as the error, so one string
        // serves both checks.
        EXPECT_EQ(output, c.err + "\n" + listing);
        break;
      case Printed::kListingOnly:
        // A help request prints the listing alone; its error text is returned but not written out.
        EXPECT_EQ(output, listing);
        break;
    }
  }
}

// Every case fails inside the flag parser, before levels or keys are looked at. A value flag takes
// the next argument even if it starts with a dash, so "-1" is reported as a bad number and not as
// an unknown flag. "08" fails because the leading 0 selects base 8, where 8 is no digit. The name
// is cut at "=" before the lookup, which is why "-help=yes" still asks for help. In the quoted
// message the tab and the invalid byte are escaped, but the é stays.
TEST(NewConfigTest, FlagParserMisuse) {
  const Printed msg = Printed::kMessageAndListing;
  expectFailures({
      {{"run", "---key", "x"}, "bad flag syntax: ---key", msg},
      {{"show", "-=1"}, "bad flag syntax: -=1", msg},
      {{"show", "--intensity-io", "3"}, "flag provided but not defined: -intensity-io", msg},
      {{"RUN", "-intensity-cpu=3"}, "flag provided but not defined: -intensity-cpu", msg},
      // Parsing stops at the first error: the later bad value is never looked at.
      {{"run", "--bogus", "--intensity-cpu=x"}, "flag provided but not defined: -bogus", msg},
      {{"run", "--h", "--bogus"}, "flag: help requested", Printed::kListingOnly},
      {{"show", "-help"}, "flag: help requested", Printed::kListingOnly},
      {{"run", "-help=yes"}, "flag: help requested", Printed::kListingOnly},
      {{"show", "--key"}, "flag needs an argument: -key", msg},
      {{"run", "--key", "k", "-intensity-io"}, "flag needs an argument: -intensity-io", msg},
      {{"run", "--intensity-cpu", "08"},
       R"(invalid value "08" for flag -intensity-cpu: parse error)",
       msg},
      {{"run", "--intensity-cpu", "-1"},
       R"(invalid value "-1" for flag -intensity-cpu: parse error)",
       msg},
      {{"run", "--intensity-io=123456789012345678901"},
       R"(invalid value "123456789012345678901" for flag -intensity-io: value out of range)",
       msg},
      {{"run", "--intensity-io=\t\xff\"é"},
       R"(invalid value "\t\xff\"é" for flag -intensity-io: parse error)",
       msg},
      // A flag error comes before the range checks.
      {{"run", "--intensity-cpu", "9", "--nope"}, "flag provided but not defined: -nope", msg},
      // --yield is run's alone; run's listing keeps its three flags.
      {{"show", "--yield"}, "flag provided but not defined: -yield", msg},
      {{"status", "--yield"}, "flag provided but not defined: -yield", msg},
      {{"clean", "--yield", "k"}, "flag provided but not defined: -yield", msg},
      {{"set", "--yield", "k"}, "flag provided but not defined: -yield", msg},
      {{"run", "--yield", "--nope"}, "flag provided but not defined: -nope", msg},
      {{"run", "--yield=later"}, R"(invalid boolean value "later" for -yield: parse error)", msg},
  });
}

// The flag counts only in front of the command: in the third case parsing stops at "x", so the
// later --yield ends up in TailArgs and the field keeps its default false.
TEST(NewConfigTest, Yield) {
  const std::pair<Args, bool> cases[] = {
      {{"run", "--yield", "--key", "k", "--intensity-cpu", "7", "--intensity-io", "7", "x"}, true},
      {{"run", "--key", "k", "--intensity-cpu", "7", "--intensity-io=7", "-yield=false", "x"},
       false},
      {{"run", "--key", "k", "--intensity-cpu", "7", "--intensity-io=7", "x", "--yield"}, false},
  };
  for (const auto& [args, yield] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::string output;
    Result<Config> r = NewConfig(withName(args), &output);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->yield, yield);
    EXPECT_EQ(r->TailArgs.back(), args.back());  // after the command, --yield is the command's
    EXPECT_EQ(output, "");
  }
}

// Each spelling in the first list means seven, for example "0b_1_11" is binary 111. An underscore
// may follow the base prefix or stand between digits, and a plain leading 0 means octal, which
// leaves 7 unchanged.
TEST(NewConfigTest, NumberForms) {
  for (const char* v : {"7", "0x7", "0X7", "07", "0007", "0b111", "0B111", "0o7", "0O7", "0_7",
                        "0x_7", "0b_1_11", "0o_7", "0x0_7"}) {
    SCOPED_TRACE(v);
    std::string output;
    // One level is joined with "=" and the other passed as a separate argument, so both ways of
    // giving a value see every spelling.
    Result<Config> r = NewConfig(withName({"run", std::string("-intensity-cpu=") + v,
                                           "--intensity-io", v, "--key", "k", "cmd"}),
                                 &output);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->IntensityCPU.value(), 7u);
    EXPECT_EQ(r->IntensityIO.value(), 7u);
    EXPECT_EQ(output, "");
  }
  // "0x" is too short to count as a prefix, so it is read as octal and fails at the x. "1e3" fails
  // because e is digit 14, too large for base 10. "1__0" and "7_" do yield a number and are
  // refused only afterwards, by the check on where underscores stand.
  for (const char* v : {"",   "0x",  "0b",  "0o", "08", "0b2",  "0o8", "0xg", "+7",    " 7",
                        "7 ", "7.0", "1e3", "_7", "7_", "1__0", "0_",  "0x_", "0x__7", "0_x7"}) {
    SCOPED_TRACE(v);
    // A null output pointer is allowed: NewConfig then collects the parser's text in a local
    // string and drops it.
    Result<Config> r = NewConfig(withName({"run", std::string("--intensity-io=") + v}), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              std::string("invalid value \"") + v + "\" for flag -intensity-io: parse error");
  }
  // 2^64 and up are out of range, even when a bad character follows the overflow.
  for (const char* v : {"18446744073709551616", "0x10000000000000007", "99999999999999999999x"}) {
    SCOPED_TRACE(v);
    Result<Config> r = NewConfig(withName({"run", std::string("--intensity-io=") + v}), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("invalid value \"") + v +
                                    "\" for flag -intensity-io: value out of range");
  }
}

TEST(NewConfigTest, ListingWithEmptyInvocationName) {
  std::string output;
  // An empty name is still a first element, so "run" keeps its place as the action; only the
  // heading changes from "Usage of NAME:" to "Usage:".
  Result<Config> r = NewConfig({"", "run", "-h"}, &output);
  ASSERT_FALSE(r);
  EXPECT_EQ(output,
            "Usage:\n"
            "  -intensity-cpu uint\n"
            "    \tvalue in range 1-7, defines intensity of limited CPU\n"
            "  -intensity-io uint\n"
            "    \tvalue in range 1-7, defines intensity of limited IO\n"
            "  -key string\n"
            "    \tspecifies cgroups subslice to apply intensities\n");
}

// Pins which error wins when several apply: missing action, cpu level, io level, empty key, ".."
// element, missing command. Nothing is printed in these cases, because the flags themselves parse.
// An omitted level stays 0 and so fails the range check, which is why a bare "run" complains about
// cpu. 4294967303 is 2^32 + 7 and would pass as 7 if it were cut to 32 bits. The key "a..b" gets
// as far as the command check, since only a whole path element equal to ".." is refused.
TEST(NewConfigTest, OrderOfChecks) {
  const Args ok = {"--intensity-cpu", "3", "--intensity-io", "3"};
  // Puts two valid levels in front of the given arguments, so that the cases built with it get
  // past the range checks and test the key and the command.
  const auto run = [&](Args more) {
    Args a{"run"};
    a.insert(a.end(), ok.begin(), ok.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  expectFailures({
      {{}, "action is not specified"},
      {{"run"}, "cpu intensity should be in range 1-7"},
      {{"run", "--intensity-io", "0", "--intensity-cpu", "8", "--key", "k", "c"},
       "cpu intensity should be in range 1-7"},
      // The full 64-bit value is checked: no narrowing to 8 bits (263 = 256 + 7).
      {{"run", "--intensity-cpu", "263", "--intensity-io", "3", "--key", "k", "c"},
       "cpu intensity should be in range 1-7"},
      {{"run", "--intensity-cpu", "3", "--intensity-io", "0", "--key", "k", "c"},
       "io intensity should be in range 1-7"},
      {{"run", "--intensity-cpu", "3", "--intensity-io", "8", "--key", "k", "c"},
       "io intensity should be in range 1-7"},
      {{"run", "--intensity-cpu", "3", "--intensity-io", "4294967303", "--key", "k", "c"},
       "io intensity should be in range 1-7"},
      {{"run", "--key", "a/../b"}, "cpu intensity should be in range 1-7"},
      {{"run", "--intensity-cpu", "1_0", "--intensity-io", "3", "--key", "k", "c"},
       "cpu intensity should be in range 1-7"},  // 1_0 is ten
      {run({}), "run action without --key arg"},
      {run({"--key", "---", "cmd"}), "run action without --key arg"},
      // A key that climbs out of the base slice; checked before the missing command.
      {run({"--key", "a/../../../x"}), R"(--key arg must not contain ".." path elements)"},
      {run({"--key", "on-a//..//b", "cmd"}), R"(--key arg must not contain ".." path elements)"},
      {run({"--key", "a..b"}), "run action without command"},
      {run({"--key", "k"}), "run action without command"},
      {run({"--key", "k", "--"}), "run action without command"},
  });
}

TEST(NewConfigTest, NoArgumentVectorAtAll) {
  std::string output;
  // The name is read from the first element only if there is one; an empty vector must end in this
  // error and not in an access out of bounds.
  Result<Config> r = NewConfig({}, &output);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "action is not specified");
  EXPECT_EQ(output, "");
}

// A single "-" and a "--" both end the flags, but "--" is dropped while "-" stays as the first
// word of the command. The value "--intensity-io" taken by --key loses its outer dashes and is
// split at the inner one, giving intensity.slice/io.slice. TailArgs is filled for run alone, so
// the extra words after show and stats leave it empty.
TEST(NewConfigTest, Accepted) {
  // Levels 0: none given, as for any action but run.
  struct Want {
    std::string Action, Key;
    unsigned IntensityIO, IntensityCPU;
    Args TailArgs;
  };
  struct Case {
    Args args;
    Want want;
  };
  const Case cases[] = {
      {{"run", "--intensity-io", "3", "--intensity-cpu", "2", "--key", "on-demand", "scanner",
        "/home"},
       {"run", "on.slice/demand.slice", 3, 2, {"scanner", "/home"}}},
      // A value is taken whatever it looks like; "3" then ends the flags.
      {{"run", "-intensity-cpu=1", "-intensity-io=1", "--key", "--intensity-io", "3"},
       {"run", "intensity.slice/io.slice", 1, 1, {"3"}}},
      // Flags after the command belong to it; the last of a repeated flag wins.
      {{"run", "--intensity-cpu", "1", "--intensity-cpu", "4", "--intensity-io=2", "--key=a..b",
        "ls", "-l", "--intensity-cpu", "5"},
       {"run", "a..b.slice", 2, 4, {"ls", "-l", "--intensity-cpu", "5"}}},
      {{"run", "--intensity-cpu=1", "--intensity-io=1", "--key=k", "--", "-x"},
       {"run", "k.slice", 1, 1, {"-x"}}},
      {{"run", "--intensity-cpu=1", "--intensity-io=1", "--key=k", "-", "a"},
       {"run", "k.slice", 1, 1, {"-", "a"}}},
      {{"show", "--key", "---"}, {"show", "", 0, 0, {}}},
      {{"show", "--key", "a/../../x", "extra", "words"}, {"show", "a/../../x.slice", 0, 0, {}}},
      {{"show", "-key="}, {"show", "", 0, 0, {}}},
      // Words before the action are not flags.
      {{"--key", "show"}, {"--key", "", 0, 0, {}}},
      {{"--help"}, {"--help", "", 0, 0, {}}},
      {{"stats", "--key", "x-y", "z"}, {"stats", "x.slice/y.slice", 0, 0, {}}},
  };
  for (const Case& c : cases) {
    const Args argv = withName(c.args);
    SCOPED_TRACE(testing::PrintToString(argv));
    std::string output;
    Result<Config> r = NewConfig(argv, &output);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Action, c.want.Action);
    EXPECT_EQ(r->Key, c.want.Key);
    // Zero is outside the accepted range and can thus mark a level that the case does not compare.
    if (c.want.IntensityIO != 0) {
      EXPECT_EQ(r->IntensityIO.value(), c.want.IntensityIO);
    }
    if (c.want.IntensityCPU != 0) {
      EXPECT_EQ(r->IntensityCPU.value(), c.want.IntensityCPU);
    }
    EXPECT_EQ(r->TailArgs, c.want.TailArgs);
    EXPECT_EQ(output, "");
  }
}

// status and clean: a switch each, the key as --key or as the one argument, checked as run's.
TEST(NewConfigTest, OperatorActions) {
  struct Case {
    Args args;
    std::string key;
    bool json = false, dryRun = false;
  };
  const Case cases[] = {
      {{"status"}, ""},
      {{"status", "--json"}, "", true},
      {{"status", "-json", "on-demand"}, "on.slice/demand.slice", true},
      {{"status", "--json=false", "--key", "a"}, "a.slice", false},
      {{"status", "--json=0", "--json=T"}, "", true},
      {{"status", "--", "--json"}, "json.slice"},
      {{"clean", "--dry-run", "--key=on-demand"}, "on.slice/demand.slice", false, true},
      {{"clean", "x"}, "x.slice"},
      {{"clean", "-dry-run=true", "a/b-c"}, "a/b.slice/c.slice", false, true},
  };
  for (const Case& c : cases) {
    const Args argv = withName(c.args);
    SCOPED_TRACE(testing::PrintToString(argv));
    std::string output;
    Result<Config> r = NewConfig(argv, &output);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Key, c.key);
    EXPECT_EQ(r->json, c.json);
    EXPECT_EQ(r->dryRun, c.dryRun);
    // The one argument of these actions goes into Key and is not kept as a command.
    EXPECT_TRUE(r->TailArgs.empty());
    EXPECT_EQ(output, "");
  }
  const Printed msg = Printed::kMessageAndListing;
  // The number of keys is checked after parsing, adding the arguments to a given --key. In "status
  // a --json" the flags end at "a", so "--json" counts as a second key. "---" directly after clean
  // is a syntax error of the parser, whereas behind "--" it reaches the key expansion and comes
  // out empty.
  expectFailures({
      {{"status", "--json=maybe"}, R"(invalid boolean value "maybe" for -json: parse error)", msg},
      {{"clean", "--json"}, "flag provided but not defined: -json", msg},
      {{"status", "--dry-run"}, "flag provided but not defined: -dry-run", msg},
      {{"clean", "-h"}, "flag: help requested", Printed::kListingOnly},
      // The switch never takes the next word: "a" is the key, "b" one too many.
      {{"status", "--json", "a", "b"}, "status action takes one key at most"},
      {{"clean", "--key", "a", "b"}, "clean action takes one key at most"},
      {{"status", "a", "--json"}, "status action takes one key at most"},
      // An empty key is refused, not read as every group.
      {{"clean", "---"}, "bad flag syntax: ---", msg},
      {{"clean", "--", "---"}, "clean action with an empty key"},
      {{"clean", "--key="}, "clean action with an empty key"},
      {{"status", ""}, "status action with an empty key"},
      {{"clean", "a/../../x"}, R"(key must not contain ".." path elements)"},
      {{"status", "--key", "on-a//..//b"}, R"(key must not contain ".." path elements)"},
  });
}

// set, pause and resume: one key, which they need; set takes either level or both.
TEST(NewConfigTest, ControlActions) {
  struct Case {
    Args args;
    std::string key;
    bool setCpu = false, setIo = false;
    // These defaults only fill the table; a level is compared just where its set flag is true.
    unsigned cpu = 1, io = 1;
  };
  const Case cases[] = {
      {{"set", "--intensity-cpu", "5", "on-demand"}, "on.slice/demand.slice", true, false, 5},
      {{"set", "--intensity-io=3", "--key", "a"}, "a.slice", false, true, 1, 3},
      {{"set", "-intensity-cpu", "7", "-intensity-io", "2", "a-b"},
       "a.slice/b.slice",
       true,
       true,
       7,
       2},
      {{"pause", "on-demand"}, "on.slice/demand.slice"},
      {{"resume", "--key=x"}, "x.slice"},
  };
  for (const Case& c : cases) {
    const Args argv = withName(c.args);
    SCOPED_TRACE(testing::PrintToString(argv));
    std::string output;
    Result<Config> r = NewConfig(argv, &output);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Key, c.key);
    EXPECT_EQ(r->setCpu, c.setCpu);
    EXPECT_EQ(r->setIo, c.setIo);
    if (c.setCpu) {
      EXPECT_EQ(r->IntensityCPU.value(), c.cpu);
    }
    if (c.setIo) {
      EXPECT_EQ(r->IntensityIO.value(), c.io);
    }
    EXPECT_EQ(output, "");
  }
  const Printed msg = Printed::kMessageAndListing;
  expectFailures({
      {{"set", "--intensity-cpu", "8", "k"}, "cpu intensity should be in range 1-7"},
      {{"set", "--intensity-io", "0", "k"}, "io intensity should be in range 1-7"},
      {{"set", "k"}, "set action without --intensity-cpu or --intensity-io"},
      {{"set", "--intensity-cpu", "2"}, "set action without a key"},
      {{"pause"}, "pause action without a key"},
      {{"resume", "a", "b"}, "resume action takes one key at most"},
      {{"pause", "--json", "k"}, "flag provided but not defined: -json", msg},
      {{"resume", "--intensity-cpu", "2", "k"},
       "flag provided but not defined: -intensity-cpu",
       msg},
      {{"set", "--intensity-cpu", "2", "a/../../x"}, R"(key must not contain ".." path elements)"},
  });
}

}  // namespace
}  // namespace kadence
