// Another X client that wants a hot key its parent holds: it tries to grab KEYSYM with Alt
// (Mod1) on the root window over and over, and lets it go at once whenever it gets it.
// Usage: qrv_key_grab_contender KEYSYM
// Says "ready" once its first try has been answered; at the end of its standard input it says
// how many tries got the key ("taken N") and ends.
// Usage: qrv_key_grab_contender --held KEYCODE
// Tries KEYCODE on the root window once with each of the 256 modifier masks and says which
// another client holds ("held 0x08 0x0a", or "held none"), then ends.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <X11/Xlib.h>

namespace {

bool refused = false;

int on_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) refused = true;
  return 0;
}

bool input_ended() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(STDIN_FILENO, &c, 1) <= 0;
}

int list_held(Display* d, int keycode) {
  Window root = DefaultRootWindow(d);
  std::string held;
  for (unsigned mods = 0; mods < 256; ++mods) {
    refused = false;
    XGrabKey(d, keycode, mods, root, True, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    if (refused) {
      char text[8];
      std::snprintf(text, sizeof text, " 0x%02x", mods);
      held += text;
    } else {
      XUngrabKey(d, keycode, mods, root);
      XSync(d, False);
    }
  }
  std::printf("held%s\n", held.empty() ? " none" : held.c_str());
  XCloseDisplay(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool held_mode = argc == 3 && std::strcmp(argv[1], "--held") == 0;
  if (argc != 2 && !held_mode) {
    std::fprintf(stderr, "usage: %s KEYSYM | --held KEYCODE\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(on_error);
  if (held_mode) return list_held(d, std::atoi(argv[2]));
  KeyCode key = XKeysymToKeycode(d, XStringToKeysym(argv[1]));
  if (key == 0) {
    std::fprintf(stderr, "no key code for %s\n", argv[1]);
    return 2;
  }
  Window root = DefaultRootWindow(d);
  long taken = 0;
  for (bool first = true;; first = false) {
    refused = false;
    XGrabKey(d, key, Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    if (!refused) {
      ++taken;
      XUngrabKey(d, key, Mod1Mask, root);
      XSync(d, False);
    }
    if (first) {
      std::puts("ready");
      std::fflush(stdout);
    }
    if (input_ended()) break;
  }
  std::printf("taken %ld\n", taken);
  XCloseDisplay(d);
  return 0;
}
