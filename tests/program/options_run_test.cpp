// The options through the whole player: each does what its variable does,
// bad values end the run with one line, and -o list names the outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/player.h"

namespace {

using Strings = std::vector<std::string>;

// The whole player: an option does what its variable does.
TEST(OptionsRun, OptionsPlayAsTheirVariablesDo) {
  // The song's name begins with a dash, so both runs put it after "--"; without that it would be
  // read as an option. It is a relative name, found because the runs are given dir.path as their
  // folder.
  testsupport::TempDir dir;
  const auto song = testsupport::readFile(std::string(PC98_SOURCE_DIR) + "/examples/march.mid");
  dir.write("-weird.mid", std::vector<uint8_t>(song.begin(), song.end()));
  const auto byVariables =
      testsupport::runPlayer({"--", "-weird.mid"},
                             {"PC98PLAY_MIDI=capture:" + dir.file("env.txt"),
                              "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"},
                             "", dir.path);
  // The variables here disagree with the options on purpose: the output is a WAV file and the
  // clock is real. The run must follow the options for opt.txt to be written at all and to match
  // the capture of the first run. The options come in three spellings: a short one, a long one
  // with "=" and a long one with its value as the next argument.
  const auto byOptions =
      testsupport::runPlayer({"-o", "capture:" + dir.file("opt.txt"), "--display=none", "--clock",
                              "virtual", "--", "-weird.mid"},
                             {"PC98PLAY_MIDI=wav:never.wav", "PC98PLAY_CLOCK=real"}, "", dir.path);
  EXPECT_EQ(byVariables.exitStatus, 0) << byVariables.err;
  EXPECT_EQ(byOptions.exitStatus, 0) << byOptions.err;
  EXPECT_EQ(byOptions.err, "");
  const std::string captured = testsupport::readFile(dir.file("opt.txt"));
  // Two empty captures would compare equal below, so the size is checked first.
  EXPECT_GT(captured.size(), 100u);
  EXPECT_EQ(captured, testsupport::readFile(dir.file("env.txt")));
}

// No a.mid is made here, and the expected text has no complaint about it: the value is reported
// before the song matters. A bad value is reported under the long name even when the short one was
// typed (-g gives --gain), while an option with no value after it keeps the name as typed (-o).
TEST(OptionsRun, BadValuesAreOneLineAndStatusOne) {
  const struct {
    Strings args;
    std::string err;
  } cases[] = {
      {{"-g", "20", "a.mid"}, "pc98play: --gain: '20' is not a gain from 0.0 to 10.0\n"},
      {{"--clock=fast", "a.mid"},
       "pc98play: --clock: unknown clock 'fast' (use real or virtual)\n"},
      {{"-r", "twice", "a.mid"}, "pc98play: --repeat: unknown mode 'twice' (use one or all)\n"},
      {{"-d", "tty", "a.mid"},
       "pc98play: --display: unknown display 'tty' (use auto, window, terminal or none)\n"},
      // Checked by its row whatever the display: none never looks at it.
      {{"-t", "ascii", "-d", "none", "a.mid"},
       "pc98play: --terminal: unknown mode 'ascii' (use kitty, sixel or cells)\n"},
      {{"a.mid", "-o"}, "pc98play: -o: needs a value\n"},
  };
  for (const auto& c : cases) {
    const auto result = testsupport::runPlayer(c.args, {"PC98PLAY_MIDI=null"});
    EXPECT_EQ(result.exitStatus, 1) << c.err;
    // The whole of standard error is compared, so a second line would fail the case too.
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

// Values are checked whatever the output, each wrong one one line and
// status 1 before anything plays; a mistyped long option is status 2.
TEST(OptionsRun, EveryValueIsCheckedWhateverTheOutput) {
  testsupport::TempDir dir;
  const std::string song = std::string(PC98_SOURCE_DIR) + "/examples/march.mid";
  // The capture file is the evidence of playing: a run that stops at the bad value must not have
  // created it.
  const std::string capture = "PC98PLAY_MIDI=capture:" + dir.file("c.txt");
  // Several refused values are in range as numbers, so it is their spelling that is refused:
  // 0x1p-3 is 0.125, and " 0.5" and "+1" differ from good gains by one character. 1e-320 lies
  // below the smallest normal double. Control bytes of a value come back as "?", so the tab after
  // 48000 is expected as '48000?'.
  const struct {
    // The arguments without the song, which the loop appends.
    Strings args;
    // Added after the three common variables; a name already among those would then be in the list
    // twice.
    Strings env;
    int status;
    std::string err;
  } cases[] = {
      {{"-g", "0x1p-3"}, {}, 1, "pc98play: --gain: '0x1p-3' is not a gain from 0.0 to 10.0\n"},
      {{"-g", "1e-320"}, {}, 1, "pc98play: --gain: '1e-320' is not a gain from 0.0 to 10.0\n"},
      {{"-g", " 0.5"}, {}, 1, "pc98play: --gain: ' 0.5' is not a gain from 0.0 to 10.0\n"},
      {{"-g", "0.5 "}, {}, 1, "pc98play: --gain: '0.5 ' is not a gain from 0.0 to 10.0\n"},
      {{"-g", "+1"}, {}, 1, "pc98play: --gain: '+1' is not a gain from 0.0 to 10.0\n"},
      {{},
       {"PC98PLAY_GAIN=nan"},
       1,
       "pc98play: PC98PLAY_GAIN: 'nan' is not a gain from 0.0 to 10.0\n"},
      {{"--rate", " 44100"},
       {},
       1,
       "pc98play: --rate: ' 44100' is not a sample rate from 8000 to 192000\n"},
      {{"--rate=+44100"},
       {},
       1,
       "pc98play: --rate: '+44100' is not a sample rate from 8000 to 192000\n"},
      {{},
       {"PC98PLAY_RATE=48000\t"},
       1,
       "pc98play: PC98PLAY_RATE: '48000?' is not a sample rate from 8000 to 192000\n"},
      {{"--video-text=banana"}, {}, 1, "pc98play: --video-text: 'banana' is not 0 or 1\n"},
      {{"--video-scale=5"}, {}, 1, "pc98play: --video-scale: '5' is not a scale from 1 to 4\n"},
      {{"--normalize=yes"}, {}, 1, "pc98play: --normalize: 'yes' is not 0 or 1\n"},
      {{}, {"PC98PLAY_NORMALIZE=2"}, 1, "pc98play: PC98PLAY_NORMALIZE: '2' is not 0 or 1\n"},
      {{},
       {"PC98PLAY_VIDEO_SCALE=0"},
       1,
       "pc98play: PC98PLAY_VIDEO_SCALE: '0' is not a scale from 1 to 4\n"},
      {{"-o", ""}, {}, 1, "pc98play: --output: the value is empty\n"},
      {{"-g", ""}, {}, 1, "pc98play: --gain: the value is empty\n"},
      {{"--rate="}, {}, 1, "pc98play: --rate: the value is empty\n"},
      {{"-o", "\x1b]0;title\a"},
       {},
       1,
       "pc98play: --output: unknown output '?]0;title?' (use auto, synth, wav:FILE, file:PATH, "
       "video:FILE, alsa, alsa:PORT, rawmidi:DEVICE, serial:DEVICE, capture:FILE or null)\n"},
      {{"--ouptut=file:x.flac"},
       {},
       2,
       "pc98play: --ouptut: unknown option (did you mean --output?)\n"},
  };
  for (const auto& c : cases) {
    Strings args = c.args;
    args.push_back(song);
    Strings env = {capture, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const auto result = testsupport::runPlayer(args, env, "", dir.path);
    // Printed as a quoted list, so blanks and empty values can be seen in a failure. For a case
    // that sets just a variable it shows the song alone.
    const std::string line = ::testing::PrintToString(args);
    EXPECT_EQ(result.exitStatus, c.status) << line;
    EXPECT_EQ(result.err, c.err) << line;
    EXPECT_EQ(result.out, "") << line;
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.txt"))) << line << ": it played";
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.flac"))) << line;
    // The folder is shared by the cases and a failed EXPECT does not end the loop, so a capture
    // left by one case would make the next ones fail as well.
    std::filesystem::remove(dir.file("c.txt"));
  }
}

// However long the path in a message, its reason is kept: the path is what
// is shortened. Control bytes of the names are "?" in every line.
TEST(OptionsRun, MessagesKeepTheReasonAndShowNoControlBytes) {
  testsupport::TempDir dir;
  const std::string song = std::string(PC98_SOURCE_DIR) + "/examples/march.mid";
  // Longer than the 255 bytes Linux file systems commonly allow for one name, so opening any path
  // through it fails with "File name too long", whatever the length of the whole path.
  const std::string longName(300, 'a');
  const std::string longPath = dir.path + "/" + longName + "/" + longName + "/" + longName;
  // A capture file that takes no byte: its line comes while the song plays.
  const std::string full = dir.file("full\x1b[31m\x07.txt");
  // Opening /dev/full succeeds and writing to it fails with "No space left on device", so the
  // error comes from the writing and not from the opening.
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  const struct {
    Strings args;
    // In most cases this holds the first part of the path and the end holds its last letters and
    // the reason, so a message may be shortened in the middle of the path but not at either side.
    std::string start;  // how the line begins
    std::string end;    // how it ends
  } cases[] = {
      {{"-o", "wav:" + longPath + ".wav", song},
       "pc98play: cannot open WAV file '" + dir.path,
       "aaaa.wav': File name too long\n"},
      {{"-o", "capture:" + longPath + ".txt", song},
       "pc98play: cannot open capture file '" + dir.path,
       "aaaa.txt': File name too long\n"},
      {{"-o", "file:" + longPath + ".flac", song},
       "pc98play: ",
       "aaaa.flac': File name too long\n"},
      {{"-o", "synth", "-f", longPath + ".sf2", song},
       "pc98play: --soundfont: cannot read '" + dir.path,
       "aaaa.sf2': File name too long\n"},
      {{"-o", "null", longPath + std::string(4000, 'b') + ".mid"},
       "ERROR: " + dir.path,
       "bbbb.mid: Can't open: File name too long\n"},
      {{"-o", "capture:" + full, song},
       "pc98play: capture file '" + dir.path + "/full?[31m?.txt': ",
       ": No space left on device\n"},
  };
  for (const auto& c : cases) {
    const auto result = testsupport::runPlayer(
        c.args, {"PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"}, "", dir.path);
    const std::string line = c.end;
    EXPECT_EQ(result.err.rfind(c.start, 0), 0u) << line << ": " << result.err;
    EXPECT_GE(result.err.size(), c.end.size()) << line;
    // The min keeps the subtraction from wrapping when the message is shorter than the expected
    // end: with 10 characters against 30 the position is 10 - 10 = 0, and the comparison fails
    // normally instead of substr throwing.
    EXPECT_EQ(result.err.substr(result.err.size() - std::min(result.err.size(), c.end.size())),
              c.end)
        << result.err;
    // The expected end closes with a newline, so a count of one means a single line with nothing
    // after it.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.find_first_of("\x1b\x07"), std::string::npos) << result.err;
  }
}

}  // namespace

namespace {

// `-o list`: every line an output as -o takes it, then what it is; the
// synthesizer with the SoundFont it would load, also with no ALSA at all.
TEST(OptionsRun, ListPrintsTheOutputsThereAre) {
  testsupport::TempDir dir;
  // One zero byte is no usable SoundFont, yet the list is expected to name it like a good one:
  // listing does not judge its contents.
  dir.write("my.sf2", {0});
  const struct {
    Strings args;
    Strings env;
    // The last line of the list, compared whole.
    std::string synthLine;
  } cases[] = {
      {{"-o", "list"},
       {"PC98PLAY_SOUNDFONT=" + dir.file("my.sf2")},
       "synth                    embedded synthesizer, SoundFont " + dir.file("my.sf2")},
      {{"a.mid"},
       {"PC98PLAY_MIDI=list", "PC98PLAY_SOUNDFONT=" + dir.file("none.sf2"),
        "ALSA_CONFIG_PATH=/dev/null"},
       "synth                    embedded synthesizer: cannot read SoundFont " +
           dir.file("none.sf2")},
  };
  for (const auto& c : cases) {
    const auto result = testsupport::runPlayer(c.args, c.env);
    // The list succeeds even when the SoundFont cannot be read or there is no sequencer.
    EXPECT_EQ(result.exitStatus, 0);
    Strings lines;
    std::size_t start = 0;
    // Collects the text before each newline; a last line without one would not be collected.
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(result.out.substr(start, end - start));
    }
    // Has to end the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.synthLine);
    for (const std::string& line : lines) {
      const std::string output = line.substr(0, line.find(' '));
      // The description starts at column 25: "synth" has 5 characters, so 20 spaces follow it. A
      // line without a space gives npos and fails.
      EXPECT_EQ(line.find_first_not_of(' ', output.size()), 25u) << line;
      const bool known = output.rfind("alsa:", 0) == 0 || output.rfind("rawmidi:hw:", 0) == 0 ||
                         output.rfind("serial:/dev/tty", 0) == 0 || output == "synth";
      EXPECT_TRUE(known) << line;
      if (output.rfind("serial:", 0) == 0) {
        // Dropping the 7 characters of "serial:" leaves the device's path.
        EXPECT_TRUE(std::filesystem::exists(output.substr(7))) << line;
      }
    }
    // No sequencer to ask is said, not hidden.
    if (!result.err.empty() || c.env.size() == 3) {
      // The second case is the one with three variables. Its empty ALSA configuration must bring
      // the notice, while in the first case the notice depends on the machine and is checked if
      // there is any.
      EXPECT_EQ(result.err.rfind("pc98play: no ALSA sequencer: ", 0), 0u) << result.err;
    }
  }
}

}  // namespace
