// Error texts: wrapping, kinds, and the system's texts for errno values.
#include "utils/error.h"

#include <string.h>

namespace kadence {

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  // The new error's own kind is kPlain and its own errno 0; Is() and errnum() reach the cause's
  // values through causes_.
  return Error(std::move(text), std::move(cause));
}

std::span<const Error> Error::causes() const {
  if (!causes_) return {};
  return *causes_;
}

const Error* Error::cause() const {
  // The vector constructor accepts an empty list, so a non-null causes_ does not guarantee a front
  // element.
  if (!causes_ || causes_->empty()) return nullptr;
  return &causes_->front();
}

int Error::errnum() const {
  if (errnum_ != 0) return errnum_;
  for (const Error& c : causes()) {
    // The recursion goes depth first: with causes {a wrapping EACCES, ENOENT} the answer is
    // EACCES.
    if (const int n = c.errnum(); n != 0) return n;
  }
  return 0;
}

bool Error::Is(ErrorKind kind) const {
  if (kind_ == kind) return true;
  for (const Error& c : causes()) {
    if (c.Is(kind)) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(errnum);
  std::string text(desc);
  // "Input/output error" becomes "input/output error"; "I/O error" keeps its capital.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error SystemError(int errnum) { return Error(ErrnoText(errnum), ErrorKind::kSystem, errnum); }

// errnum is taken by value, so the string building here cannot disturb the number that is
// reported. For example, "open", "/x" and EACCES give "open /x: permission denied".
Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(errnum);
  return Error(std::move(text), ErrorKind::kSystem, errnum);
}

Status JoinErrors(std::vector<Error> errors) {
  if (errors.empty()) return std::nullopt;
  // Returned unwrapped, a lone error keeps its own kind and errno rather than becoming a kPlain
  // parent.
  if (errors.size() == 1) return std::move(errors.front());
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.text();
  }
  // The texts were copied in the loop above, so the list can now be moved into the joined error.
  return Error(std::move(text), std::move(errors));
}

}  // namespace kadence
