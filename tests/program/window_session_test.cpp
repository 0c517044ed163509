// A user's session in the window under Xvfb: keys sent with xdotool, F12
// screenshots read back as PNG and checked pixel by pixel.
#include <SDL.h>
#include <SDL_image.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/displays/display.h"
#include "support/player.h"
#include "support/wait.h"
#include "support/xvfb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::endChild;
using testsupport::toolThere;
using testsupport::waitForChild;
using testsupport::Xvfb;

// The player in a window on `display`, in directory `cwd`.
struct WindowPlayer {
  pid_t pid = -1;

  bool start(const std::string& display, const std::string& cwd, const std::string& song) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "PC98PLAY_", 9) != 0 && std::strncmp(*e, "DISPLAY=", 8) != 0 &&
          std::strncmp(*e, "SDL_", 4) != 0 && std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0) {
        environment.emplace_back(*e);
      }
    }
    // Under the leak checker, what SDL's libraries keep to the end is not the player's.
    environment.insert(environment.end(),
                       {"DISPLAY=" + display, "PC98PLAY_DISPLAY=window", "PC98PLAY_MIDI=null",
                        "LSAN_OPTIONS=suppressions=" PC98_SOURCE_DIR
                        "/tests/support/lsan_suppressions.txt:print_suppressions=0"});
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = std::filesystem::absolute(PC98_BINARY).string();
    std::string songArg = song;
    char* argv[] = {program.data(), songArg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (cwd + "/out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (cwd + "/err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid = -1;
    return spawned == 0;
  }

  int waitForExit(double seconds) {
    const int status = waitForChild(pid, seconds);
    if (status >= 0) pid = -1;
    return status;
  }

  ~WindowPlayer() { endChild(pid, SIGKILL); }
};

// xdotool on the test's display, bounded; true when it succeeded.
bool xdotool(const std::string& display, const std::string& arguments) {
  const std::string command =
      "DISPLAY=" + display + " timeout 10 xdotool " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A key pressed in the player's window (found by its process, once it is mapped).
bool pressKey(const std::string& display, pid_t pid, const std::string& key) {
  return xdotool(display, "search --sync --onlyvisible --pid " + std::to_string(pid) +
                              " --classname '^pc98play$' windowfocus --sync key " + key);
}

// The title of the player's window, or "" when it cannot be read.
std::string windowTitle(const std::string& display, pid_t pid) {
  const std::string command =
      "DISPLAY=" + display + " timeout 10 xdotool search --onlyvisible --pid " +
      std::to_string(pid) + " --classname '^pc98play$' getwindowname 2>/dev/null";
  std::FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) return "";
  std::string title;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, output) != nullptr) title += buffer;
  pclose(output);
  while (!title.empty() && title.back() == '\n') title.pop_back();
  return title;
}

// Waits up to `seconds` for the window's title to be `wanted`; the last title seen.
std::string waitForTitle(const std::string& display, pid_t pid, const std::string& wanted,
                         double seconds) {
  std::string title;
  testsupport::waitUntil(
      [&] {
        title = windowTitle(display, pid);
        return title == wanted;
      },
      seconds);
  return title;
}

// A screenshot's pixels, 0x00RRGGBB.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Loads a PNG; false while it cannot be read (not there, or still being written).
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
    for (int x = 0; x < rgb->w; ++x) {
      image.pixels[static_cast<std::size_t>(y * rgb->w + x)] = line[x] & 0xFFFFFF;
    }
  }
  SDL_FreeSurface(rgb);
  return true;
}

bool waitForPng(const std::string& path, Image& image, double seconds) {
  return testsupport::waitUntil([&] { return loadPng(path, image); }, seconds);
}

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr int kRowHeight = 20;  // the player's 20-line mode
constexpr int kGlyphTop = 2;    // glyphs centred in the 20-pixel rows

// The cells of `text` from `column` of `row` whose pixels are not the
// renderer's glyphs in white: a description of each, empty when all match.
// Every other pixel of a cell must not be white.
std::string glyphMismatches(const Image& image, int row, int column, const std::string& text) {
  std::string report;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const uint8_t* bitmap = machine::display::glyph(static_cast<uint8_t>(text[i]));
    const int left = (column + static_cast<int>(i)) * 8;
    int wrong = 0;
    for (int y = 0; y < kRowHeight; ++y) {
      const int glyphRow = y - kGlyphTop;
      const unsigned bits = glyphRow >= 0 && glyphRow < 16 ? bitmap[glyphRow] : 0;
      for (int x = 0; x < 8; ++x) {
        const bool lit = (bits & (0x80u >> x)) != 0;
        wrong += lit != (image.at(left + x, row * kRowHeight + y) == kWhite);
      }
    }
    if (wrong != 0) {
      report += "row " + std::to_string(row) + " column " + std::to_string(column + i) + " '" +
                text[i] + "': " + std::to_string(wrong) + " of 160 pixels differ\n";
    }
  }
  return report;
}

// The kaleidoscope's pixels between the file rows and the numbers column,
// above the message line: their count and colours.
struct Points {
  int count = 0;
  std::set<uint32_t> colours;
};
Points kaleidoscopePoints(const Image& image) {
  Points points;
  for (int y = 0; y < 18 * kRowHeight; ++y) {
    for (int x = 15 * 8; x < 67 * 8; ++x) {
      const uint32_t pixel = image.at(x, y);
      if (pixel == 0) continue;  // palette entry 0, the background
      ++points.count;
      points.colours.insert(pixel);
    }
  }
  return points;
}

TEST(LiveWindowSession, ScreenshotShowsTheKaleidoscopeAndTheFileRowInGlyphs) {
  for (const char* tool : {"Xvfb", "xdotool", "timeout"}) {
    if (!toolThere(tool)) GTEST_SKIP() << tool << " is missing";
  }
  machine::display::loadGlyphs();  // the glyphs the renderer draws with
  testsupport::TempDir dir;
  Xvfb server;
  ASSERT_TRUE(server.start()) << "Xvfb did not start on a free display";
  WindowPlayer player;
  ASSERT_TRUE(player.start(server.display, dir.path, PC98_SOURCE_DIR "/examples/march.mid"));
  ASSERT_TRUE(pressKey(server.display, player.pid, "Tab"))
      << testsupport::readFile(dir.file("err.txt"));
  // The window is up and takes keys: no image library has been loaded for
  // the screenshots to come (the PNG files are written with zlib alone).
  const std::string maps = testsupport::readFile("/proc/" + std::to_string(player.pid) + "/maps");
  ASSERT_NE(maps.find("libSDL2"), std::string::npos) << maps;
  for (const char* library : {"libSDL2_image", "libpng", "libtiff", "libwebp", "libjpeg"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded";
  }

  // Screenshots until one shows the text layer and the kaleidoscope has
  // drawn (the Tab and the first notes may come after the first F12).
  // march.mid's colours: palette entries 8 (trumpet, horn, tuba), 10 (piccolo),
  // 2 (glockenspiel) and 14 (drums); none is white, so white is text only.
  const std::set<uint32_t> songColours = {0x888888, 0xAA0000, 0xFF0000, 0xAAAA00};
  const auto end = Clock::now() + std::chrono::seconds(15);
  int number = 0;
  Image shot;
  std::string fileRow, points;
  for (;;) {
    ++number;
    char name[32];
    std::snprintf(name, sizeof name, "pc98play-%03d.png", number);
    ASSERT_TRUE(pressKey(server.display, player.pid, "F12"));
    ASSERT_TRUE(waitForPng(dir.file(name), shot, 10)) << name << " was not written";
    ASSERT_EQ(shot.width, 640);
    ASSERT_EQ(shot.height, 400);
    fileRow =
        glyphMismatches(shot, 0, 0, "MARCH.MID     ") + glyphMismatches(shot, 1, 0, "file 1/1  ");
    const Points drawn = kaleidoscopePoints(shot);
    points = std::to_string(drawn.count) + " pixels in " + std::to_string(drawn.colours.size()) +
             " colours";
    bool onlySongColours = true;
    for (uint32_t colour : drawn.colours) onlySongColours &= songColours.count(colour) != 0;
    if (!onlySongColours) break;  // fails below
    if (fileRow.empty() && drawn.count >= 100 && drawn.colours.size() >= 2) break;
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(fileRow.empty()) << "pc98play-" << number << ".png:\n" << fileRow;
  const Points drawn = kaleidoscopePoints(shot);
  EXPECT_GE(drawn.count, 100) << points;
  EXPECT_GE(drawn.colours.size(), 2u) << points;
  for (uint32_t colour : drawn.colours) {
    EXPECT_EQ(songColours.count(colour), 1u) << std::hex << "colour " << colour;
  }

  // The window's title tells the name of the screenshot for a few seconds;
  // the emulated screen never shows it (the next screenshot's message line
  // stays empty), and the title comes back.
  char said[64], next[32];
  std::snprintf(said, sizeof said, "screenshot pc98play-%03d.png", number + 1);
  ASSERT_TRUE(pressKey(server.display, player.pid, "F12"));
  EXPECT_EQ(waitForTitle(server.display, player.pid, said, 10), said);
  std::snprintf(next, sizeof next, "pc98play-%03d.png", number + 2);
  ASSERT_TRUE(pressKey(server.display, player.pid, "F12"));
  ASSERT_TRUE(waitForPng(dir.file(next), shot, 10)) << next << " was not written";
  const std::string message = glyphMismatches(shot, 18, 0, std::string(40, ' '));
  EXPECT_TRUE(message.empty()) << next << ":\n" << message;
  // After the notice the title is the song's again (its own name, March),
  // with its time.
  std::string title;
  testsupport::waitUntil(
      [&] {
        title = windowTitle(server.display, player.pid);
        return title.rfind("pc98play - March (1/1) ", 0) == 0;
      },
      10);
  unsigned elapsedMinutes = 0, elapsedSeconds = 0, totalMinutes = 0, totalSeconds = 0;
  EXPECT_EQ(std::sscanf(title.c_str(), "pc98play - March (1/1) %u:%u / %u:%u", &elapsedMinutes,
                        &elapsedSeconds, &totalMinutes, &totalSeconds),
            4)
      << title;
  EXPECT_EQ(totalMinutes * 60 + totalSeconds, 33u) << title;  // march.mid's last note
  EXPECT_LE(elapsedMinutes * 60 + elapsedSeconds, 33u) << title;

  pressKey(server.display, player.pid, "q");  // the window may close before the key is released
  EXPECT_EQ(player.waitForExit(10), 0) << testsupport::readFile(dir.file("err.txt"));
}

}  // namespace
