// Repeating the list or one song in virtual time: which songs play, in
// which order, and when each pass begins.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "host/host.h"
#include "support/capture_fixture.h"
#include "support/smf.h"

namespace {

using testsupport::Bytes;
using testsupport::markedSong;
using testsupport::TrackBuilder;

struct Played {
  char mark;
  uint64_t microseconds;  // when its reset messages went out
};

class Repeat : public testsupport::CaptureFixture {
 protected:
  // Plays `files` (names in the temporary directory; those not written stand
  // for nothing) with `keys` typed at their times, and reads back the songs
  // that began, in order.
  std::vector<Played> run(const std::vector<std::string>& files,
                          const std::vector<std::pair<double, int16_t>>& keys,
                          driver::RepeatMode mode) {
    std::vector<std::string> paths, shown;
    for (const std::string& file : files) {
      paths.push_back(dir_.file(file));
      shown.push_back(file);
    }
    std::vector<char*> argv = {nullptr}, typed = {nullptr};
    for (std::size_t i = 0; i < files.size(); ++i) {
      argv.push_back(shown[i].data());
      typed.push_back(paths[i].data());
    }
    argv.push_back(nullptr);
    typed.push_back(nullptr);
    typeKeysAt(keys);
    driver::runFileLoop(static_cast<int>(files.size() + 1), argv.data(), typed.data(), mode);
    machine::shutdown();
    const auto capture = testsupport::readCapture(capturePath_);
    std::vector<Played> played;
    for (std::size_t i = 0; i + 19 < capture.size(); ++i) {
      // Each song begins with the reset messages, then its first note.
      if (capture[i].byte == 0xF0 && capture[i + 1].byte == 0x7E && capture[i + 17].byte == 0x90) {
        played.push_back({static_cast<char>(capture[i + 18].byte), capture[i].microseconds});
      }
    }
    return played;
  }
};

std::string marks(const std::vector<Played>& played) {
  std::string out;
  for (const Played& p : played) out += p.mark;
  return out;
}

TEST_F(Repeat, AllGoesOnFromTheFirstFileWhateverWasPlayedBefore) {
  dir_.write("a.mid", markedSong('a', 960));  // 5 s each
  dir_.write("b.mid", markedSong('b', 960));
  dir_.write("c.mid", markedSong('c', 960));
  const int16_t escape = 0x1B, back = 0x08;
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::pair<double, int16_t>> keys;
    std::string played;
  } cases[] = {
      // Escape on every file, the last one included: the list goes on.
      {"escapes",
       {"a.mid", "b.mid", "c.mid"},
       {{0.1, escape}, {0.2, escape}, {0.3, escape}, {1.1, escape}, {1.2, 'q'}},
       "abcab"},
      // Songs that play to their end and a file that does not play.
      {"through", {"a.mid", "none.mid", "b.mid"}, {{12.0, 'q'}}, "aba"},
      // Backspace from the first file stays there; Return on the last
      // plays it again; Escape after it wraps.
      {"keys",
       {"a.mid", "b.mid"},
       {{0.1, back}, {0.2, escape}, {0.3, '\r'}, {0.4, escape}, {1.5, 'q'}},
       "aabba"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(marks(run(c.files, c.keys, driver::RepeatMode::All)), c.played);
    TearDown();
    SetUp();
  }
}

// A pass through the list, or of the one song, never takes less than a
// second: a song of a millisecond, or of no length, or files that do not
// play at all are played again once a second.
TEST_F(Repeat, APassLastsAtLeastASecond) {
  dir_.write("short.mid", markedSong('s', 1, 100000));  // one tick at 600 BPM: 1.04 ms
  dir_.write("zero.mid", markedSong('z', 0));
  const struct {
    const char* what;
    std::vector<std::string> files;
    driver::RepeatMode mode;
    std::string played;
  } cases[] = {
      {"one, short", {"short.mid"}, driver::RepeatMode::One, "ssss"},
      {"one, no length", {"zero.mid"}, driver::RepeatMode::One, "zzzz"},
      {"all, short", {"short.mid", "none.mid"}, driver::RepeatMode::All, "ssss"},
      {"all, no length", {"none.mid", "zero.mid"}, driver::RepeatMode::All, "zzzz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto played = run(c.files, {{3.5, 'q'}}, c.mode);
    EXPECT_EQ(marks(played), c.played);
    for (std::size_t i = 0; i < played.size(); ++i) {
      EXPECT_EQ(played[i].microseconds, i * 1'000'000u) << "pass " << i;
    }
    TearDown();
    SetUp();
  }
}

}  // namespace
