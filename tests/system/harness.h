// Running shell scripts and the real binary from the system tests.
#ifndef KADENCE_TESTS_SYSTEM_HARNESS_H_
#define KADENCE_TESTS_SYSTEM_HARNESS_H_

#include <string>
#include <vector>

namespace kadence::systest {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs `bash -c script` with KADENCE, PROBE and NS (the namespace helpers, ns.sh) in its
/// environment, capturing both streams.
Outcome Sh(const std::string& script);

/// Runs the script in a private mount namespace (unshare -m, private propagation) after sourcing
/// ns.sh, so its mounts vanish with it.
Outcome InNamespace(const std::string& script);

bool IsRoot();
/// The values of every "key=" line of a probe's output, in order.
std::vector<std::string> Values(const std::string& probeOutput, const std::string& key);
/// The value of the first "key=" line, or "" when there is none.
std::string Value(const std::string& probeOutput, const std::string& key);
/// A name no other run uses: prefix, pid and a counter.
std::string UniqueKey(const std::string& prefix);

}  // namespace kadence::systest

#endif  // KADENCE_TESTS_SYSTEM_HARNESS_H_
