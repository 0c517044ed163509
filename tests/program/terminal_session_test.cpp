// A user's session in a real terminal (tmux): two songs on the terminal
// display, the keys a user presses, and what the screen shows after each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/tmux.h"

namespace {

using testsupport::Tmux;

// The pane's rows, one byte a column: every non-ASCII character (the
// graphics' half blocks, stand-ins) as '#', padded with spaces to 100.
std::vector<std::string> paneRows(Tmux& tmux) {
  std::vector<std::string> rows;
  std::istringstream lines(tmux.screen());
  std::string line;
  while (std::getline(lines, line)) {
    std::string row;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto byte = static_cast<unsigned char>(line[i]);
      if (byte < 0x80) {
        row += line[i];
      } else if ((byte & 0xC0) != 0x80) {
        row += '#';  // the lead byte of one character; its continuation bytes are skipped
      }
    }
    row.resize(100, ' ');
    rows.push_back(row);
  }
  return rows;
}

struct Text {
  int row;
  int column;
  std::string text;
};

// What differs between the pane and the texts. A space of a text is a cell
// without visible text, so the graphics may show there ('#').
std::string mismatches(Tmux& tmux, const std::vector<Text>& texts) {
  const std::vector<std::string> rows = paneRows(tmux);
  std::string report;
  for (const Text& t : texts) {
    const std::string shown = t.row < static_cast<int>(rows.size())
                                  ? rows[t.row].substr(t.column, t.text.size())
                                  : std::string();
    bool same = shown.size() == t.text.size();
    for (std::size_t i = 0; same && i < shown.size(); ++i) {
      same = shown[i] == t.text[i] || (t.text[i] == ' ' && shown[i] == '#');
    }
    if (!same) {
      report += "row " + std::to_string(t.row) + " column " + std::to_string(t.column) +
                ": expected \"" + t.text + "\", shown \"" + shown + "\"\n";
    }
  }
  return report;
}

// Waits up to `seconds` for every text to show.
testing::AssertionResult shows(Tmux& tmux, const std::vector<Text>& texts, double seconds) {
  tmux.waitUntil([&] { return mismatches(tmux, texts).empty(); }, seconds);
  const std::string left = mismatches(tmux, texts);
  if (left.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << left << "screen:\n" << tmux.screen();
}

// The file rows and the numbers column as a file's display starts them.
std::vector<Text> fileRows(const std::string& name, int number, int count) {
  std::string padded = name;
  padded.resize(14, ' ');
  return {{0, 0, padded},
          {1, 0, "file " + std::to_string(number) + "/" + std::to_string(count) + "  "},
          {2, 68, "m=0   wc=30 "},  // division 480: decay period 480 / 16
          {3, 68, "d=1  "}};
}

std::vector<Text> tempoRows(int fileTempo, int offset) {
  std::string sign = offset < 0 ? "" : "+";
  std::string tempo = std::to_string(fileTempo + offset);
  tempo.resize(4, ' ');
  return {{6, 68, "tempo " + tempo},
          {7, 68, " =" + std::to_string(fileTempo) + sign + std::to_string(offset) + "  "}};
}

// All 16 panel rows: "chNN", and the program name in 24 columns from column 5;
// channels not listed show "---".
std::vector<Text> panelRows(const std::map<int, std::string>& names) {
  std::vector<Text> rows;
  for (int channel = 1; channel <= 16; ++channel) {
    const auto found = names.find(channel);
    std::string name = found == names.end() ? "---" : found->second;
    name.resize(24, ' ');
    std::string label = channel < 10 ? "ch0" : "ch";
    label += std::to_string(channel);
    rows.push_back({channel + 1, 0, label});
    rows.push_back({channel + 1, 5, name});
  }
  return rows;
}

std::vector<Text> joined(std::initializer_list<std::vector<Text>> parts) {
  std::vector<Text> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(LiveTerminalSession, KeysChangeWhatTheScreenShowsAndQuitGivesTheShellBack) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  testsupport::TempDir dir;
  Tmux tmux;
  ASSERT_TRUE(tmux.startShell()) << tmux.screen();
  const std::string command = "cd " + dir.path +
                              " && PC98PLAY_DISPLAY=terminal PC98PLAY_MIDI=null " PC98_BINARY
                              " " PC98_SOURCE_DIR "/examples/march.mid " PC98_SOURCE_DIR
                              "/examples/rain.mid; echo EXIT=$?; "
                              "echo MODES $(stty -a | tr \" ;\" \"\\n\\n\" | "
                              "grep -xE -e \"-?(icanon|echo)\")";
  tmux.run("send-keys -t t '" + command + "' Enter");
  ASSERT_TRUE(tmux.waitUntil([&] { return tmux.alternateScreen(); }, 10)) << tmux.screen();
  EXPECT_TRUE(tmux.raw());

  // Tab: the text layer with the file rows and the numbers column.
  tmux.run("send-keys -t t Tab");
  const std::vector<Text> marchRows = joined({fileRows("MARCH.MID", 1, 2), tempoRows(120, 0)});
  ASSERT_TRUE(shows(tmux, marchRows, 10));
  ASSERT_TRUE(shows(tmux, {{0, 68, "g=3   bl="}, {1, 68, "s=10  vc="}}, 10));

  // i: the channel panel with the programs the song has set.
  tmux.run("send-keys -t t i");
  const std::vector<Text> marchPanel = panelRows({{1, "Trumpet"},
                                                  {2, "French Horn"},
                                                  {3, "Tuba"},
                                                  {4, "Piccolo"},
                                                  {5, "Glockenspiel"},
                                                  {10, "Drums No.1 (Standard)"}});
  ASSERT_TRUE(shows(tmux, joined({marchPanel, marchRows}), 10));

  // +: 20 beats per minute faster, the file's own tempo beside the offset.
  tmux.run("send-keys -t t +");
  ASSERT_TRUE(shows(tmux, tempoRows(120, 20), 10));

  // Escape: the next file, its rows and panel; the tempo offset carries over.
  tmux.run("send-keys -t t Escape");
  const std::vector<Text> rainPanel = panelRows({{1, "Electric Piano 1"},
                                                 {2, "Fretless Bass"},
                                                 {3, "Vibraphone"},
                                                 {4, "Pad2 (warm)"},
                                                 {5, "Celesta"},
                                                 {10, "Drums No.1 (Standard)"}});
  ASSERT_TRUE(shows(tmux, joined({fileRows("RAIN.MID", 2, 2), tempoRows(96, 20), rainPanel}), 10));

  // q: the player ends with status 0 and the shell has its terminal back.
  tmux.run("send-keys -t t q");
  std::string after, exitLine;
  ASSERT_TRUE(tmux.waitUntil(
      [&] {
        after = tmux.screen();
        std::smatch found;
        if (std::regex_search(after, found, std::regex("EXIT=[0-9]+\n"))) exitLine = found.str();
        return !exitLine.empty();
      },
      10))
      << after;
  EXPECT_EQ(exitLine, "EXIT=0\n");
  EXPECT_FALSE(tmux.alternateScreen());
  EXPECT_EQ(tmux.run("display -p -t t '#{cursor_flag}'"), "1\n");
  // The terminal modes the player left: line mode and echo again.
  EXPECT_TRUE(tmux.waitFor("MODES icanon echo\n", 5)) << tmux.screen();
  EXPECT_EQ(after.find("RAIN.MID"), std::string::npos) << after;
  // A fresh prompt after the status line.
  EXPECT_TRUE(tmux.waitUntil(
      [&] {
        after = tmux.screen();
        return std::regex_search(after, std::regex("\nMODES [^\n]*\nREADY\\$"));
      },
      5))
      << after;
}

}  // namespace
