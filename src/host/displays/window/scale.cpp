// Scaling the emulated screen into SDL's window surface (where the X11 path
// is not there): letterboxed, aspect kept, changed lines only.
#include "host/displays/window/window.h"

namespace machine::display::windowing {

bool fitSize(int width, int height) {
  WindowState& w = windowState;
  if (width == w.surfaceWidth && height == w.surfaceHeight) return false;
  w.surfaceWidth = width;
  w.surfaceHeight = height;
  const int maxWidth = width < 8192 ? width : 8192;
  if (maxWidth * kHeight <= height * kWidth) {
    w.width = maxWidth;
    w.height = maxWidth * kHeight / kWidth;
  } else {
    w.height = height;
    w.width = height * kWidth / kHeight;
  }
  if (w.width < 1) w.width = 1;
  if (w.height < 1) w.height = 1;
  w.left = (width - w.width) / 2;
  w.top = (height - w.height) / 2;
  for (int x = 0; x < w.width; ++x) w.sourceColumn[x] = static_cast<uint16_t>(x * kWidth / w.width);
  return true;
}

int scaledStart(int source, int from, int to) {
  return (source * to + from - 1) / from;
}

uint32_t markedLines(const uint32_t marks[kTextColumns]) {
  uint32_t lines = 0;
  for (int column = 0; column < kTextColumns; ++column) lines |= marks[column];
  return lines;
}

Rect markedRect(const uint32_t marks[kTextColumns], uint32_t lines, int row, int rowHeight) {
  int first = 0;
  while (marks[first] == 0) ++first;
  int last = kTextColumns - 1;
  while (marks[last] == 0) --last;
  return {first * 8, row * rowHeight + __builtin_ctz(lines), (last + 1) * 8,
          row * rowHeight + 32 - __builtin_clz(lines)};
}

Rect scaledRect(const Rect& image) {
  const WindowState& w = windowState;
  return {scaledStart(image.left, kWidth, w.width), scaledStart(image.top, kHeight, w.height),
          scaledStart(image.right, kWidth, w.width), scaledStart(image.bottom, kHeight, w.height)};
}

namespace {

// Scales 8 pixels of image line `source` at cell column `column` into the
// surface.
void scaleSegment(SDL_Surface* surface, const uint32_t pixels[8], int source, int column) {
  WindowState& w = windowState;
  const int endRow = scaledStart(source + 1, kHeight, w.height);
  const int left = scaledStart(column * 8, kWidth, w.width);
  const int right = scaledStart(column * 8 + 8, kWidth, w.width);
  for (int row = scaledStart(source, kHeight, w.height); row < endRow; ++row) {
    auto* out = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                            (w.top + row) * surface->pitch) +
                w.left;
    if (w.width == 2 * kWidth) {  // the usual size: each pixel twice
      for (int x = 0; x < 8; ++x) out[left + 2 * x] = out[left + 2 * x + 1] = pixels[x];
    } else {
      for (int x = left; x < right; ++x) out[x] = pixels[w.sourceColumn[x] - column * 8];
    }
  }
}

// The usual size, each pixel shown as 2x2: the runs of marked cells of
// line `y` of text row `row` are drawn and written as two whole surface rows.
void scaleDoubledRuns(SDL_Surface* surface, const ScreenView& view, const uint32_t colours[16],
                      const uint32_t marks[kTextColumns], int row, int y) {
  WindowState& w = windowState;
  const int line = row * (view.twentyLines ? 20 : 16) + y;
  auto* upper = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                            (w.top + 2 * line) * surface->pitch) +
                w.left;
  auto* lower = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(upper) + surface->pitch);
  int column = 0;
  while (column < kTextColumns) {
    if ((marks[column] >> y & 1) == 0) {
      ++column;
      continue;
    }
    int end = column;
    uint32_t run[kWidth];
    for (; end < kTextColumns && (marks[end] >> y & 1) != 0; ++end) {
      renderSegment(view, colours, row, end, y, run + (end - column) * 8);
    }
    const int pixels = (end - column) * 8;
    uint32_t* top = upper + column * 16;
    uint32_t* bottom = lower + column * 16;
    for (int x = 0; x < pixels; ++x) {
      top[2 * x] = top[2 * x + 1] = run[x];
      bottom[2 * x] = bottom[2 * x + 1] = run[x];
    }
    column = end;
  }
}

// Scales image lines [top, bottom) into the surface.
void scaleLines(SDL_Surface* surface, int top, int bottom) {
  WindowState& w = windowState;
  const int endRow = scaledStart(bottom, kHeight, w.height);
  for (int row = scaledStart(top, kHeight, w.height); row < endRow; ++row) {
    const uint32_t* in = w.pixels + row * kHeight / w.height * kWidth;
    auto* out = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                            (w.top + row) * surface->pitch) +
                w.left;
    if (w.width == 2 * kWidth) {
      for (int x = 0; x < kWidth; ++x) out[2 * x] = out[2 * x + 1] = in[x];
    } else {
      for (int x = 0; x < w.width; ++x) out[x] = in[w.sourceColumn[x]];
    }
  }
}

}  // namespace

}  // namespace machine::display::windowing

namespace machine::display {

using namespace windowing;

void windowPresent(const ScreenView& view, const DirtyCells& dirty) {
  WindowState& w = windowState;
  if (w.window == nullptr || w.lost) return;
  if (xpath.active) {
    xPresent(view, dirty);
    return;
  }
  SDL_Surface* surface = SDL_GetWindowSurface(w.window);
  if (surface == nullptr) return;
  const bool direct = surface->format->BytesPerPixel == 4 && surface->format->Rmask == 0xFF0000 &&
                      surface->format->Gmask == 0x00FF00 && surface->format->Bmask == 0x0000FF;
  const bool whole = fitSize(surface->w, surface->h) || w.needsFrame || !direct || dirty.all;
  w.needsFrame = false;
  w.pumpAfterPresent = true;
  if (!direct) {  // another pixel format: SDL converts the whole image
    render(view, w.pixels);
    SDL_Surface* image = SDL_CreateRGBSurfaceWithFormatFrom(w.pixels, kWidth, kHeight, 32,
                                                            kWidth * 4, SDL_PIXELFORMAT_RGB888);
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));  // letterbox
    SDL_Rect target{w.left, w.top, w.width, w.height};
    if (image != nullptr) SDL_BlitScaled(image, nullptr, surface, &target);
    if (image != nullptr) SDL_FreeSurface(image);
    SDL_UpdateWindowSurface(w.window);
    return;
  }
  if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
  if (whole) {
    render(view, w.pixels);
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));  // letterbox
    scaleLines(surface, 0, kHeight);
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(w.window);
    return;
  }
  // The marked lines of the marked cells go straight into the surface, a
  // line at a time (surface rows lie a page or more apart: each is touched
  // once); each run of marked cells in a text row is sent as one rectangle.
  // The image in `pixels` is left behind; whole frames draw it afresh.
  uint32_t colours[16];
  paletteColours(view, colours);
  const int rowHeight = view.twentyLines ? 20 : 16;
  const bool doubled = w.width == 2 * kWidth && w.height == 2 * kHeight;
  int rectCount = 0;
  for (int row = 0; row < kHeight / rowHeight; ++row) {
    const uint32_t* marks = dirty.cell[row];
    const uint32_t rowLines = markedLines(marks);
    if (rowLines == 0) continue;
    for (int y = 0; rowLines >> y != 0; ++y) {
      if ((rowLines >> y & 1) == 0) continue;
      if (doubled) {
        scaleDoubledRuns(surface, view, colours, marks, row, y);
        continue;
      }
      for (int column = 0; column < kTextColumns; ++column) {
        if ((marks[column] >> y & 1) == 0) continue;
        uint32_t segment[8];
        renderSegment(view, colours, row, column, y, segment);
        scaleSegment(surface, segment, row * rowHeight + y, column);
      }
    }
    const Rect shown = scaledRect(markedRect(marks, rowLines, row, rowHeight));
    if (shown.right > shown.left && shown.bottom > shown.top) {
      w.rects[rectCount++] = SDL_Rect{w.left + shown.left, w.top + shown.top,
                                      shown.right - shown.left, shown.bottom - shown.top};
    }
  }
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  if (rectCount > 0) SDL_UpdateWindowSurfaceRects(w.window, w.rects, rectCount);
}
}  // namespace machine::display
