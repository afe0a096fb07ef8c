// Lexical path algebra: clean, join, parent. No filesystem access.
#ifndef KADENCE_RUN_KADENCE_PATH_H_
#define KADENCE_RUN_KADENCE_PATH_H_

#include <string>
#include <string_view>
#include <vector>

namespace kadence {

/// Runs of "/" become one, "." elements go, ".." removes the element before it (it stays at the
/// start of a relative path and goes above "/"), no trailing "/"; "." for an empty result.
std::string CleanPath(std::string_view path);
/// a, "/", b, cleaned.
std::string JoinPath(std::string_view a, std::string_view b);
/// The path without its last element, cleaned: "/a/b" -> "/a", "a/b/" -> "a/b"; "." when the
/// path has no "/".
std::string ParentPath(std::string_view path);
/// Where each level of a clean path ends: "/a/b/c" gives the lengths of "/a", "/a/b" and
/// "/a/b/c"; "a/b" those of "a" and "a/b"; "/" none.
std::vector<size_t> PathLevels(std::string_view path);
/// What follows the last "/" (the whole path when there is none): "/a/b" -> "b", "/a/" -> "".
std::string_view LastElement(std::string_view path);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_PATH_H_
