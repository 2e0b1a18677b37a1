// qb-x-iconify-watch: reports the requests to minimise a window that clients send to the window manager (an
// ICCCM WM_CHANGE_STATE client message to the root window asking for IconicState), so tests can see a
// minimise without a window manager. Prints "ready" once it listens, then "iconify 0x<window>" per request,
// until its standard input ends.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "qb-x-iconify-watch: cannot open the display\n");
    return 1;
  }
  Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);
  // The requests go to the root window with the substructure masks; a client that selects
  // SubstructureNotifyMask there receives them (only a window manager may select the redirect mask).
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == change_state &&
          event.xclient.data.l[0] == IconicState) {
        std::printf("iconify 0x%lx\n", event.xclient.window);
        std::fflush(stdout);
      }
    }
    if (::poll(fds, 2, -1) < 0) break;
    if (fds[1].revents) break;  // input ended (or a line arrived): stop
  }
  XCloseDisplay(display);
  return 0;
}
