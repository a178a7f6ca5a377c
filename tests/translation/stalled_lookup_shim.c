/* The system's name lookup for a test process, preloaded (LD_PRELOAD): "stalls.invalid" is
 * looked up as against a name server that does not answer, for a minute, and every other name
 * is not found at once, so no lookup of the process reaches a real name server. When the
 * stalled lookup has begun it writes "lookup under way" to standard output.
 *
 * It touches nothing that the process's exit frees (no static object with a destructor, no
 * stdio), since the lookup is still under way when the process ends. */
#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  (void)service;
  (void)hints;
  *res = NULL;
  if (node == NULL || strcmp(node, "stalls.invalid") != 0) return EAI_NONAME;
  static const char line[] = "lookup under way\n";
  if (write(STDOUT_FILENO, line, sizeof line - 1) < 0) return EAI_SYSTEM;
  struct timespec left = {60, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return EAI_AGAIN;
}
