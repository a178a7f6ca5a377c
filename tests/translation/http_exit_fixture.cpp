// One HTTP request to a name whose lookup never ends (the preloaded stalled_lookup_shim),
// sent from the blocking pool as the program sends its translations. Once the test has seen
// the lookup begin, it writes a line to standard input, and the fixture ends the way the
// program ends: the exit's stages, then end_process. Standard output gets "failed: WHY" or
// "sent" when the request returns; the exit's report goes to standard error.
#include <unistd.h>

#include <string>

#include "platform/runtime.hpp"
#include "translation/http.hpp"

namespace {

void say(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

int main() {
  qrv::platform::spawn_blocking([] {
    qrv::translation::HttpClient client;
    qrv::translation::HttpRequest request;
    request.url = "http://stalls.invalid:9/";
    auto reply = client.send(request);
    say(reply ? std::string("sent") : "failed: " + reply.error());
  });
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
  qrv::platform::run_exit_hooks();
  qrv::platform::end_process(0);
}
