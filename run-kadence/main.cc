// kadence: run a command at a reduced CPU and disk I/O intensity.
#include "run-kadence/app.h"
#include "run-kadence/yield/loop.h"

int main(int argc, char** argv) {
  if (argc > 0 && kadence::IsYieldLoop(argv[0])) return kadence::YieldLoopMain(argc, argv);
  kadence::Startup();
  return kadence::Entry(argc, argv);
}
