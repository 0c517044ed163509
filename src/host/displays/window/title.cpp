// The window's title: the player's title, or for a few seconds a notice.
#include <cstdio>

#include "host/displays/window/window.h"

namespace machine::display::windowing {

char title[256] = "pc98play";

namespace {
constexpr uint64_t kNoticeNs = 3'000'000'000;  // how long a notice holds the title
}  // namespace

void showNotice(const char* notice) {
  windowState.noticeEndsNs = nowNs() + kNoticeNs;
  SDL_SetWindowTitle(windowState.window, notice);
}

void endNoticeIfDue() {
  if (windowState.noticeEndsNs == detail::kNoDeadline || nowNs() < windowState.noticeEndsNs) return;
  windowState.noticeEndsNs = detail::kNoDeadline;
  SDL_SetWindowTitle(windowState.window, title);
}

void setTitle(const char* text) {
  if (text != title) std::snprintf(title, sizeof title, "%s", text);
  // A notice keeps the title until it ends; the new title follows it then.
  if (windowState.window != nullptr && !windowState.lost &&
      windowState.noticeEndsNs == detail::kNoDeadline) {
    SDL_SetWindowTitle(windowState.window, title);
  }
}

}  // namespace machine::display::windowing
