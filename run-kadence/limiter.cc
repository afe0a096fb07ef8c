// The steps every limiting method shares.
#include "run-kadence/limiter.h"

#include <utility>

namespace kadence {

LimitResult Limiter::Limit(Level cpu, Level io, const std::vector<std::string>& args) const {
  // Must come first: args[0] and args.begin() + 1 need at least one element.
  if (args.empty()) return {Command{}, Error("no command to run"), {}};
  Command command = MakeCommand(args[0], {args.begin() + 1, args.end()});
  // A Status is true when it holds an error. Returning here skips wrap, so the user's own command
  // comes back; for CPU level 3, unapplied receives the 48% row.
  if (Status err = applyLimits(IntensityOf(cpu).cpu, IntensityOf(io).io))
    return {std::move(command), std::move(err), unapplied(IntensityOf(cpu).cpu)};
  // args goes along with the built command because a wrapper may need the words as given, as KRT
  // does.
  return {wrap(std::move(command), args), std::nullopt, {}};
}

Status Limiter::Change(const LevelChange& /*change*/) const {
  return Error("the " + std::string(Name()) + " method keeps no group whose limits could change");
}

Status Limiter::Freeze(bool /*frozen*/) const {
  return Error("the " + std::string(Name()) + " method keeps no group that could be paused");
}

std::optional<DetachedStart> Limiter::PrepareYield() const { return std::nullopt; }

Status Limiter::Yield(Level /*cpu*/, Level /*io*/, const std::string& /*origin*/,
                      std::optional<DetachedStart> /*early*/) const {
  return Error("the " + std::string(Name()) +
               " method has no pressure stall information per group to follow");
}

Unapplied Limiter::unapplied(const CpuIntensity& /*cpu*/) const { return {}; }

// command is a by-value parameter, so returning it moves it instead of copying.
Command Limiter::wrap(Command command, const std::vector<std::string>& /*args*/) const {
  return command;
}

}  // namespace kadence
