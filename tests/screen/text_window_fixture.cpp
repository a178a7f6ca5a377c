// A window of its own process that draws lines of (Japanese) text with a CJK font, for capture
// and OCR tests. Options:
//   --title TEXT          the title (_NET_WM_NAME and WM_NAME, UTF-8); default "Text Window"
//   --geometry WxH+X+Y    size and position; default 640x200+20+20
//   --font-size PX        pixel size of the font; default 40
//   --font PATTERN        fontconfig pattern; default "Noto Sans CJK JP"
//   --pid                 sets _NET_WM_PID to its own pid
//   --tool                marks it a tool window (_NET_WM_WINDOW_TYPE_UTILITY)
//   --atoms PROP=A,B      sets the property PROP to the list of atoms A, B (for instance
//                         _NET_WM_WINDOW_TYPE or _NET_WM_STATE); may be given more than once
// Prints the window id ("0x..." then a space and the id in decimal) once the window is viewable,
// then obeys one command per line on standard input, answering each with one line once the X
// server has carried it out:
//   show TEXT             draws TEXT in black on white, replacing what was drawn; "\n" in TEXT
//                         starts a new line                                  -> "shown"
//   clear                 draws nothing but the white background             -> "cleared"
//   title TEXT            changes the title                                  -> "titled"
//   resize WxH            resizes the window and waits for the new size      -> "resized WxH"
//   unmap / map           unmaps or maps the window again                    -> "unmapped" / "mapped"
//   close                 destroys the window                                -> "closed"
//   quit                  ends the process                                   -> "bye"
// Ends at the end of its input, on "quit" or on SIGTERM.
#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct State {
  Display* d = nullptr;
  Window w = 0;
  XftDraw* draw = nullptr;
  XftFont* font = nullptr;
  XftColor black{};
  std::vector<std::string> lines;
  bool alive = true;
  int width = 640, height = 200;
};

void redraw(State& s) {
  if (!s.alive) return;
  XClearWindow(s.d, s.w);
  int y = 10 + s.font->ascent;
  for (const auto& line : s.lines) {
    XftDrawStringUtf8(s.draw, &s.black, s.font, 16, y, reinterpret_cast<const FcChar8*>(line.data()),
                      static_cast<int>(line.size()));
    y += s.font->ascent + s.font->descent + 8;
  }
  XSync(s.d, False);
}

void set_title(State& s, const std::string& title) {
  Atom utf8 = XInternAtom(s.d, "UTF8_STRING", False);
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  XChangeProperty(s.d, s.w, XInternAtom(s.d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace, bytes,
                  static_cast<int>(title.size()));
  XChangeProperty(s.d, s.w, XA_WM_NAME, utf8, 8, PropModeReplace, bytes, static_cast<int>(title.size()));
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.emplace_back();
      ++i;
    } else {
      out.back() += text[i];
    }
  }
  return out;
}

void answer(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Handles events until one of type `until` for our window has been seen (0: only what is queued).
void pump(State& s, int until) {
  for (;;) {
    if (!until && !XPending(s.d)) return;
    XEvent e;
    XNextEvent(s.d, &e);
    if (e.type == Expose && e.xexpose.count == 0 && s.alive) redraw(s);
    if (e.type == ConfigureNotify && e.xconfigure.window == s.w) {
      s.width = e.xconfigure.width;
      s.height = e.xconfigure.height;
    }
    if (until && e.type == until && e.xany.window == s.w) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Text Window", font_name = "Noto Sans CJK JP";
  int x = 20, y = 20, font_size = 40;
  bool set_pid = false, tool = false;
  std::vector<std::string> atom_lists;
  State s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) std::exit(2);
      return std::string(argv[++i]);
    };
    if (a == "--title") title = value();
    else if (a == "--geometry") {
      if (std::sscanf(value().c_str(), "%dx%d+%d+%d", &s.width, &s.height, &x, &y) != 4) return 2;
    } else if (a == "--font-size") font_size = std::atoi(value().c_str());
    else if (a == "--font") font_name = value();
    else if (a == "--pid") set_pid = true;
    else if (a == "--tool") tool = true;
    else if (a == "--atoms") atom_lists.push_back(value());
    else return 2;
  }

  s.d = XOpenDisplay(nullptr);
  if (!s.d) return 3;
  int screen = DefaultScreen(s.d);
  s.w = XCreateSimpleWindow(s.d, RootWindow(s.d, screen), x, y, static_cast<unsigned>(s.width),
                            static_cast<unsigned>(s.height), 0, 0, 0xffffff);
  XSelectInput(s.d, s.w, StructureNotifyMask | ExposureMask);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = s.width;
  hints.height = s.height;
  XSetWMNormalHints(s.d, s.w, &hints);
  set_title(s, title);
  if (set_pid) {
    long pid = static_cast<long>(getpid());
    XChangeProperty(s.d, s.w, XInternAtom(s.d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }

  if (tool) {
    Atom utility = XInternAtom(s.d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
    XChangeProperty(s.d, s.w, XInternAtom(s.d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&utility), 1);
  }

  for (const auto& list : atom_lists) {
    size_t eq = list.find('=');
    if (eq == std::string::npos) return 2;
    std::vector<Atom> atoms;
    for (size_t from = eq + 1; from < list.size();) {
      size_t comma = std::min(list.find(',', from), list.size());
      atoms.push_back(XInternAtom(s.d, list.substr(from, comma - from).c_str(), False));
      from = comma + 1;
    }
    XChangeProperty(s.d, s.w, XInternAtom(s.d, list.substr(0, eq).c_str(), False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                    static_cast<int>(atoms.size()));
  }

  std::string pattern = font_name + ":pixelsize=" + std::to_string(font_size);
  s.font = XftFontOpenName(s.d, screen, pattern.c_str());
  if (!s.font) return 4;
  Visual* visual = DefaultVisual(s.d, screen);
  Colormap cmap = DefaultColormap(s.d, screen);
  s.draw = XftDrawCreate(s.d, s.w, visual, cmap);
  if (!s.draw || !XftColorAllocName(s.d, visual, cmap, "black", &s.black)) return 4;

  XMapWindow(s.d, s.w);
  pump(s, MapNotify);
  redraw(s);
  std::printf("0x%lx %lu\n", s.w, s.w);
  std::fflush(stdout);

  std::string pending;
  for (;;) {
    pump(s, 0);
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(s.d), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string cmd = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::string word = cmd.substr(0, cmd.find(' '));
      std::string rest = cmd.size() > word.size() ? cmd.substr(word.size() + 1) : "";
      if (word == "show") {
        s.lines = split_lines(rest);
        redraw(s);
        answer("shown");
      } else if (word == "clear") {
        s.lines.clear();
        redraw(s);
        answer("cleared");
      } else if (word == "title" && s.alive) {
        set_title(s, rest);
        XSync(s.d, False);
        answer("titled");
      } else if (word == "resize" && s.alive) {
        unsigned w = 0, h = 0;
        if (std::sscanf(rest.c_str(), "%ux%u", &w, &h) != 2 || !w || !h) {
          answer("error bad size");
          continue;
        }
        XResizeWindow(s.d, s.w, w, h);
        while (s.width != static_cast<int>(w) || s.height != static_cast<int>(h)) pump(s, ConfigureNotify);
        redraw(s);
        answer("resized " + std::to_string(w) + "x" + std::to_string(h));
      } else if (word == "unmap" && s.alive) {
        XUnmapWindow(s.d, s.w);
        pump(s, UnmapNotify);
        answer("unmapped");
      } else if (word == "map" && s.alive) {
        XMapWindow(s.d, s.w);
        pump(s, MapNotify);
        redraw(s);
        answer("mapped");
      } else if (word == "close" && s.alive) {
        XftDrawDestroy(s.draw);
        s.draw = nullptr;
        XDestroyWindow(s.d, s.w);
        s.alive = false;
        XSync(s.d, False);
        answer("closed");
      } else if (word == "quit") {
        answer("bye");
        return 0;
      } else {
        answer("error unknown command");
      }
    }
  }
  return 0;
}
