// The window on X11 with shared memory and RENDER: the 640x400 image lives
// in a shared segment, changed rectangles go to a server pixmap, and the
// server scales them into the window; nothing waits for the server's reply.
#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "host/displays/window/window.h"

namespace machine::display::windowing {

XPath xpath;

namespace {

bool attachFailed = false;
int noteAttachError(Display*, XErrorEvent*) {
  attachFailed = true;
  return 0;
}

}  // namespace

void xFinish() {
  XPath& x = xpath;
  if (x.display != nullptr) {
    if (x.target != 0) XRenderFreePicture(x.display, x.target);
    if (x.source != 0) XRenderFreePicture(x.display, x.source);
    if (x.gc != nullptr) XFreeGC(x.display, x.gc);
    if (x.pixmap != 0) XFreePixmap(x.display, x.pixmap);
    if (x.segment.shmaddr != nullptr && x.active) XShmDetach(x.display, &x.segment);
    XSync(x.display, False);
  }
  if (x.image != nullptr) {
    x.image->data = nullptr;
    XDestroyImage(x.image);
  }
  if (x.segment.shmaddr != nullptr) shmdt(x.segment.shmaddr);
  x = XPath{};
}

// Sets up the shared image, the pixmap and the two pictures; false (and
// nothing left behind) where the server or the visual does not allow it,

bool xStart(Display* display, ::Window window) {
  XPath& x = xpath;
  x.display = display;
  x.window = window;
  int eventBase = 0, errorBase = 0;
  XWindowAttributes attributes;
  if (XShmQueryExtension(display) == False ||
      XRenderQueryExtension(display, &eventBase, &errorBase) == False ||
      XGetWindowAttributes(display, window, &attributes) == 0) {
    x = XPath{};
    return false;
  }
  Visual* visual = attributes.visual;
  if (attributes.depth < 24 || visual->red_mask != 0xFF0000 || visual->green_mask != 0x00FF00 ||
      visual->blue_mask != 0x0000FF) {
    x = XPath{};
    return false;
  }
  x.image = XShmCreateImage(display, visual, static_cast<unsigned>(attributes.depth), ZPixmap,
                            nullptr, &x.segment, kWidth, kHeight);
  if (x.image == nullptr || x.image->bits_per_pixel != 32 ||
      x.image->bytes_per_line != kWidth * 4 || x.image->byte_order != LSBFirst) {
    xFinish();
    return false;
  }
  x.segment.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(kWidth) * kHeight * 4, IPC_CREAT | 0600);
  if (x.segment.shmid < 0) {
    xFinish();
    return false;
  }
  void* address = shmat(x.segment.shmid, nullptr, 0);
  shmctl(x.segment.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  if (address == reinterpret_cast<void*>(-1)) {
    xFinish();
    return false;
  }
  x.segment.shmaddr = x.image->data = static_cast<char*>(address);
  x.segment.readOnly = False;
  attachFailed = false;
  XSync(display, False);
  int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(noteAttachError);
  const Bool attached = XShmAttach(display, &x.segment);
  XSync(display, False);
  XSetErrorHandler(previous);
  if (attached == False || attachFailed) {
    xFinish();
    return false;
  }
  x.active = true;
  x.pixmap =
      XCreatePixmap(display, window, kWidth, kHeight, static_cast<unsigned>(attributes.depth));
  x.gc = XCreateGC(display, x.pixmap, 0, nullptr);
  XRenderPictFormat* format = XRenderFindVisualFormat(display, visual);
  if (format == nullptr) {
    xFinish();
    return false;
  }
  x.source = XRenderCreatePicture(display, x.pixmap, format, 0, nullptr);
  x.target = XRenderCreatePicture(display, window, format, 0, nullptr);
  XRenderSetPictureFilter(display, x.source, const_cast<char*>(FilterNearest), nullptr, 0);
  XSync(display, False);
  return true;
}

namespace {

// Sends image rectangle [left, right) x [top, bottom) to the pixmap and has
// the server scale it into the window (a pixel wider all round, so that the
// server's rounding never leaves a changed pixel out).
void xSendRect(const Rect& image) {
  const WindowState& w = windowState;
  XPath& x = xpath;
  XShmPutImage(x.display, x.pixmap, x.gc, x.image, image.left, image.top, image.left, image.top,
               static_cast<unsigned>(image.right - image.left),
               static_cast<unsigned>(image.bottom - image.top), False);
  Rect shown = scaledRect(image);
  shown.left = shown.left > 0 ? shown.left - 1 : 0;
  shown.top = shown.top > 0 ? shown.top - 1 : 0;
  shown.right = shown.right < w.width ? shown.right + 1 : w.width;
  shown.bottom = shown.bottom < w.height ? shown.bottom + 1 : w.height;
  XRenderComposite(x.display, PictOpSrc, x.source, None, x.target, shown.left, shown.top, 0, 0,
                   w.left + shown.left, w.top + shown.top,
                   static_cast<unsigned>(shown.right - shown.left),
                   static_cast<unsigned>(shown.bottom - shown.top));
}

}  // namespace

void xPresent(const ScreenView& view, const DirtyCells& dirty) {
  WindowState& w = windowState;
  XPath& x = xpath;
  int width = 0, height = 0;
  SDL_GetWindowSize(w.window, &width, &height);
  const bool whole = fitSize(width, height) || w.needsFrame || dirty.all;
  w.needsFrame = false;
  w.pumpAfterPresent = true;
  if (x.scaledWidth != w.width || x.scaledHeight != w.height) {
    XTransform scale{};
    scale.matrix[0][0] = XDoubleToFixed(static_cast<double>(kWidth) / w.width);
    scale.matrix[1][1] = XDoubleToFixed(static_cast<double>(kHeight) / w.height);
    scale.matrix[2][2] = XDoubleToFixed(1.0);
    XRenderSetPictureTransform(x.display, x.source, &scale);
    x.scaledWidth = w.width;
    x.scaledHeight = w.height;
  }
  auto* pixels = reinterpret_cast<uint32_t*>(x.image->data);
  if (whole) {
    render(view, pixels);
    const XRenderColor black{0, 0, 0, 0xFFFF};
    XRenderFillRectangle(x.display, PictOpSrc, x.target, &black, 0, 0,
                         static_cast<unsigned>(w.surfaceWidth),
                         static_cast<unsigned>(w.surfaceHeight));
    xSendRect({0, 0, kWidth, kHeight});
    XFlush(x.display);
    return;
  }
  renderCells(view, dirty, pixels);
  const int rowHeight = view.twentyLines ? 20 : 16;
  // Neighbouring rows' rectangles are sent as one while that adds little
  // area: each rectangle is two requests, and the image keeps the pixels
  // around the marked cells as they were.
  Rect pending{};
  int pendingArea = 0;  // of the rows' own rectangles; 0: none pending
  for (int row = 0; row < kHeight / rowHeight; ++row) {
    const uint32_t lines = markedLines(dirty.cell[row]);
    if (lines == 0) {
      if (pendingArea > 0) xSendRect(pending);
      pendingArea = 0;
      continue;
    }
    const Rect rect = markedRect(dirty.cell[row], lines, row, rowHeight);
    const int area = (rect.right - rect.left) * (rect.bottom - rect.top);
    if (pendingArea > 0) {
      const Rect joined{pending.left < rect.left ? pending.left : rect.left, pending.top,
                        pending.right > rect.right ? pending.right : rect.right, rect.bottom};
      if ((joined.right - joined.left) * (joined.bottom - joined.top) * 2 <=
          (pendingArea + area) * 3) {
        pending = joined;
        pendingArea += area;
        continue;
      }
      xSendRect(pending);
    }
    pending = rect;
    pendingArea = area;
  }
  if (pendingArea > 0) xSendRect(pending);
  XFlush(x.display);
}

}  // namespace machine::display::windowing
