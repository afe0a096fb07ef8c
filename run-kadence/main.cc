// kadence: run a command at a reduced CPU and disk I/O intensity.
#include "run-kadence/app.h"

int main(int argc, char** argv) {
  kadence::Startup();
  return kadence::Entry(argc, argv);
}
