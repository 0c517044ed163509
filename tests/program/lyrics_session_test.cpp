// The song's words where users see them, on the real clock: a song whose
// sequence name and lyrics are Shift-JIS (kanji, kana and half-width
// katakana) shows its name and its lyric lines on a real terminal's status
// line (tmux) and its name in the window's title (xprop under Xvfb).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace {

using testsupport::waitUntil;

bool toolThere(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

void meta(testsupport::TrackBuilder& track, uint32_t delta, uint8_t type, const std::string& text) {
  testsupport::appendVarLen(track.data, delta);
  track.data.insert(track.data.end(), {0xFF, type});
  testsupport::appendVarLen(track.data, static_cast<uint32_t>(text.size()));
  track.data.insert(track.data.end(), text.begin(), text.end());
}

// Division 96 at 120 BPM, a minute long: named 曲名 (8BC8h 96BCh), the line
// 夜明けのﾒﾛﾃﾞｨ in two lyric events at once, 歌詞表示 fifteen seconds later.
std::vector<uint8_t> japaneseSong() {
  testsupport::TrackBuilder track;
  track.tempo(0, 500000);
  meta(track, 0, 0x03, "\x8B\xC8\x96\xBC");
  track.event(0, {0x90, 60, 0x40});
  meta(track, 0, 0x05, "\x96\xE9\x96\xBE\x82\xAF\x82\xCC");
  meta(track, 0, 0x05, "\xD2\xDB\xC3\xDE\xA8\r");
  meta(track, 96 * 2 * 15, 0x05, "\x89\xCC\x8E\x8C\x95\x5C\x8E\xA6\r");
  track.event(96 * 2 * (60 - 15), {0x80, 60, 0});
  return testsupport::song(0, 96, {track.end()});
}

// The player's MIDI output into a file of `dir`, made first.
std::string rawInto(const testsupport::TempDir& dir) {
  dir.write("c.txt", {});
  return "PC98PLAY_MIDI=rawmidi:" + dir.file("c.txt");
}

TEST(LiveLyrics, ShiftJISNameAndLinesShowOnTheTerminalsStatusLine) {
  if (!toolThere("tmux")) GTEST_SKIP() << "tmux is missing";
  testsupport::TempDir dir;
  dir.write("song.mid", japaneseSong());
  testsupport::Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  tmux.run("send-keys -t t 'cd " + dir.path + " && PC98PLAY_DISPLAY=terminal " +
           "PC98PLAY_TERMINAL=cells " + rawInto(dir) + " " + PC98_BINARY + " song.mid' Enter");
  // The status line: the row below the screen that starts with the title.
  const auto statusLine = [&] {
    const std::string screen = tmux.screen();
    const std::size_t at = screen.find("\npc98play - ");
    return at == std::string::npos ? std::string()
                                   : screen.substr(at + 1, screen.find('\n', at + 1) - at - 1);
  };
  ASSERT_TRUE(
      waitUntil([&] { return statusLine().find("夜明けのﾒﾛﾃﾞｨ") != std::string::npos; }, 20))
      << tmux.screen();
  EXPECT_EQ(statusLine().rfind("pc98play - 曲名 (1/1) ", 0), 0u) << statusLine();
  // The next line takes its place when it comes.
  ASSERT_TRUE(waitUntil([&] { return statusLine().find("歌詞表示") != std::string::npos; }, 20))
      << tmux.screen();
  EXPECT_EQ(statusLine().find("ﾒﾛﾃﾞｨ"), std::string::npos) << statusLine();
  EXPECT_NE(tmux.run("display -p -t t '#{pane_title}'").find("pc98play - 曲名 (1/1)"),
            std::string::npos);
  tmux.run("send-keys -t t q");
  EXPECT_TRUE(waitUntil([&] { return !tmux.alternateScreen(); }, 10));
}

TEST(LiveLyrics, TheWindowsTitleNamesTheSongInShiftJIS) {
  if (!toolThere("xprop") || !toolThere("xdotool") || !toolThere("tmux")) {
    GTEST_SKIP() << "xprop, xdotool or tmux is missing";
  }
  testsupport::Xvfb server;
  ASSERT_TRUE(server.start());
  testsupport::TempDir dir;
  dir.write("song.mid", japaneseSong());
  testsupport::Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  tmux.run("send-keys -t t 'cd " + dir.path + " && DISPLAY=" + server.display +
           " PC98PLAY_DISPLAY=window " + rawInto(dir) + " " + PC98_BINARY + " song.mid' Enter");
  const std::string title = "_NET_WM_NAME(UTF8_STRING) = \"pc98play - 曲名 (1/1) ";
  std::string names;
  EXPECT_TRUE(waitUntil(
      [&] {
        names = testsupport::commandOutput(
            "for w in $(DISPLAY=" + server.display +
            " timeout 10 xdotool search --name '^pc98play' 2>/dev/null); do LC_ALL=C.UTF-8 "
            "DISPLAY=" +
            server.display + " timeout 10 xprop -id $w _NET_WM_NAME; done");
        return names.find(title) != std::string::npos;
      },
      30))
      << names;
  tmux.run("send-keys -t t C-c");
}

}  // namespace
