/* The reference of the window start-up benchmark: the least an X program
 * does for a first frame. It opens the display, maps a 1280x800 window
 * centred on the screen (as the player's window at 2x), waits for its first
 * Expose, fills it once and then waits to be killed. */
#include <X11/Xlib.h>
#include <unistd.h>

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) return 1;
  const int screen = DefaultScreen(display);
  const int width = 1280, height = 800;
  const int x = (DisplayWidth(display, screen) - width) / 2;
  const int y = (DisplayHeight(display, screen) - height) / 2;
  XSetWindowAttributes attributes;
  attributes.background_pixmap = None;
  attributes.event_mask = ExposureMask;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), x, y, width, height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
  XStoreName(display, window, "xlib_window");
  XMapWindow(display, window);
  const GC gc = XCreateGC(display, window, 0, NULL);
  XSetForeground(display, gc, BlackPixel(display, screen));
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == Expose && event.xexpose.count == 0) {
      XFillRectangle(display, window, gc, 0, 0, width, height);
      XFlush(display);
    }
  }
}
