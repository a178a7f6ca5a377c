// Started with GEMINI_API_KEY in the environment the kernel copied in at exec: takes the key
// as the program's start does, says "ready" and stays until it is ended, so the test can read
// what /proc/PID/environ shows of it.
#include <unistd.h>

#include "translation/translation.hpp"

int main() {
  qrv::translation::seed_gemini_api_key_from_env();
  if (::write(1, "ready\n", 6) != 6) return 2;
  for (;;) ::pause();
}
