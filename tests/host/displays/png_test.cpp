// Screenshots' PNG files, read back by SDL2_image (libpng): every pixel as
// written, at any size, and a file that cannot be written whole says so.
#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/displays/display.h"
#include "support/player.h"

namespace {

// Generates pictures, writes them with writePng and reads them back through an independent
// decoder, counting the pixels that differ. A case pairs a size with a function from coordinates
// to a 0xRRGGBB colour; its output fills the array that is both written and compared against. The
// last test checks that writing reports failure.
struct Case {
  const char* what;
  int width, height;
  uint32_t (*pixel)(int x, int y);
};

uint32_t noise(int x, int y) {  // incompressible: many IDAT chunks
  uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return (h ^ h >> 12) & 0xFFFFFF;
}
// Each channel wraps at 256: x = 1, y = 300 gives red 1, green 300 - 256 = 44 and blue 301 - 256 =
// 45, so 0x012C2D.
uint32_t gradient(int x, int y) {
  return static_cast<uint32_t>((x & 0xFF) << 16 | (y & 0xFF) << 8 | ((x + y) & 0xFF));
}
uint32_t white(int, int) {
  return 0xFFFFFF;
}

TEST(PngFile, IsReadBackPixelForPixel) {
  const Case cases[] = {
      {"the screen, noise", 640, 400, noise},
      {"the screen, gradient", 640, 400, gradient},
      {"one pixel", 1, 1, white},
      {"odd sizes", 7, 3, noise},
      {"one tall column", 1, 999, gradient},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> pixels(static_cast<std::size_t>(c.width * c.height));
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x)
        pixels[static_cast<std::size_t>(y * c.width + x)] = c.pixel(x, y);
    }
    const std::string path = dir.file("shot.png");
    ASSERT_TRUE(machine::display::writePng(path.c_str(), pixels.data(), c.width, c.height));
    SDL_Surface* loaded = IMG_Load(path.c_str());
    ASSERT_NE(loaded, nullptr) << IMG_GetError();
    // The loader chooses its own surface format, so the picture is brought to one 32-bit layout
    // first; its top byte carries no colour and is masked off below.
    SDL_Surface* rgb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB888, 0);
    SDL_FreeSurface(loaded);
    ASSERT_NE(rgb, nullptr);
    ASSERT_EQ(rgb->w, c.width);
    ASSERT_EQ(rgb->h, c.height);
    int wrong = 0;
    for (int y = 0; y < c.height; ++y) {
      const auto* line = reinterpret_cast<const uint32_t*>(
          static_cast<const uint8_t*>(rgb->pixels) + y * rgb->pitch);
      for (int x = 0; x < c.width; ++x) {
        wrong += (line[x] & 0xFFFFFF) != pixels[static_cast<std::size_t>(y * c.width + x)];
      }
    }
    SDL_FreeSurface(rgb);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(PngFile, AFileThatCannotBeWrittenWholeIsAFailure) {
  std::vector<uint32_t> pixels(640 * 400);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = noise(static_cast<int>(i), 1);
  // The first path opens but refuses the data as a full disk would; the second cannot be opened,
  // its directory being absent.
  for (const char* path : {"/dev/full", "/nonexistent/shot.png"}) {
    EXPECT_FALSE(machine::display::writePng(path, pixels.data(), 640, 400)) << path;
  }
}

}  // namespace
