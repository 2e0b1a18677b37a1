// qb-x-first-frame NAME [PPM]: watches the X display for the first top-level window whose WM_CLASS instance
// is NAME to be mapped and samples the colour at its centre from that moment on: one line "sample R G B" per sample, the
// first taken right after the map, until a line (or the end) arrives on standard input. With PPM, the whole
// window as it was at the first sample is written there (binary PPM). Prints "ready" once it is watching, and
// "window 0x…" when the window is mapped.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool has_instance_name(Display* display, Window window, const char* name) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  bool same = hint.res_name && std::strcmp(hint.res_name, name) == 0;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return same;
}

void write_ppm(XImage* image, const char* path) {
  FILE* out = std::fopen(path, "wb");
  if (!out) return;
  std::fprintf(out, "P6\n%d %d\n255\n", image->width, image->height);
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      unsigned char rgb[3] = {static_cast<unsigned char>((p & image->red_mask) >> 16),
                              static_cast<unsigned char>((p & image->green_mask) >> 8),
                              static_cast<unsigned char>(p & image->blue_mask)};
      std::fwrite(rgb, 1, 3, out);
    }
  std::fclose(out);
}

bool stop_requested() {
  pollfd fd{0, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qb-x-first-frame NAME [PPM]\n");
    return 2;
  }
  const char* name = argv[1];
  const char* ppm = argc > 2 ? argv[2] : nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "qb-x-first-frame: cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);

  Window window = 0;
  while (!window) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify || event.xmap.override_redirect) continue;
    if (has_instance_name(display, event.xmap.window, name)) window = event.xmap.window;
  }
  XWindowAttributes attributes;
  XGetWindowAttributes(display, window, &attributes);
  std::printf("window 0x%lx\n", window);
  std::fflush(stdout);

  bool first = true;
  do {
    XImage* image = first && ppm ? XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)
                                 : XGetImage(display, window, attributes.width / 2, attributes.height / 2, 1, 1, AllPlanes, ZPixmap);
    if (image) {
      int x = image->width > 1 ? attributes.width / 2 : 0, y = image->height > 1 ? attributes.height / 2 : 0;
      unsigned long p = XGetPixel(image, x, y);
      std::printf("sample %lu %lu %lu\n", (p & image->red_mask) >> 16, (p & image->green_mask) >> 8, p & image->blue_mask);
      std::fflush(stdout);
      if (first && ppm) write_ppm(image, ppm);
      XDestroyImage(image);
    }
    first = false;
    ::usleep(20000);
  } while (!stop_requested());
  XCloseDisplay(display);
  return 0;
}
