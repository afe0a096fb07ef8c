// Fuzzes the path algebra: CleanPath against a reference written here differently, and the
// properties that join and parent rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "run-kadence/path.h"

namespace {

// A cleaned path: no empty, "." or inner ".." element, no trailing "/", rooted as the input.
void checkClean(std::string_view in, const std::string& out) {
  FUZZ_CHECK(!out.empty());
  FUZZ_CHECK((out[0] == '/') == (!in.empty() && in[0] == '/'));
  if (out == "/" || out == ".") return;
  FUZZ_CHECK(out.back() != '/');
  FUZZ_CHECK(out.find("//") == std::string::npos);
  bool pastUps = false;
  size_t start = out[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t slash = out.find('/', start);
    const std::string_view elem = std::string_view(out).substr(start, slash - start);
    FUZZ_CHECK(!elem.empty() && elem != ".");
    if (elem == "..") {
      FUZZ_CHECK(out[0] != '/' && !pastUps);  // above "/" there is nothing to climb to
    } else {
      pastUps = true;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

void checkPath(std::string_view p) {
  const std::string clean = kadence::CleanPath(p);
  FUZZ_CHECK(clean == fuzz::CleanPath(p));
  checkClean(p, clean);
  FUZZ_CHECK(kadence::CleanPath(clean) == clean);
  // Joining an element and taking the parent again gives the cleaned path back (an empty path
  // joins as "/x": the join keeps the separator it adds).
  if (!p.empty()) FUZZ_CHECK(kadence::ParentPath(kadence::JoinPath(p, "x")) == clean);
  // The parent is the text up to the last "/", cleaned; "." when there is none.
  const size_t slash = p.rfind('/');
  const std::string_view head = slash == std::string_view::npos ? "" : p.substr(0, slash + 1);
  const std::string parent = kadence::ParentPath(p);
  FUZZ_CHECK(parent == fuzz::CleanPath(head));
  checkClean(head, parent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::SplitAtNul(fuzz::AsText(data, size));
  for (const std::string& p : parts) checkPath(p);
  if (parts.size() >= 2) {
    const std::string joined = kadence::JoinPath(parts[0], parts[1]);
    FUZZ_CHECK(joined == fuzz::CleanPath(parts[0] + "/" + parts[1]));
    checkClean(parts[0] + "/" + parts[1], joined);
  }
  return 0;
}
