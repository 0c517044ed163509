// The command line's options: what each command line sets, leaves for the
// expansion, warns about and ends with.
#include "cli/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "host/host.h"
#include "machine/machine.h"
#include "support/player.h"

namespace {

using Strings = std::vector<std::string>;

// The order here is the order in which readOptions lists the settings, so expected lists in the
// tests must follow it. The fixture also clears by this table: a variable left out would be
// neither unset between tests nor seen in a result. One row of the first test relies on there
// being eight entries.
constexpr const char* kVariables[] = {
    "PC98PLAY_MIDI", "PC98PLAY_DISPLAY", "PC98PLAY_TERMINAL", "PC98PLAY_SOUNDFONT",
    "PC98PLAY_GAIN", "PC98PLAY_REPEAT",  "PC98PLAY_CLOCK",    "PC98PLAY_RATE",
};

struct Read {
  cli::OptionOutcome outcome;
  Strings rest;      // after entry 0
  Strings settings;  // NAME=value of every row that holds a value
  cli::OptionValues values;
  std::string out, err;
};

// Takes over the stream: it rewinds, reads to the end and closes it, so the caller must not touch
// `file` afterwards. The read position has to go back to the start because the code under test has
// just written there.
std::string streamText(std::FILE* file) {
  std::string text;
  std::rewind(file);
  // `c` is an int so that a byte of 0xFF is not taken for EOF.
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

Read readOptions(const Strings& args) {
  // The values point into the arguments: kept for the test's run.
  static std::list<Strings> kept;
  Strings& storage = kept.emplace_back(Strings{"pc98play"});
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : storage) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> rest(storage.size() + 3, nullptr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Read result;
  result.outcome = cli::readOptions(static_cast<int>(storage.size()), argv.data(), rest.data(),
                                    result.values, out, err);
  if (result.outcome == cli::OptionOutcome::Play) {
    EXPECT_STREQ(rest[0], "pc98play");
    for (std::size_t i = 1; rest[i] != nullptr; ++i) result.rest.emplace_back(rest[i]);
  }
  for (int row = 0; row < cli::kOptionRowCount; ++row) {
    if (const char* value = result.values.text[row])
      result.settings.push_back(std::string(cli::kOptionRows[row].variable) + "=" + value);
  }
  result.out = streamText(out);
  result.err = streamText(err);
  return result;
}

// Clears the variables on both sides of each test: before, so that settings of the shell running
// the tests do not leak in, and after, because the options read in a test stay in this process's
// environment.
class Options : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kVariables) unsetenv(name);
  }
};

TEST_F(Options, CommandLinesGiveTheirValuesAndLeaveTheRest) {
  using Outcome = cli::OptionOutcome;
  const struct {
    Strings args;
    Strings rest;
    Strings settings;
    std::string err;
    Outcome outcome = Outcome::Play;
  } cases[] = {
      {{"-o", "null", "a.mid"}, {"a.mid"}, {"PC98PLAY_MIDI=null"}, ""},
      {{"-onull"}, {}, {"PC98PLAY_MIDI=null"}, ""},
      {{"--output=null"}, {}, {"PC98PLAY_MIDI=null"}, ""},
      {{"--output", "capture:c.txt"}, {}, {"PC98PLAY_MIDI=capture:c.txt"}, ""},
      {{"--out", "null"}, {}, {"PC98PLAY_MIDI=null"}, ""},  // a long name cut short
      {{"-d", "none", "-t", "cells", "-f", "x.sf2", "-g", "2", "-r", "all", "--clock", "virtual",
        "--rate", "48000"},
       {},
       {"PC98PLAY_MIDI=auto", "PC98PLAY_DISPLAY=none", "PC98PLAY_TERMINAL=cells",
        "PC98PLAY_SOUNDFONT=x.sf2", "PC98PLAY_GAIN=2", "PC98PLAY_REPEAT=all",
        "PC98PLAY_CLOCK=virtual", "PC98PLAY_RATE=48000"},
       ""},
      // Options anywhere among the names; the last of one kind wins.
      {{"a.mid", "-o", "null", "b.mid", "-o", "synth"},
       {"a.mid", "b.mid"},
       {"PC98PLAY_MIDI=synth"},
       ""},
      // Unknown options are named once and set aside; a value after one is a name.
      {{"-Ow", "x.wav", "song.mid"},
       {"-Ow", "x.wav", "song.mid"},
       {},
       "pc98play: -Ow: unknown option, ignored\n"},
      {{"-Od", "a.mid", "-xo", "null"},
       {"-Od", "a.mid", "-xo", "null"},
       {},
       "pc98play: -Od: unknown option, ignored\npc98play: -xo: unknown option, ignored\n"},
      {{"-Vx"}, {"-Vx"}, {}, "pc98play: -Vx: unknown option, ignored\n"},
      {{"-o", "-Ox", "a.mid"}, {"a.mid"}, {"PC98PLAY_MIDI=-Ox"}, ""},  // a value is a value
      {{"a.mid", "-"}, {"a.mid", "-"}, {}, "pc98play: -: unknown option, ignored\n"},
      // A control byte of an argument is never written as it is.
      {{"-\x1b[31m", "a.mid"},
       {"-\x1b[31m", "a.mid"},
       {},
       "pc98play: -?[31m: unknown option, ignored\n"},
      // "--" ends the options: every argument after it is a name.
      {{"--", "-weird.mid", "-o"}, {"--", "-weird.mid", "-o"}, {}, ""},
      {{"-o", "null", "--", "--help"}, {"--", "--help"}, {"PC98PLAY_MIDI=null"}, ""},
      // A missing value ends the run.
      {{"a.mid", "-o"}, {}, {}, "pc98play: -o: needs a value\n", Outcome::Failed},
      {{"--gain"}, {}, {}, "pc98play: --gain: needs a value\n", Outcome::Failed},
  };
  for (const auto& c : cases) {
    clear();
    if (c.settings.size() == 8) setenv("PC98PLAY_MIDI", "auto", 1);  // untouched by the options
    const Read read = readOptions(c.args);
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(read.outcome, c.outcome) << line;
    EXPECT_EQ(read.rest, c.rest) << line;
    EXPECT_EQ(read.settings, c.settings) << line;
    EXPECT_EQ(read.err, c.err) << line;
    EXPECT_EQ(read.out, "") << line;
  }
}

// A mistyped long option, or a value that is missing or empty, ends the run
// with one line before anything is set: nothing plays as it was not meant.
TEST_F(Options, MistakesEndTheRunWithOneLineBeforeAnythingIsSet) {
  using Outcome = cli::OptionOutcome;
  const struct {
    Strings args;
    Outcome outcome;
    std::string err;
  } cases[] = {
      {{"--ouptut=file:x.flac", "song.mid"},
       Outcome::Misused,
       "pc98play: --ouptut: unknown option (did you mean --output?)\n"},
      {{"-Ow", "-g", "2", "--outptu", "x.wav"},
       Outcome::Misused,
       "pc98play: --outptu: unknown option (did you mean --output?)\n"},
      {{"--sondfont", "x.sf2"},
       Outcome::Misused,
       "pc98play: --sondfont: unknown option (did you mean --soundfont?)\n"},
      {{"--gian=2"}, Outcome::Misused, "pc98play: --gian: unknown option (did you mean --gain?)\n"},
      {{"--scale=2"},
       Outcome::Misused,
       "pc98play: --scale: unknown option (did you mean --video-scale?)\n"},
      {{"--foo", "a.mid", "-"},
       Outcome::Misused,
       "pc98play: --foo: unknown option (did you mean --loops?)\n"},
      {{"--v"},
       Outcome::Misused,
       "pc98play: --v: ambiguous option (--video-scale, --video-text or --version?)\n"},
      {{"--help=all"}, Outcome::Misused, "pc98play: --help=all: --help takes no value\n"},
      {{"--out\x1b[2Jput\a"},
       Outcome::Misused,
       "pc98play: --out?[2Jput?: unknown option (did you mean --output?)\n"},
      {{"-o", "", "a.mid"}, Outcome::Failed, "pc98play: --output: the value is empty\n"},
      {{"-g", ""}, Outcome::Failed, "pc98play: --gain: the value is empty\n"},
      {{"-g2", "--rate="}, Outcome::Failed, "pc98play: --rate: the value is empty\n"},
      {{"--display", ""}, Outcome::Failed, "pc98play: --display: the value is empty\n"},
      {{"--video-text="}, Outcome::Failed, "pc98play: --video-text: the value is empty\n"},
      {{"-\x07", "-o"}, Outcome::Failed, "pc98play: -o: needs a value\n"},
  };
  for (const auto& c : cases) {
    clear();
    const Read read = readOptions(c.args);
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(read.outcome, c.outcome) << line;
    EXPECT_EQ(read.err, c.err) << line;
    EXPECT_EQ(read.settings, Strings{}) << line;
    EXPECT_EQ(read.out, "") << line;
  }
  // After "--" a name is a name, whatever it looks like.
  const Read names = readOptions({"-o", "null", "--", "--ouptut"});
  EXPECT_EQ(names.outcome, Outcome::Play);
  EXPECT_EQ(names.rest, (Strings{"--", "--ouptut"}));
}

// Both variables exist beforehand but only one has an option: PC98PLAY_MIDI must be overwritten,
// and PC98PLAY_GAIN must keep its 3.
TEST_F(Options, TheOptionWinsOverTheEnvironment) {
  setenv("PC98PLAY_MIDI", "capture:env.txt", 1);
  setenv("PC98PLAY_GAIN", "3", 1);
  const Read read = readOptions({"-o", "null"});
  EXPECT_EQ(read.settings, (Strings{"PC98PLAY_MIDI=null", "PC98PLAY_GAIN=3"}));
}

// The environment is read, never written: nothing after the table looks at it.
TEST_F(Options, TheEnvironmentIsReadOnceAndLeftAsItWas) {
  setenv("PC98PLAY_GAIN", "3", 1);
  const Read read = readOptions({"-o", "null", "-g", "2", "--rate=48000"});
  EXPECT_EQ(read.settings,
            (Strings{"PC98PLAY_MIDI=null", "PC98PLAY_GAIN=2", "PC98PLAY_RATE=48000"}));
  EXPECT_EQ(std::getenv("PC98PLAY_MIDI"), nullptr);
  EXPECT_EQ(std::getenv("PC98PLAY_RATE"), nullptr);
  EXPECT_STREQ(std::getenv("PC98PLAY_GAIN"), "3");
}

// Each value read into the Config by its row, an option over its variable;
// what is not given is the row's default.
TEST_F(Options, TheRowsFillTheConfigWithTheirDefaults) {
  const host::Config defaults = cli::defaultConfig();
  EXPECT_STREQ(defaults.machine.midi, "auto");
  EXPECT_STREQ(defaults.machine.display, "auto");
  EXPECT_EQ(defaults.machine.terminal, nullptr);
  EXPECT_EQ(defaults.machine.soundFont, nullptr);
  EXPECT_EQ(defaults.machine.gain, machine::kSoundFontGain);
  EXPECT_EQ(defaults.machine.rate, 44100);
  EXPECT_FALSE(defaults.machine.rateNamed);
  EXPECT_EQ(defaults.machine.videoScale, 2);
  EXPECT_FALSE(defaults.machine.videoText);
  EXPECT_FALSE(defaults.machine.normalize);
  EXPECT_EQ(defaults.machine.clock, machine::ClockKind::Real);
  EXPECT_EQ(defaults.repeat, driver::RepeatMode::Off);

  setenv("PC98PLAY_GAIN", "3", 1);
  setenv("PC98PLAY_REPEAT", "one", 1);
  setenv("PC98PLAY_SOUNDFONT", "env.sf2", 1);
  const Read read =
      readOptions({"-o", "wav:x.wav", "-g", "2", "--rate=44100", "-r", "all", "--video-text=1",
                   "-t", "cells", "--video-scale", "3", "--normalize=1"});
  host::Config config;
  char error[256] = "";
  ASSERT_TRUE(cli::makeConfig(read.values, config, error, sizeof error)) << error;
  EXPECT_STREQ(config.machine.midi, "wav:x.wav");
  EXPECT_EQ(config.machine.clock, machine::ClockKind::Virtual);  // a render's, unless named
  EXPECT_EQ(config.machine.gain, 2.0f);
  EXPECT_EQ(config.machine.rate, 44100);
  EXPECT_TRUE(config.machine.rateNamed);
  EXPECT_EQ(config.repeat, driver::RepeatMode::All);
  EXPECT_STREQ(config.machine.soundFont, "env.sf2");
  EXPECT_STREQ(config.machine.terminal, "cells");
  EXPECT_EQ(config.machine.videoScale, 3);
  EXPECT_TRUE(config.machine.videoText);
  EXPECT_TRUE(config.machine.normalize);
  // The option's row is marked: its errors name the option.
  EXPECT_TRUE(config.byOption[0]);
  unsetenv("PC98PLAY_SOUNDFONT");
}

TEST_F(Options, HelpAndVersionAreAnsweredAtOnce) {
  const Read version = readOptions({"a.mid", "-V", "-o"});
  EXPECT_EQ(version.outcome, cli::OptionOutcome::Answered);
  EXPECT_EQ(version.out, "PC-9801 MIDI player v0.91\n");
  const Read help = readOptions({"-h"});
  EXPECT_EQ(help.outcome, cli::OptionOutcome::Answered);
  EXPECT_EQ(help.out.rfind("PC-9801 MIDI player v0.91\nUsage: pc98play filename...\n", 0), 0u);
  // Every line fits a terminal of 80 columns.
  std::size_t start = 0;
  for (std::size_t end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 79u) << help.out.substr(start, end - start);
  }
}

TEST_F(Options, ErrorsNameTheOptionThatSetTheVariable) {
  const struct {
    Strings args;
    const char* error;
    const char* reported;
  } cases[] = {
      {{"-g", "20"},
       "pc98play: PC98PLAY_GAIN: '20' is not a gain",
       "pc98play: --gain: '20' is not a gain\n"},
      {{"-o", "alsa"},
       "pc98play: PC98PLAY_MIDI=alsa: cannot open the ALSA sequencer",
       "pc98play: --output=alsa: cannot open the ALSA sequencer\n"},
      // A variable from the environment keeps its name.
      {{},
       "pc98play: PC98PLAY_GAIN: '20' is not a gain",
       "pc98play: PC98PLAY_GAIN: '20' is not a gain\n"},
      {{"-g", "1"}, "pc98play: PC98PLAY_GAINS: x", "pc98play: PC98PLAY_GAINS: x\n"},
  };
  for (const auto& c : cases) {
    const Read read = readOptions(c.args);
    std::FILE* err = std::tmpfile();
    cli::reportError(c.error, read.values.byOption, err);
    EXPECT_EQ(streamText(err), c.reported) << c.error;
  }
}

// Every row says what it is: a row added without its text would leave a
// blank in --help and in the documentation's tables.
TEST(OptionRows, EveryRowIsComplete) {
  const auto filled = [](const char* text) { return text != nullptr && *text != '\0'; };
  for (int i = 0; i < cli::kOptionRowCount; ++i) {
    const cli::OptionRow& row = cli::kOptionRows[i];
    EXPECT_TRUE(filled(row.longName) && filled(row.description)) << i;
    if (row.variable != nullptr) {
      char list[256];
      char defaults[640];
      EXPECT_TRUE(filled(row.valueName) && filled(cli::optionValues(row, list, sizeof list)) &&
                  filled(cli::defaultText(row, defaults, sizeof defaults)))
          << row.longName;
    }
  }
  for (int i = 0; i < machine::outputRowCount(); ++i) {
    EXPECT_TRUE(filled(machine::outputRow(i).summary)) << machine::outputRow(i).name;
  }
  for (int i = 0; i < machine::displayRowCount(); ++i) {
    EXPECT_TRUE(filled(machine::displayRow(i).summary)) << machine::displayRow(i).name;
  }
  for (int i = 0; i < cli::kKeyRowCount; ++i) {
    EXPECT_TRUE(filled(cli::kKeyRows[i].keys) && filled(cli::kKeyRows[i].action)) << i;
  }
}

// The text between `before` and the next `until` in `text`, or "" when
// `before` is not there.
std::string between(const std::string& text, const std::string& before, const std::string& until) {
  const std::size_t start = text.find(before);
  if (start == std::string::npos) return "";
  const std::size_t from = start + before.size();
  // When `until` does not follow, find gives npos and the count is at least as long as what is
  // left, so substr returns everything to the end of the text.
  return text.substr(from, text.find(until, from) - from);
}

// `text` with each run of spaces and line breaks as one space: --help's
// entries unwrapped.
std::string unwrapped(const std::string& text) {
  std::string flat;
  for (const char c : text) {
    if (c != ' ' && c != '\n') {
      // Blanks at the start are dropped because `flat` is still empty, but one at the end is kept:
      // "\n a\n   b \n" becomes "a b ". Tabs pass through unchanged.
      flat += c;
    } else if (!flat.empty() && flat.back() != ' ') {
      flat += ' ';
    }
  }
  return flat;
}

// The displays --help and the documentation's rows name are the rows of the
// display table, in their order, each with what it shows: a display added
// as a row appears everywhere without another edit.
TEST(OptionRows, TheDisplaysListedAreTheDisplayRows) {
  std::vector<std::string> names;
  std::string entries;
  for (int i = 0; i < machine::displayRowCount(); ++i) {
    const machine::DisplayRow row = machine::displayRow(i);
    names.emplace_back(row.name);
    entries += std::string(" ") + row.name + " " + row.summary;
  }
  std::FILE* file = std::tmpfile();
  cli::printHelp("pc98play", file);
  const std::string help = unwrapped(streamText(file));
  file = std::tmpfile();
  cli::printRows(file);
  const std::string rows = streamText(file);

  const auto split = [](const std::string& list) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t comma = std::min(list.find(", ", at), list.size());
      parts.push_back(list.substr(at, comma - at));
      at = comma + 2;
    }
    return parts;
  };
  const struct {
    const char* where;
    std::string list;
  } cases[] = {
      {"the option's values in --help",
       between(help, "PC98PLAY_DISPLAY: where the screen is shown (", "; default")},
      {"the option's row for the documentation",
       between(rows, "option\td\tdisplay\tPC98PLAY_DISPLAY\tDISPLAY\t", "\t")},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.list), names) << c.where;
  EXPECT_EQ(between(help, "Displays:", " Keys:"), entries);
  for (const std::string& name : names) {
    EXPECT_NE(rows.find("display\t" + name + "\t"), std::string::npos) << name;
  }
}

}  // namespace
