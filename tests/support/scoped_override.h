// Tests: replace a process-wide value for one scope.
#ifndef KADENCE_TESTS_SUPPORT_SCOPED_OVERRIDE_H_
#define KADENCE_TESTS_SUPPORT_SCOPED_OVERRIDE_H_

#include <utility>

namespace kadence {

// Moves the target's current value aside, installs the given one, and moves the old one back on
// destruction; the target must outlive the object, and nested overrides must end in reverse order.
template <typename T>
class ScopedOverride {
 public:
  ScopedOverride(T& target, T value) : target_(target), saved_(std::move(target)) {
    target_ = std::move(value);
  }
  ~ScopedOverride() { target_ = std::move(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& target_;
  T saved_;
};

}  // namespace kadence

#endif  // KADENCE_TESTS_SUPPORT_SCOPED_OVERRIDE_H_
