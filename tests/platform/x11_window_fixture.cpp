// A test window in a process of its own. Options:
//   --net-name TEXT       _NET_WM_NAME (UTF8_STRING)
//   --wm-name TEXT        WM_NAME, encoded as --wm-encoding says: string (Latin-1; TEXT must
//                         be representable), compound (compound text) or utf8 (UTF8_STRING)
//   --pid N|self          _NET_WM_PID (left out without this option)
//   --geometry WxH+X+Y    the size and the position asked for (also as a user-given position)
//   --unmapped            never mapped
//   --type NAME           _NET_WM_WINDOW_TYPE_NAME as the window's type (UTILITY, DOCK...)
// Arguments that are no options are ignored, so a copy can stand in for a program that takes
// positional arguments (a Wine loader and its Windows program's path).
// Prints the window id ("0x...") once the window is viewable (or made, when unmapped), then
// reads commands from standard input: "destroy" destroys the window and answers "destroyed".
// Ends at the end of its input or on SIGTERM.
#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string utf8_to_latin1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c & 0xe0) == 0xc0 && i + 1 < s.size()) {
      out += static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3f));
    } else {
      std::fprintf(stderr, "not Latin-1: %s\n", s.c_str());
      std::exit(2);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string net_name, wm_name, wm_encoding = "string", pid, type;
  bool has_net = false, has_wm = false, mapped = true;
  int width = 160, height = 100, x = 10, y = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) std::exit(2);
      return std::string(argv[++i]);
    };
    if (a == "--net-name") net_name = value(), has_net = true;
    else if (a == "--wm-name") wm_name = value(), has_wm = true;
    else if (a == "--wm-encoding") wm_encoding = value();
    else if (a == "--pid") pid = value();
    else if (a == "--geometry") {
      if (std::sscanf(value().c_str(), "%dx%d+%d+%d", &width, &height, &x, &y) != 4) return 2;
    } else if (a == "--unmapped") mapped = false;
    else if (a == "--type") type = value();
    else if (a.rfind("--", 0) == 0) return 2;
  }
  // Compound text is made from the locale's multibyte text.
  std::setlocale(LC_ALL, "C.UTF-8");

  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, 0xffffff);
  XSelectInput(d, w, StructureNotifyMask);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(d, w, &hints);

  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (has_net)
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(net_name.data()),
                    static_cast<int>(net_name.size()));
  if (has_wm) {
    if (wm_encoding == "compound") {
      char* list[] = {wm_name.data()};
      XTextProperty text{};
      if (Xutf8TextListToTextProperty(d, list, 1, XCompoundTextStyle, &text) != Success) return 4;
      if (text.encoding != XInternAtom(d, "COMPOUND_TEXT", False)) return 4;
      XSetWMName(d, w, &text);
      XFree(text.value);
    } else {
      std::string bytes = wm_encoding == "string" ? utf8_to_latin1(wm_name) : wm_name;
      XChangeProperty(d, w, XA_WM_NAME, wm_encoding == "string" ? XA_STRING : utf8, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
    }
  }
  if (!pid.empty()) {
    long value = pid == "self" ? static_cast<long>(getpid()) : std::atol(pid.c_str());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
  }
  if (!type.empty()) {
    Atom value = XInternAtom(d, ("_NET_WM_WINDOW_TYPE_" + type).c_str(), False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
  }
  if (mapped) {
    XMapWindow(d, w);
    for (;;) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && e.xmap.window == w) break;
    }
  }
  XSync(d, False);
  std::printf("0x%lx\n", w);
  std::fflush(stdout);

  std::string line;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) {
      char c;
      ssize_t n = read(0, &c, 1);
      if (n <= 0) break;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "destroy") {
        XDestroyWindow(d, w);
        XSync(d, False);
        std::printf("destroyed\n");
        std::fflush(stdout);
      }
      line.clear();
    }
  }
  XCloseDisplay(d);
  return 0;
}
