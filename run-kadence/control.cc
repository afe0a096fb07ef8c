// The actions that change a running key.
#include "run-kadence/control.h"

#include <unistd.h>

namespace kadence {

// Tests for root before touching the method, then makes a single Change or Freeze call; an empty
// Status means success and leaves *err untouched.
int ControlAction(const Limiter& method, const Config& config, const Key& key, std::string* err) {
  Status failed;
  if (::geteuid() != 0) {
    failed = Error("changing a running key needs root");
  } else if (config.Action == "set") {
    LevelChange change;
    if (config.setCpu) change.cpu = config.IntensityCPU;
    if (config.setIo) change.io = config.IntensityIO;
    failed = method.Change(change);
  } else {
    // Any action other than set lands here, and only pause passes true.
    failed = method.Freeze(config.Action == "pause");
  }
  if (!failed) return 0;
  // The missing group names the key itself.
  const std::string& text = failed->text();
  // Searching back from position 0 matches only a prefix.
  if (text.rfind("no group for key ", 0) == 0) {
    *err += config.Action + ": " + text + "\n";
  } else {
    *err += config.Action + ": key " + key.expanded() + ": " + text + "\n";
  }
  return 1;
}

}  // namespace kadence
