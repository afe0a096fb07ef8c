// Lexical path algebra: clean, join, parent.
#include "run-kadence/path.h"

#include <vector>

namespace kadence {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t leadingUps = 0;  // ".." elements a relative path keeps at its start
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(pos, end - pos);
    // Steps over the slash; after the last element this lands past the end, which ends the loop.
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Elements beyond leadingUps are real names that ".." may cancel. In "a/../../b/../c" the
      // first ".." removes a, the second is kept, the third removes b, leaving "../c". A rooted
      // path drops a ".." that has nothing to cancel.
      if (elems.size() > leadingUps) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
        ++leadingUps;
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string p(a);
  p += '/';
  p += b;
  return CleanPath(p);
}

std::string ParentPath(std::string_view path) {
  // The slash is kept in the cut, so "/a" yields "/" and not an empty path, which would become
  // ".".
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

// The search starts at 1 so that the root slash is no level: "/a/b/c" gives 2, 4, 6. A trailing
// slash would add an extra level, hence the need for a clean path.
std::vector<size_t> PathLevels(std::string_view path) {
  std::vector<size_t> ends;
  for (size_t slash = path.find('/', 1); slash != std::string_view::npos;
       slash = path.find('/', slash + 1))
    ends.push_back(slash);
  if (!path.empty() && path != "/") ends.push_back(path.size());
  return ends;
}

std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace kadence
