/* The guard that stands beside each child: a separate small program, so that it has memory of
 * its own and runs on after this program is gone, however this program ended (SIGKILL and
 * SIGABRT included, when no code of ours runs any more). It waits for the death of its parent
 * (this program) and then kills the child's whole process group, with whatever the child
 * started in it; the child alone would otherwise die of its own death signal and leave its
 * children running with init as their parent.
 *
 * argv: the parent's pid, the child's pid (also its process group's id). Its owner ends it
 * with SIGKILL before it reaps the child, so the group's id cannot have been given to another
 * process while the guard lives. Every other signal is ignored: a stray one must not take the
 * guard away while the child runs.
 *
 * It is built as a program of its own and carried inside the executables as bytes, which the
 * process layer runs from a memory file: no file has to be installed or found beside them. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

static pid_t parse_pid(const char* text) {
  char* end = NULL;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v <= 1 || v != (pid_t)v) return -1;
  return (pid_t)v;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const pid_t parent = parse_pid(argv[1]);
  const pid_t group = parse_pid(argv[2]);
  if (parent < 0 || group < 0) return 2;

  /* The parent's death comes as SIGHUP, taken by sigwaitinfo; blocked before it is asked for,
   * so its default action can never end the guard instead. */
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &hup, NULL) != 0) return 3;
  struct sigaction ignore = {0};
  ignore.sa_handler = SIG_IGN;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP && sig != SIGHUP) (void)sigaction(sig, &ignore, NULL);
  (void)prctl(PR_SET_NAME, "qrv-child-guard", 0, 0, 0);
  if (prctl(PR_SET_PDEATHSIG, SIGHUP, 0, 0, 0) != 0) return 3;

  /* The parent may have died before the death signal was asked for; a SIGHUP from anyone else
   * leaves the parent in place and is waited past. */
  while (getppid() == parent) {
    siginfo_t info;
    (void)sigwaitinfo(&hup, &info);
  }
  /* The child itself has a death signal of its own (SIGKILL) and may be gone already; its
   * group's id stays taken while anything is left in the group. */
  (void)kill(-group, SIGKILL);
  return 0;
}
