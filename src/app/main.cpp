#include <csignal>
#include <cstdlib>

#include "app/run.hpp"
#include "platform/runtime.hpp"

int main() {
  // A child that exits while we write to its pipe must not take the program down with it.
  std::signal(SIGPIPE, SIG_IGN);
  qrv::app::run();
  qrv::platform::end_process(EXIT_SUCCESS);
}
