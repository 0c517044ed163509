// The song's words as it plays, in virtual time: its name in the title, each
// lyric line shown to the display at the clock time its first syllable
// comes, for karaoke text and lyric events, in UTF-8 and Shift-JIS.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host/displays/devices.h"
#include "song/song_playback.h"
#include "support/capture_fixture.h"
#include "support/display_row.h"
#include "support/smf.h"

namespace {

namespace display = machine::display;
using testsupport::Bytes;
using testsupport::TrackBuilder;

struct Shown {
  uint64_t ns;
  std::string text;
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  return out << shown.ns << " ns: \"" << shown.text << "\"";
}

std::vector<Shown> lyrics;
std::string lastTitle;

void titled(const char* text) {
  lastTitle = text;
}
void sung(const char* text) {
  if (lyrics.empty() || lyrics.back().text != text) lyrics.push_back({machine::nowNs(), text});
}
void present(const display::ScreenView&, const display::DirtyCells&) {}
// A display that records its title and its lyric lines.
constexpr display::DisplayOps kRecorder{.showsMessages = true,
                                        .showsPlanes = true,
                                        .present = present,
                                        .setTitle = titled,
                                        .setLyric = sung};

using Events = std::vector<std::pair<uint32_t, std::pair<uint8_t, std::string>>>;

// Division 96 at 120 BPM: a tick is 1/192 s. A track of the meta events
// `metas` (tick, type, text) in tick order, among notes every 48 ticks to
// tick 480 when `notes`; songWith's first track has the notes, `words`,
// when given, is a track of its own.
Bytes trackWith(const Events& metas, bool notes) {
  std::vector<std::pair<uint32_t, Bytes>> events;
  for (const auto& [tick, event] : metas) {
    Bytes bytes = {0xFF, event.first};
    testsupport::appendVarLen(bytes, static_cast<uint32_t>(event.second.size()));
    bytes.insert(bytes.end(), event.second.begin(), event.second.end());
    events.emplace_back(tick, bytes);
  }
  if (notes) {
    for (uint32_t tick = 48; tick <= 480; tick += 48) {
      events.emplace_back(tick, Bytes{0x90, 60, tick == 480 ? uint8_t{0} : uint8_t{0x40}});
    }
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  TrackBuilder track;
  track.tempo(0, 500000);
  uint32_t at = 0;
  for (const auto& [tick, bytes] : events) {
    testsupport::appendVarLen(track.data, tick - at);
    track.data.insert(track.data.end(), bytes.begin(), bytes.end());
    at = tick;
  }
  return track.end();
}

Bytes songWith(const Events& first, const Events& words) {
  std::vector<Bytes> tracks = {trackWith(first, true)};
  if (!words.empty()) tracks.push_back(trackWith(words, false));
  return testsupport::song(1, 96, tracks);
}

constexpr uint64_t kTickNs = 1'000'000'000ull / 192;

class Lyrics : public testsupport::CaptureFixture {
 protected:
  void adjust(machine::Config& config) override {
    config.displayDevice = testsupport::displayRow(&kRecorder);
  }
  void SetUp() override {
    lyrics.clear();
    lastTitle.clear();
    CaptureFixture::SetUp();
  }
  void play(const Bytes& song) {
    dir_.write("s.kar", song);
    lyrics.clear();
    EXPECT_EQ(song::playSong(dir_.file("s.kar").c_str(), "S.KAR", 1, 1), common::kOutcomeNext);
  }
  static void expectLyrics(const std::vector<Shown>& expected) {
    // The first is the empty line each song starts with.
    ASSERT_FALSE(lyrics.empty());
    EXPECT_EQ(lyrics.front().text, "");
    const std::vector<Shown> sungLines(lyrics.begin() + 1, lyrics.end());
    ASSERT_EQ(sungLines.size(), expected.size()) << testing::PrintToString(lyrics);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(sungLines[i].text, expected[i].text) << "line " << i;
      EXPECT_NEAR(static_cast<double>(sungLines[i].ns), static_cast<double>(expected[i].ns), 1000.0)
          << "line " << i << ": " << sungLines[i].text;
    }
  }
};

TEST_F(Lyrics, AKaraokeFileShowsItsTitleAndItsLinesWhenTheyBegin) {
  play(songWith({}, {{0, {0x01, "@KMIDI KARAOKE FILE"}},
                     {0, {0x01, "@T Twinkle"}},
                     {0, {0x01, "@TTraditional"}},  // the second "@T" is the author
                     {0, {0x01, "@LENG"}},
                     {96, {0x01, "\\Twin"}},
                     {120, {0x01, "kle "}},
                     {144, {0x01, "twin"}},
                     {168, {0x01, "kle"}},
                     {192, {0x01, "/Lit"}},
                     {216, {0x01, "tle "}},
                     {216, {0x01, "star"}},
                     {300, {0x01, "\\How I"}}}));
  EXPECT_EQ(lastTitle.rfind("pc98play - Twinkle (1/1)", 0), 0u) << lastTitle;
  expectLyrics({{96 * kTickNs, "Twinkle twinkle"},
                {192 * kTickNs, "Little star"},
                {300 * kTickNs, "How I"}});
}

TEST_F(Lyrics, LyricEventsInShiftJISAndTheSequenceName) {
  // 曲名, then 夜明けの|ﾒﾛﾃﾞｨ (kanji, kana and half-width katakana), the line
  // ended by a carriage return, and 歌詞表示 (whose 表 ends in 5Ch).
  play(songWith({{0, {0x03, "\x8B\xC8\x96\xBC"}},
                 {0, {0x01, "Copyright text is no lyric"}},
                 {48, {0x05, "\x96\xE9\x96\xBE\x82\xAF\x82\xCC"}},
                 {72, {0x05, "\xD2\xDB\xC3\xDE\xA8\r"}},
                 {240, {0x05, "\x89\xCC\x8E\x8C"}},
                 {264, {0x05, "\x95\x5C\x8E\xA6\n"}}},
                {{0, {0x03, "Piano"}}}));  // a track's name, not the song's
  EXPECT_EQ(lastTitle.rfind("pc98play - 曲名 (1/1)", 0), 0u) << lastTitle;
  expectLyrics({{48 * kTickNs, "夜明けのﾒﾛﾃﾞｨ"}, {240 * kTickNs, "歌詞表示"}});
}

TEST_F(Lyrics, LyricEventsTakeThePlaceOfKaraokeText) {
  play(songWith({}, {{0, {0x01, "@T Song"}},
                     {48, {0x01, "/text"}},
                     {96, {0x05, "sung"}},
                     {144, {0x01, "/more text"}},
                     {192, {0x05, "\rwords"}}}));
  expectLyrics({{96 * kTickNs, "sung"}, {192 * kTickNs, "words"}});
}

TEST_F(Lyrics, ASongWithoutWordsShowsItsFileNameAndNoLine) {
  play(songWith({{0, {0x01, "just a text"}}, {0, {0x06, "marker"}}}, {}));
  EXPECT_EQ(lastTitle.rfind("pc98play - S.KAR (1/1)", 0), 0u) << lastTitle;
  EXPECT_EQ(lyrics, (std::vector<Shown>{{0, ""}}));
}

}  // namespace

namespace {

// Lyric events that never break a line: a new line begins with the syllable
// after one that has reached 80 bytes, so that what is sung stays in sight.
TEST_F(Lyrics, WordsThatNeverBreakGoOnInNewLines) {
  Events words;
  std::string first;
  for (uint32_t n = 0; n < 10; ++n) {
    words.push_back({10 * (n + 1), {0x05, "syllable" + std::to_string(n) + " "}});
    if (n < 8) first += "syllable" + std::to_string(n) + " ";
  }
  play(songWith({}, words));
  // Eight syllables of ten bytes fill the first line.
  expectLyrics({{10 * kTickNs, first}, {90 * kTickNs, "syllable8 syllable9 "}});
}

// A seek shows the line in force at the new place at once, backwards too.
TEST_F(Lyrics, ASeekShowsTheLineInForceThereAtOnce) {
  // Ten seconds: a line at 0.5 s and one at 6 s. Right at 1 s goes to 6 s,
  // Left at 3 s (8 s of the song) back to 3 s: the second line comes again
  // at 6 s.
  const Events words = {{96, {0x05, "first\r"}}, {1152, {0x05, "second\r"}}};
  TrackBuilder track;
  track.tempo(0, 500000).event(0, {0x90, 60, 0x40}).event(1920, {0x80, 60, 0});
  typeKeysAt(
      std::vector<std::pair<double, int16_t>>{{1.0, machine::kKeyRight}, {3.0, machine::kKeyLeft}});
  const Bytes song = testsupport::song(1, 96, {track.end(), trackWith(words, false)});
  dir_.write("s.mid", song);
  EXPECT_EQ(song::playSong(dir_.file("s.mid").c_str(), "S.MID", 1, 1), common::kOutcomeNext);
  expectLyrics({{96 * kTickNs, "first"},
                {1'000'000'000, "second"},
                {3'000'000'000, "first"},
                {6'000'000'000, "second"}});
}

}  // namespace
