// The nice method's means, for the resources a group could not limit.
#include "run-kadence/priority_fallback.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "run-kadence/ionice/ionice.h"
#include "run-kadence/ionice/macros.h"

namespace kadence {
namespace {

// The best-effort data the kernel gives a task without an I/O class.
int dataOfNice(int nice) { return (nice + 20) / 5; }

}  // namespace

// Larger nice values and larger best-effort data both mean lower priority, so the strict
// comparisons only ever lower it; an equal value leaves the choice unset.
PriorityChoice ChoosePriorities(const CallerPriorities& caller, const Intensity& intensity,
                                bool cpu, bool io) {
  PriorityChoice choice;
  if (cpu && intensity.cpu.nice > caller.nice) choice.nice = intensity.cpu.nice;
  if (io) {
    const int want = intensity.io.priorityData;
    switch (caller.ioClass) {
      case ionice::kIOPrioClassIdle:
        break;
      case ionice::kIOPrioClassBE:
        if (want > caller.ioData) choice.ioData = want;
        break;
      case ionice::kIOPrioClassRT:  // any best-effort data lies below real time
        choice.ioData = want;
        break;
      default:
        // A caller at nice 0 counts as data (0 + 20) / 5 = 4, so a wanted 7 is set and a wanted 4
        // is not.
        if (want > dataOfNice(caller.nice)) choice.ioData = want;
        break;
    }
  }
  return choice;
}

std::string FallBackToPriorities(const Intensity& intensity, bool cpu, bool io) {
  const id_t self = static_cast<id_t>(::getpid());
  CallerPriorities caller;
  // -1 is a valid nice value, so only errno tells a failure apart, and it must be cleared first.
  errno = 0;
  caller.nice = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return "nothing (" + SystemError(errno).text() + " reading the nice value)";
  Result<int> prio = ionice::GetIOPriority(ionice::kIOPrioWhoProcess, ::getpid());
  if (!prio) return "nothing (" + prio.error().text() + " reading the I/O priority)";
  // The class sits above the shift and the data below it: 16391 splits into class 2 and data 7.
  caller.ioClass = *prio >> ionice::kIOPrioClassShift;
  caller.ioData = *prio & ((1 << ionice::kIOPrioClassShift) - 1);

  // Nothing is set until both reads have succeeded. After that the two resources are independent:
  // a failure on one is put into words and the other is still tried.
  const PriorityChoice choice = ChoosePriorities(caller, intensity, cpu, io);
  std::string words;
  const auto add = [&words](const std::string& part) {
    words += (words.empty() ? "" : ", ") + part;
  };
  if (choice.nice) {
    if (::setpriority(PRIO_PROCESS, self, *choice.nice) == 0) {
      add("nice " + std::to_string(*choice.nice));
    } else {
      add("not nice " + std::to_string(*choice.nice) + " (" + SystemError(errno).text() + ")");
    }
  } else if (cpu) {
    // CPU was asked for, but the caller's nice value is already at or above the wanted one.
    add("the caller's nice " + std::to_string(caller.nice));
  }
  if (choice.ioData) {
    const int value = static_cast<int>(ionice::ValueToPrio(ionice::kIOPrioClassBE, *choice.ioData));
    if (Status err = ionice::SetIOPriority(ionice::kIOPrioWhoProcess, ::getpid(), value)) {
      add("not best-effort I/O priority " + std::to_string(*choice.ioData) + " (" + err->text() +
          ")");
    } else {
      add("best-effort I/O priority " + std::to_string(*choice.ioData));
    }
  } else if (io) {
    add("the caller's I/O priority");
  }
  // Empty when neither resource was asked for.
  return words;
}

}  // namespace kadence
