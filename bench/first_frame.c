/* Measures a program's window start-up under an X server: the time from
 * starting it to its window being mapped, and to the first drawing seen on
 * the screen. The screen's centre is read before the start (the root
 * window's background) and then read again and again until it differs:
 * the program drew there. Prints "MAPPED_MS FIRST_FRAME_MS", kills the
 * program and exits 0; 1 when nothing is drawn within 20 s.
 * Usage: first_frame PROGRAM [ARGUMENT...]   (DISPLAY names the server) */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kSide = 64 };

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* The screen's centre square, one word a pixel. */
static int centre(Display* display, unsigned long* pixels) {
  const int screen = DefaultScreen(display);
  const int x = DisplayWidth(display, screen) / 2 - kSide / 2;
  const int y = DisplayHeight(display, screen) / 2 - kSide / 2;
  XImage* image = XGetImage(display, RootWindow(display, screen), x, y, kSide, kSide, AllPlanes,
                            ZPixmap);
  if (image == NULL) return 0;
  for (int row = 0; row < kSide; ++row) {
    for (int column = 0; column < kSide; ++column) {
      pixels[row * kSide + column] = XGetPixel(image, column, row);
    }
  }
  XDestroyImage(image);
  return 1;
}

/* Windows still shown on the root: the last program's window stays until
 * the server has ended its connection. */
static int windows_shown(Display* display, Window root) {
  Window parent, top, *children = NULL;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &top, &parent, &children, &count)) return 0;
  int shown = 0;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      ++shown;
    }
  }
  if (children != NULL) XFree(children);
  return shown;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) return 2;
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  static unsigned long before[kSide * kSide], now[kSide * kSide];
  /* The centre is read once the last run's window has gone. */
  const double cleared = now_ms();
  while (windows_shown(display, root) > 0 && now_ms() - cleared < 5000) usleep(1000);
  if (!centre(display, before)) return 2;
  const double start = now_ms();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  double mapped = -1, drawn = -1;
  while (drawn < 0 && now_ms() - start < 20000) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && mapped < 0) mapped = now_ms() - start;
    }
    if (!centre(display, now)) break;
    if (memcmp(before, now, sizeof now) != 0) drawn = now_ms() - start;
  }
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  if (drawn < 0) return 1;
  printf("%.2f %.2f\n", mapped, drawn);
  return 0;
}
