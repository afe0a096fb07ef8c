// Errors as values: a text, a kind, the errno if any, and the errors it wraps.
#ifndef KADENCE_UTILS_ERROR_H_
#define KADENCE_UTILS_ERROR_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kadence {

enum class ErrorKind { kPlain, kCli, kSystem };

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kPlain, int errnum = 0)
      : text_(std::move(text)), kind_(kind), errnum_(errnum) {}
  /// A new error with its own text that keeps `cause` attached, so Is() still sees its kind.
  Error(std::string text, Error cause)
      : Error(std::move(text), std::vector<Error>{std::move(cause)}) {}
  /// A new error with its own text that keeps every one of `causes` attached, in order.
  Error(std::string text, std::vector<Error> causes)
      : text_(std::move(text)),
        causes_(std::make_shared<const std::vector<Error>>(std::move(causes))) {}

  /// "context: cause", the cause kept attached.
  static Error Wrap(std::string_view context, Error cause);

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  /// The errno of this error, else the first one found among the errors it wraps, each cause
  /// searched whole (its own wrapped errors included) before the next; 0 when none.
  int errnum() const;
  /// The errors this one wraps, in order: one for a wrapped error, several for joined ones.
  std::span<const Error> causes() const;
  /// The first wrapped error, or null.
  const Error* cause() const;
  /// True when this error or any error it wraps, at any depth, is of `kind`.
  bool Is(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kPlain;
  int errnum_ = 0;
  // Shared, so that copying an error (Result, Status) does not copy the errors it wraps.
  std::shared_ptr<const std::vector<Error>> causes_;
};

/// The system's lower-case text for an errno ("no such file or directory"), or "errno N".
std::string ErrnoText(int errnum);
/// An error of kind kSystem whose text is ErrnoText(errnum).
Error SystemError(int errnum);
/// "op path: errno text", kind kSystem, errno kept: the form of a failed file operation.
Error PathError(std::string_view op, std::string_view path, int errnum);

/// Error or none; member names and conversions are std::optional's. A failure cannot be dropped
/// by forgetting it: a caller that means to ignore one says so (a cast to void, and why).
class [[nodiscard]] Status : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  using std::optional<Error>::operator=;
};

/// Several failures as one: their texts joined by "; ", every one kept as a cause, in order; a
/// single error as it is; none for an empty list.
Status JoinErrors(std::vector<Error> errors);

/// A value or an error; member names follow std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kadence

#endif  // KADENCE_UTILS_ERROR_H_
