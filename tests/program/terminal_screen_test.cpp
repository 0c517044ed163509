// The screen in real terminals, on the real clock: a scene that stands still
// (a song whose tempo falls to 3 BPM, so no decay pass comes for 20 s)
// shown by the window and by the terminal display. xterm as a VT340 (sixel)
// must show the window's F12 screenshot pixel for pixel; tmux (cells) must
// show every lit point's palette colour at full strength.
#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"
#include "support/wait.h"
#include "support/xvfb.h"
// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

bool toolThere(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Guns that sixel's percentages carry exactly (multiples of 20 %).
constexpr const char* kSettings =
    "p 0 000\np 1 00f\np 2 f00\np 3 f0f\np 4 0f0\np 5 0ff\np 6 ff0\np 7 fff\n"
    "p 8 999\np 9 009\np 10 900\np 11 909\np 12 090\np 13 099\np 14 990\np 15 ccc\n";

// Division 1 at 120 BPM: a decay pass every half second draws the notes;
// at tick `freezeTick` the tempo falls to 3 BPM and channel 16's controller
// 16 marks the moment: the next tick is 20 s away. Until then the scene
// moves (a pass every `beat` microseconds), afterwards it stands.
// The scene then stands for `restTicks` ticks of 20 s.
std::vector<uint8_t> standingSong(uint32_t freezeTick = 4, uint32_t beat = 500000,
                                  uint32_t restTicks = 10) {
  testsupport::TrackBuilder track;
  track.tempo(0, beat);
  track.event(0, {0xC0, 56}).event(0, {0xC1, 0}).event(0, {0xC2, 73});
  track.event(0, {0x90, 60, 110}).event(0, {0x91, 67, 90}).event(0, {0x92, 76, 120});
  track.event(0, {0x99, 38, 100});
  // New notes while it moves, so that points are drawn and erased all over.
  uint32_t last = 0;
  for (uint32_t tick = 4; tick < freezeTick; tick += 4) {
    const auto key = static_cast<uint8_t>(48 + tick * 5 % 36);
    track.event(tick - last, {0x90, key, static_cast<uint8_t>(70 + tick % 50)});
    last = tick;
  }
  track.tempo(freezeTick - last, 0xFFFFFF).event(0, {0xBF, 16, 0});
  track.event(restTicks, {0x80, 60, 0});  // the song goes on, silent, for minutes
  return testsupport::song(0, 1, {track.end()});
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The MIDI bytes (a raw output into a file, written as they are sent) have
// the marker: the scene stands.
bool standing(const std::string& bytes) {
  return testsupport::readFile(bytes).find("\xbf\x10\x00") != std::string::npos;
}

// The player's MIDI output into the file `path`, made first.
std::string rawInto(const std::string& path) {
  writeText(path, "");
  return "PC98PLAY_MIDI=rawmidi:" + path;
}

using testsupport::waitUntil;

struct Spawned {
  pid_t pid = -1;
  bool start(std::vector<std::string> args, const std::vector<std::string>& env,
             const std::string& cwd) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "PC98PLAY_", 9) != 0 && std::strncmp(*e, "DISPLAY=", 8) != 0 &&
          std::strncmp(*e, "TMUX", 4) != 0 && std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0) {
        environment.emplace_back(*e);
      }
    }
    environment.insert(environment.end(), env.begin(), env.end());
    environment.emplace_back("LSAN_OPTIONS=suppressions=" PC98_SOURCE_DIR
                             "/tests/support/lsan_suppressions.txt:print_suppressions=0");
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (cwd + "/out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (cwd + "/err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid = -1;
    return spawned == 0;
  }
  ~Spawned() { testsupport::endChild(pid, SIGTERM); }
};

bool xdotool(const std::string& display, const std::string& arguments) {
  const std::string command =
      "DISPLAY=" + display + " timeout 10 xdotool " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

bool loadPng(const std::string& path, Image& image) {
  SDL_Surface* loaded = IMG_Load(path.c_str());
  if (loaded == nullptr) return false;
  SDL_Surface* rgb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB888, 0);
  SDL_FreeSurface(loaded);
  if (rgb == nullptr) return false;
  image.width = rgb->w;
  image.height = rgb->h;
  image.pixels.resize(static_cast<std::size_t>(rgb->w * rgb->h));
  for (int y = 0; y < rgb->h; ++y) {
    const auto* line = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(rgb->pixels) +
                                                         y * rgb->pitch);
    for (int x = 0; x < rgb->w; ++x)
      image.pixels[static_cast<std::size_t>(y * rgb->w + x)] = line[x] & 0xFFFFFF;
  }
  SDL_FreeSurface(rgb);
  return true;
}

// The whole X screen as the server has it.
bool grabScreen(Display* display, Image& image) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, root, &attributes) == 0) return false;
  XImage* grabbed = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (grabbed == nullptr) return false;
  image.width = attributes.width;
  image.height = attributes.height;
  image.pixels.resize(static_cast<std::size_t>(image.width * image.height));
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x)
      image.pixels[static_cast<std::size_t>(y * image.width + x)] =
          static_cast<uint32_t>(XGetPixel(grabbed, x, y)) & 0xFFFFFF;
  }
  XDestroyImage(grabbed);
  return true;
}

// Where `shot` lies in `screen` within the top left 64 x 64 offsets; -1 when
// nowhere. `best` tells how many pixels the nearest place got wrong.
int findShot(const Image& screen, const Image& shot, long& best) {
  best = -1;
  for (int top = 0; top < 64; ++top) {
    for (int left = 0; left < 64; ++left) {
      if (left + shot.width > screen.width || top + shot.height > screen.height) continue;
      long wrong = 0;
      for (int y = 0; y < shot.height && (best < 0 || wrong < best); ++y) {
        for (int x = 0; x < shot.width; ++x) wrong += screen.at(left + x, top + y) != shot.at(x, y);
      }
      if (best < 0 || wrong < best) best = wrong;
      if (wrong == 0) return top * 64 + left;
    }
  }
  return -1;
}

// `shot` as the terminal shows it at `width` x `height`: each pixel the
// source pixel its place falls on.
Image scaled(const Image& shot, int width, int height) {
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width * height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      out.pixels[static_cast<std::size_t>(y * width + x)] =
          shot.at(x * shot.width / width, y * shot.height / height);
  }
  return out;
}

// The window's F12 screenshot of the song's standing scene, after `keys`
// (the text layer shown unless told otherwise).
void windowScreenshot(const testsupport::Xvfb& server, const std::vector<uint8_t>& song,
                      Image& shot, const std::string& keys = "Tab") {
  testsupport::TempDir dir;
  dir.write("song.mid", song);
  writeText(dir.file("pc98play.cfg"), kSettings);
  Spawned window;
  ASSERT_TRUE(window.start(
      {PC98_BINARY, "song.mid"},
      {"DISPLAY=" + server.display, "PC98PLAY_DISPLAY=window", rawInto(dir.file("c.txt"))},
      dir.path));
  const std::string find = "search --sync --onlyvisible --name '^pc98play' windowfocus --sync ";
  // A window that is still being mapped can fail the focus: look again.
  if (!keys.empty()) {
    ASSERT_TRUE(waitUntil([&] { return xdotool(server.display, find + "key " + keys); }, 60));
  } else {
    ASSERT_TRUE(waitUntil([&] { return xdotool(server.display, find); }, 60));
  }
  ASSERT_TRUE(waitUntil([&] { return standing(dir.file("c.txt")); }, 60));
  // Screenshots until two in a row are the same: the scene has settled after
  // the last decay pass (a busy machine draws it a while after the marker).
  Image last;
  for (int n = 1; n <= 30; ++n) {
    ASSERT_TRUE(xdotool(server.display, find + "key F12"));
    char name[32];
    std::snprintf(name, sizeof name, "pc98play-%03d.png", n);
    ASSERT_TRUE(waitUntil([&] { return loadPng(dir.file(name), shot); }, 10));
    if (n > 1 && shot.pixels == last.pixels) break;
    last = shot;
  }
  xdotool(server.display, find + "key q");
  ASSERT_EQ(shot.width, 640);
}

// The same scene in a terminal (`terminal`, then the player's command line
// for sh -c; its window found by `windowClass`): the pixels the nearest
// place of the screen differs from `shot` in, 0 once it shows exactly.
void shownInTerminal(const testsupport::Xvfb& server, const std::vector<uint8_t>& song,
                     std::vector<std::string> terminal, const char* windowClass,
                     const std::vector<std::string>& env, const Image& shot, long& best,
                     long& redrawn) {
  testsupport::TempDir dir;
  dir.write("song.mid", song);
  writeText(dir.file("pc98play.cfg"), kSettings);
  const std::string command = "exec env PC98PLAY_DISPLAY=terminal " + rawInto(dir.file("c.txt")) +
                              " " + PC98_BINARY + " song.mid";
  terminal.insert(terminal.end(), {"sh", "-c", command});
  std::vector<std::string> environment = {"DISPLAY=" + server.display};
  environment.insert(environment.end(), env.begin(), env.end());
  Spawned shown;
  ASSERT_TRUE(shown.start(terminal, environment, dir.path));
  ASSERT_TRUE(waitUntil(
      [&] {
        return xdotool(server.display, std::string("search --sync --onlyvisible --class ") +
                                           windowClass + " windowfocus --sync key Tab");
      },
      60));
  ASSERT_TRUE(waitUntil([&] { return standing(dir.file("c.txt")); }, 60));
  Display* display = XOpenDisplay(server.display.c_str());
  ASSERT_NE(display, nullptr);
  Image screen;
  waitUntil([&] { return grabScreen(display, screen) && findShot(screen, shot, best) >= 0; }, 60);
  // Where it differs: Tab twice has the whole picture sent again, which
  // tells stale pixels of the changed parts from a scene that differs.
  redrawn = best;
  if (best != 0 && xdotool(server.display, std::string("search --sync --onlyvisible --class ") +
                                               windowClass + " windowfocus --sync key Tab Tab")) {
    waitUntil([&] { return grabScreen(display, screen) && findShot(screen, shot, redrawn) >= 0; },
              30);
  }
  XCloseDisplay(display);
}

// Scenes that stand after a moment of motion, and after long motion (points
// drawn and erased all over, the picture sent in changed parts many times).
struct SceneCase {
  const char* name;
  uint32_t freezeTick, beat;
};
constexpr SceneCase kScenes[] = {{"after 2 s", 4, 500000}, {"after 8 s of motion", 16, 500000}};

// Each scene, shown by the terminal, against the window's screenshot of it
// (scaled to the `picture` the terminal shows, on an X screen of `screen`).
struct Shown {
  std::string screen = "800x600x24";
  int width = 640, height = 400;  // the picture in the terminal
  int scene = -1;                 // the index of the only scene to show, -1: all
};
void compareScenes(const char* terminalName, const std::vector<std::string>& terminal,
                   const char* windowClass, const std::vector<std::string>& env,
                   const Shown& picture = {}) {
  testsupport::Xvfb server;
  ASSERT_TRUE(server.start(picture.screen)) << "Xvfb did not start on a free display";
  for (const SceneCase& scene : kScenes) {
    if (picture.scene >= 0 && &scene != &kScenes[picture.scene]) continue;
    const std::vector<uint8_t> song = standingSong(scene.freezeTick, scene.beat);
    Image shot;
    windowScreenshot(server, song, shot);
    if (testing::Test::HasFatalFailure()) return;
    if (picture.width != shot.width) shot = scaled(shot, picture.width, picture.height);
    long best = -1, redrawn = -1;
    shownInTerminal(server, song, terminal, windowClass, env, shot, best, redrawn);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(best, 0) << terminalName << ", standing " << scene.name
                       << ": pixels that differ from the window's screenshot (" << redrawn
                       << " once the whole picture was sent again)";
  }
}

TEST(LiveTerminalScreen, SixelInXtermShowsTheWindowsScreenshotPixelForPixel) {
  for (const char* tool : {"Xvfb", "xdotool", "xterm", "timeout"}) {
    if (!toolThere(tool)) GTEST_SKIP() << tool << " is missing";
  }
  compareScenes("xterm", {"xterm", "-ti", "vt340", "-fn", "fixed", "-geometry", "110x34+0+0", "-e"},
                "xterm", {});
}

// At twice the size, xterm's limit raised (the scene of a moment's motion: a
// busy machine's slow frames at 2x would move the long one differently), and
// scaled down in xterm's default 80 x 24 after long motion.
TEST(LiveTerminalScreen, SixelInXtermAtOtherScalesShowsTheWindowsScreenshot) {
  for (const char* tool : {"Xvfb", "xdotool", "xterm", "timeout"}) {
    if (!toolThere(tool)) GTEST_SKIP() << tool << " is missing";
  }
  compareScenes("xterm at 2x",
                {"xterm", "-ti", "vt340", "-xrm", "XTerm*maxGraphicSize: 2000x2000", "-fn", "fixed",
                 "-geometry", "216x64+0+0", "-e"},
                "xterm", {}, Shown{"1400x900x24", 1280, 800, 0});
  compareScenes("xterm at 80 x 24",
                {"xterm", "-ti", "vt340", "-fn", "fixed", "-geometry", "80x24+0+0", "-e"}, "xterm",
                {}, Shown{"800x600x24", 478, 299, 1});
}

// Debian's kitty (0.26) with software OpenGL: kitty graphics found by asking it.
TEST(LiveTerminalScreen, KittyShowsTheWindowsScreenshotPixelForPixel) {
  for (const char* tool : {"Xvfb", "xdotool", "kitty", "timeout"}) {
    if (!toolThere(tool)) GTEST_SKIP() << tool << " is missing";
  }
  compareScenes(
      "kitty",
      {"kitty", "--config", "NONE", "-o", "font_size=10", "-o", "initial_window_width=720", "-o",
       "initial_window_height=520", "-o", "remember_window_size=no", "-o", "enable_audio_bell=no"},
      "kitty", {"LIBGL_ALWAYS_SOFTWARE=1"});
}

// The colours of the mosaic cells tmux holds: each cell's foreground and
// background, from the SGR sequences of capture-pane -e.
std::set<uint32_t> mosaicColours(const std::string& pane, int& cells) {
  std::set<uint32_t> colours;
  uint32_t fg = 0, bg = 0;
  cells = 0;
  for (std::size_t i = 0; i < pane.size();) {
    if (pane.compare(i, 2, "\x1b[") == 0) {
      const std::size_t end = pane.find('m', i);
      std::vector<int> values;
      std::stringstream list(pane.substr(i + 2, end - i - 2));
      std::string item;
      while (std::getline(list, item, ';')) values.push_back(item.empty() ? 0 : std::stoi(item));
      for (std::size_t k = 0; k < values.size(); ++k) {
        if ((values[k] == 38 || values[k] == 48) && k + 4 < values.size() + 0 &&
            values[k + 1] == 2) {
          const uint32_t rgb =
              static_cast<uint32_t>(values[k + 2] << 16 | values[k + 3] << 8 | values[k + 4]);
          (values[k] == 38 ? fg : bg) = rgb;
          k += 4;
        } else if (values[k] == 0) {
          fg = bg = 0;
        }
      }
      i = end + 1;
      continue;
    }
    const auto byte = static_cast<unsigned char>(pane[i]);
    // Block elements (E2 96 80..9F) and the sextants (F0 9F AC 80..).
    const bool block = pane.compare(i, 2, "\xe2\x96") == 0 &&
                       static_cast<unsigned char>(pane[i + 2]) >= 0x80 &&
                       static_cast<unsigned char>(pane[i + 2]) <= 0x9F;
    const bool sextant = pane.compare(i, 3, "\xf0\x9f\xac") == 0;
    if (block || sextant) {
      ++cells;
      colours.insert(fg);
      colours.insert(bg);
    }
    i += byte < 0x80 ? 1 : (byte >= 0xF0 ? 4 : (byte >= 0xE0 ? 3 : 2));
  }
  return colours;
}

TEST(LiveTerminalScreen, CellsInTmuxShowEveryLitPointInItsFullColour) {
  if (!toolThere("tmux")) GTEST_SKIP() << "tmux is missing";
  testsupport::TempDir dir;
  dir.write("song.mid", standingSong());
  writeText(dir.file("pc98play.cfg"), kSettings);
  testsupport::Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  tmux.run("send-keys -t t 'cd " + dir.path + " && COLORTERM=truecolor PC98PLAY_DISPLAY=terminal " +
           rawInto(dir.file("c.txt")) + " " + PC98_BINARY + " song.mid' Enter");
  ASSERT_TRUE(waitUntil([&] { return standing(dir.file("c.txt")); }, 20)) << tmux.screen();
  // Every colour of the palette (the settings' guns), and nothing between.
  const std::set<uint32_t> palette = {0x000000, 0x0000FF, 0xFF0000, 0xFF00FF, 0x00FF00, 0x00FFFF,
                                      0xFFFF00, 0xFFFFFF, 0x999999, 0x000099, 0x990000, 0x990099,
                                      0x009900, 0x009999, 0x999900, 0xCCCCCC};
  int cells = 0;
  std::set<uint32_t> colours;
  waitUntil(
      [&] {
        colours = mosaicColours(tmux.run("capture-pane -e -p -t t"), cells);
        return cells >= 40;
      },
      10);
  EXPECT_GE(cells, 40) << tmux.screen();
  std::string foreign;
  for (uint32_t colour : colours) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%06x ", colour);
    if (palette.count(colour) == 0) foreign += hex;
  }
  EXPECT_EQ(foreign, "") << "colours that are no palette colour (a mean of a point and black)";
  EXPECT_GE(colours.size(), 3u);
  // The title reached the terminal, and the status line below the screen shows it.
  const std::string title = tmux.run("display -p -t t '#{pane_title}'");
  EXPECT_EQ(title.rfind("pc98play - SONG.MID (1/1) ", 0), 0u) << title;
  EXPECT_NE(tmux.screen().find("\npc98play - SONG.MID (1/1)"), std::string::npos) << tmux.screen();
  tmux.run("send-keys -t t q");
  EXPECT_TRUE(waitUntil([&] { return !tmux.alternateScreen(); }, 10));
}

// A notice that standard error alone would hide under the screen (here it
// goes nowhere) shows in the title and the status line, then gives way.
TEST(LiveTerminalScreen, ANoticeShowsInTheTitleAndTheStatusLineForAFewSeconds) {
  if (!toolThere("tmux")) GTEST_SKIP() << "tmux is missing";
  testsupport::TempDir dir;
  dir.write("song.mid", standingSong());
  testsupport::Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  // No sequencer and no SoundFont: `auto` plays silently and says so.
  tmux.run("send-keys -t t 'cd " + dir.path +
           " && ALSA_CONFIG_PATH=/dev/null PC98PLAY_SOUNDFONT=none.sf2 PC98PLAY_DISPLAY=terminal "
           "PC98PLAY_TERMINAL=cells " +
           PC98_BINARY + " song.mid 2>/dev/null' Enter");
  const std::string notice = "pc98play: no MIDI output found, playing silently";
  const auto title = [&] { return tmux.run("display -p -t t '#{pane_title}'"); };
  ASSERT_TRUE(waitUntil([&] { return title().rfind(notice, 0) == 0; }, 20)) << title();
  EXPECT_TRUE(waitUntil([&] { return tmux.screen().find("\n" + notice) != std::string::npos; }, 10))
      << tmux.screen();
  EXPECT_TRUE(waitUntil([&] { return title().rfind("pc98play - SONG.MID (1/1) ", 0) == 0; }, 20))
      << title();
  EXPECT_EQ(tmux.screen().find(notice), std::string::npos) << tmux.screen();
  tmux.run("send-keys -t t q");
  EXPECT_TRUE(waitUntil([&] { return !tmux.alternateScreen(); }, 10));
}

// The song's time in a real terminal's title and status line: its seconds go
// by at 3 BPM with a tick of 20 s, a pause says so, a seek while paused
// shows at once.
TEST(LiveTerminalScreen, TheTitleShowsEachSecondAPauseAndASeekAtOnce) {
  if (!toolThere("tmux")) GTEST_SKIP() << "tmux is missing";
  testsupport::TempDir dir;
  dir.write("song.mid", standingSong());
  testsupport::Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  tmux.run("send-keys -t t 'cd " + dir.path + " && PC98PLAY_DISPLAY=terminal " +
           rawInto(dir.file("c.txt")) + " " + PC98_BINARY + " song.mid' Enter");
  ASSERT_TRUE(waitUntil([&] { return standing(dir.file("c.txt")); }, 20)) << tmux.screen();
  const std::regex times(R"(\(1/1\) (\d+):(\d\d) / \d+:\d\d( \[paused\])?\n?$)");
  // The elapsed seconds in the title, -1 when it shows none; `paused` set
  // when it says so.
  const auto elapsed = [&](bool& paused) {
    const std::string title = tmux.run("display -p -t t '#{pane_title}'");
    std::smatch match;
    if (!std::regex_search(title, match, times)) return -1;
    paused = match[3].matched;
    return std::stoi(match[1]) * 60 + std::stoi(match[2]);
  };
  bool paused = false;
  int first = -1;
  ASSERT_TRUE(waitUntil([&] { return (first = elapsed(paused)) >= 0; }, 10));
  // The next second shows, though the next tick is 20 s away.
  ASSERT_TRUE(waitUntil([&] { return elapsed(paused) > first; }, 10));
  tmux.run("send-keys -t t Space");
  int still = -1;
  ASSERT_TRUE(waitUntil([&] { return (still = elapsed(paused)) >= 0 && paused; }, 10));
  EXPECT_TRUE(tmux.waitFor("[paused]", 10)) << tmux.screen();  // the status line
  // Ahead by 5 s at least: to the tick at or after it.
  tmux.run("send-keys -t t Right");
  EXPECT_TRUE(waitUntil([&] { return elapsed(paused) >= still + 5 && paused; }, 10))
      << tmux.run("display -p -t t '#{pane_title}'");
  tmux.run("send-keys -t t q");
  EXPECT_TRUE(waitUntil([&] { return !tmux.alternateScreen(); }, 10));
}

// A terminal made smaller and then larger again shows nothing of what was
// drawn at the other size: at 100x20 the status line has no row of its own,
// and back at 120x40 it is on row 21 only, not also on row 20.
TEST(LiveTerminalScreen, AResizeLeavesNothingOfTheOldSizeBehind) {
  if (!toolThere("tmux")) GTEST_SKIP() << "tmux is missing";
  testsupport::TempDir dir;
  dir.write("song.mid", standingSong());
  testsupport::Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  tmux.run("resize-window -t t -x 120 -y 40");
  tmux.run("send-keys -t t 'cd " + dir.path +
           " && PC98PLAY_DISPLAY=terminal PC98PLAY_TERMINAL=cells " + rawInto(dir.file("c.txt")) +
           " " + PC98_BINARY + " song.mid' Enter");
  // Row `row` (from 0) of the pane.
  const auto row = [&](int wanted) {
    const std::string text = tmux.screen();
    std::size_t at = 0;
    for (int r = 0; r < wanted && at != std::string::npos; ++r) {
      at = text.find('\n', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return std::string();
    return text.substr(at, text.find('\n', at) - at);
  };
  const std::string status = "pc98play - SONG.MID (1/1)";
  ASSERT_TRUE(waitUntil([&] { return row(20).find(status) != std::string::npos; }, 20))
      << tmux.screen();
  // tmux keeps what was drawn as it shrinks the pane: the status line
  // lands on the last row; the player's next frames (each second's title)
  // must take it away. Its absence is waited for; the deadline decides.
  const auto onLastScreenRow = [&] { return row(19).find(status) != std::string::npos; };
  tmux.run("resize-window -t t -x 100 -y 20");
  EXPECT_TRUE(waitUntil([&] { return !onLastScreenRow(); }, 5))
      << "a status line over the screen at 100x20:\n"
      << tmux.screen();
  tmux.run("resize-window -t t -x 120 -y 40");
  EXPECT_TRUE(
      waitUntil([&] { return row(20).find(status) != std::string::npos && !onLastScreenRow(); }, 5))
      << "the status line is not on row 21 alone at 120x40:\n"
      << tmux.screen();
  tmux.run("send-keys -t t q");
  EXPECT_TRUE(waitUntil([&] { return !tmux.alternateScreen(); }, 10));
}

// A video of the same standing scene, rendered on the virtual clock: its
// frame after the freeze, decoded by ffmpeg, is the window's F12 screenshot
// pixel for pixel, with the screen's planes alone and with the text layer
// and the channel panel.
TEST(LiveTerminalScreen, AVideoFrameOfTheStandingSceneIsTheWindowsScreenshot) {
  for (const char* tool : {"Xvfb", "xdotool", "ffmpeg", "timeout"}) {
    if (!toolThere(tool)) GTEST_SKIP() << tool << " is missing";
  }
  struct Case {
    const char* keys;       // pressed in the window
    const char* videoText;  // PC98PLAY_VIDEO_TEXT
  };
  const Case cases[] = {{"", "0"}, {"Tab i", "1"}};
  testsupport::Xvfb server;
  ASSERT_TRUE(server.start("800x600x24")) << "Xvfb did not start on a free display";
  // The scene moves for 2 s, then stands for 20 s, and the song ends.
  const std::vector<uint8_t> song = standingSong(4, 500000, 1);
  for (const Case& c : cases) {
    Image shot;
    windowScreenshot(server, song, shot, c.keys);
    if (testing::Test::HasFatalFailure()) return;
    testsupport::TempDir dir;
    dir.write("song.mid", song);
    writeText(dir.file("pc98play.cfg"), kSettings);
    const std::string command = "cd '" + dir.path +
                                "' && PC98PLAY_MIDI=video:song.mkv PC98PLAY_DISPLAY=none " +
                                "PC98PLAY_VIDEO_SCALE=1 PC98PLAY_VIDEO_TEXT=" + c.videoText + " " +
                                PC98_BINARY + " song.mid </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << c.keys;
    // Frame 300 is the screen at 5 s, three seconds after the freeze.
    const std::string rgb = testsupport::commandOutput(
        "ffmpeg -v error -i '" + dir.file("song.mkv") +
        "' -vf 'select=eq(n\\,300)' -fps_mode passthrough -frames:v 1 -f rawvideo -pix_fmt "
        "rgb24 - 2>/dev/null");
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(640 * 400 * 3)) << c.keys;
    long wrong = 0;
    for (int y = 0; y < 400; ++y) {
      for (int x = 0; x < 640; ++x) {
        const auto* p = reinterpret_cast<const uint8_t*>(rgb.data()) + 3 * (y * 640 + x);
        const uint32_t got = static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
        wrong += got != shot.at(x, y);
      }
    }
    EXPECT_EQ(wrong, 0) << "keys \"" << c.keys << "\": pixels of the video's frame that differ";
  }
}

}  // namespace
