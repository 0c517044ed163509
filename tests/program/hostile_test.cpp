// Hostile song files, each a few bytes: the player shows the one message the
// file earns or sends exactly its bytes at their times, ends, and plays the
// next file in full. Also names and texts full of terminal controls.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"

extern char** environ;

namespace {

using testsupport::appendWord16;
using testsupport::appendWord32;
using testsupport::Bytes;
using testsupport::CapturedByte;
using testsupport::TempDir;
using testsupport::TrackBuilder;

// Every song here has 100 ticks a quarter: 5 ms a tick at 120 BPM.
constexpr uint16_t kDivision = 100;
// A run still going after this long is killed (status 137) and fails.
constexpr int kBoundMs = 30000;

struct Sent {
  uint64_t microseconds;  // from the song's first reset byte
  Bytes bytes;
};

struct HostileCase {
  std::string name;  // the file is NAME.mid; the player shows it upper-cased
  Bytes file;
  // The one line on standard error, "NAME" standing for the file's name as
  // typed (its text-layer message shows it upper-cased);
  // empty when the file plays without a word. A message naming the file comes
  // while it loads, so nothing is sent for it; any other follows the reset.
  std::string message;
  std::vector<Sent> sent;  // after the song's reset messages
  int nextBpm = 120;       // the tempo of the good file played next
};

// Failures name the case instead of dumping the record.
void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

Bytes bytes(std::initializer_list<uint8_t> list) {
  return Bytes(list);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A chunk whose length field says `length`, whatever follows.
Bytes chunk(const char* id, uint32_t length, const Bytes& data) {
  Bytes out(id, id + 4);
  appendWord32(out, length);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes mtrk(const Bytes& data) {
  return chunk("MTrk", static_cast<uint32_t>(data.size()), data);
}

// "MThd" with any length field and the header words that follow it.
Bytes header(uint32_t length, std::initializer_list<uint16_t> words) {
  Bytes out = {'M', 'T', 'h', 'd'};
  appendWord32(out, length);
  for (uint16_t word : words) appendWord16(out, word);
  return out;
}

// Format 0, one track of raw data.
Bytes single(const Bytes& track) {
  return testsupport::song(0, kDivision, {track});
}

// A note on at tick 0 and its note off (running status) at tick 100.
const Bytes kNote = TrackBuilder{}.event(0, {0x90, 0x3C, 0x40}).event(100, {0x3C, 0x00}).end();
const std::vector<Sent> kNoteSent = {{0, {0x90, 0x3C, 0x40}}, {500000, {0x3C, 0x00}}};

Bytes head(const Bytes& file, std::size_t length) {
  return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
}

std::vector<HostileCase> hostileCases() {
  const Bytes eot = {0x00, 0xFF, 0x2F, 0x00};
  const Bytes tempo60 = {0x0F, 0x42, 0x40};  // 1,000,000 us a quarter
  const Bytes noteThenOff = {0x00, 0x90, 0x3C, 0x40, 0x64, 0x3C, 0x00};
  const Bytes goodFile = single(kNote);
  std::vector<HostileCase> cases = {
      // The header.
      {"empty", {}, "ERROR: NAME: Not a standard MIDI file", {}},
      {"one_byte", {'M'}, "ERROR: NAME: Not a standard MIDI file", {}},
      {"header_cut_at_8", head(goodFile, 8), "ERROR: NAME: Unexpected EOF", {}},
      {"header_cut_at_13", head(goodFile, 13), "ERROR: NAME: Unexpected EOF", {}},
      // The length field is never used: the format is read right after it,
      // here from the "MT" of the track chunk.
      {"header_length_0",
       concat({header(0, {}), mtrk(kNote)}),
       "ERROR: NAME: Can't play format 19796",
       {}},
      // Five header bytes: the division takes the "M" of "MTrk", and the
      // next identifier "Trk\0" is not "MTrk": nothing loads, the song is empty.
      {"header_length_5", concat({header(5, {0, 1}), Bytes{0x00}, mtrk(kNote)}), "", {}},
      {"header_length_ffffffff", concat({header(0xFFFFFFFF, {0, 1, kDivision}), mtrk(kNote)}), "",
       kNoteSent},
      {"format_3",
       concat({header(6, {3, 1, kDivision}), mtrk(kNote)}),
       "ERROR: NAME: Can't play format 3",
       {}},
      // The track count is never consulted.
      {"track_count_0", concat({header(6, {0, 0, kDivision}), mtrk(kNote)}), "", kNoteSent},
      {"track_count_65535", concat({header(6, {1, 65535, kDivision}), mtrk(kNote)}), "", kNoteSent},
      {"division_0",
       concat({header(6, {0, 1, 0}), mtrk(kNote)}),
       "ERROR: NAME: Can't handle division 0",
       {}},
      {"division_smpte",
       concat({header(6, {0, 1, 0xE250}), mtrk(kNote)}),
       "ERROR: NAME: Can't handle SMPTE time code",
       {}},
      // Chunks.
      {"chunk_length_past_end",
       concat({header(6, {0, 1, kDivision}), chunk("MTrk", 256, kNote)}),
       "ERROR: NAME: Unexpected EOF",
       {}},
      {"chunk_length_ffffffff",
       concat({header(6, {0, 1, kDivision}), chunk("MTrk", 0xFFFFFFFF, kNote)}),
       "ERROR: NAME: Unexpected EOF",
       {}},
      // Loading ends at the foreign chunk; its length and the bad track after
      // it are never read.
      {"unknown_chunk_between_tracks",
       concat({header(6, {1, 2, kDivision}), mtrk(kNote), chunk("JUNK", 0xFFFFFFFF, {}),
               mtrk(bytes({0x00, 0xF4}))}),
       "", kNoteSent},
      // Variable-length quantities: five bytes keep the low 32 bits (10h in
      // the first byte is shifted out: 5 ticks); one cut short ends the data.
      {"varlen_five_bytes",
       single(concat({bytes({0x90, 0x80, 0x80, 0x80, 0x05, 0x90, 0x3C, 0x40}), eot})),
       "",
       {{25000, {0x90, 0x3C, 0x40}}}},
      {"varlen_cut_off",
       single(bytes({0x00, 0xF0, 0x81})),
       "ERROR: Unexpected data end at position 4 track 0",
       {}},
      // Sixteen deltas of 0FFFFFFFh before events that are never waited for,
      // then 20h more: the note-off waits for the sum, tick 1_0000_0010h,
      // past 32 bits of ticks (5 ms a tick).
      {"repeated_max_deltas",
       [] {
         Bytes track = {0x00, 0x90, 0x3C, 0x40};
         for (int i = 0; i < 16; ++i)
           track.insert(track.end(), {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00});
         track.insert(track.end(), {0x20, 0x3C, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x2F, 0x00});
         return single(track);
       }(),
       "",
       {{0, {0x90, 0x3C, 0x40}}, {0x100000010ull * 5000, {0x3C, 0x00}}}},
      // Running status.
      {"data_byte_first",
       single(concat({bytes({0x00, 0x3C, 0x40}), eot})),
       "ERROR: Illegal event at position 1 track 0",
       {}},
      // A data byte after a system exclusive starts another one.
      {"running_status_after_sysex",
       single(concat({bytes({0x00, 0xF0, 0x01, 0xF7, 0x00, 0x02, 0x41, 0xF7}), noteThenOff, eot})),
       "",
       {{0, {0xF0, 0xF7, 0xF0, 0x41, 0xF7, 0x90, 0x3C, 0x40}}, {500000, {0x3C, 0x00}}}},
      // A meta event leaves the running status as it was.
      {"running_status_after_meta",
       single(concat(
           {bytes({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x02, 0x1B, 0x07, 0x64, 0x3C, 0x00}),
            eot})),
       "", kNoteSent},
      // Data bytes are sent as read, status bytes among them.
      {"status_byte_inside_data",
       single(concat(
           {bytes({0x00, 0x90, 0x3C, 0xFF, 0x00, 0xF0, 0x02, 0xFF, 0x90, 0x00, 0x80, 0x3C, 0x00}),
            eot})),
       "",
       {{0, {0x90, 0x3C, 0xFF, 0xF0, 0xFF, 0x90, 0x80, 0x3C, 0x00}}}},
      // Cut-off events: each byte leaves as it is read.
      {"channel_event_cut",
       single(bytes({0x00, 0x90, 0x3C})),
       "ERROR: Unexpected data end at position 4 track 0",
       {{0, {0x90, 0x3C}}}},
      // The program is read for the panel before anything is sent.
      {"program_change_cut",
       single(bytes({0x00, 0xC0})),
       "ERROR: Unexpected data end at position 3 track 0",
       {}},
      {"sysex_cut",
       single(bytes({0x00, 0xF0, 0x05, 0x43, 0x12})),
       "ERROR: Unexpected data end at position 6 track 0",
       {{0, {0xF0, 0x43, 0x12}}}},
      {"sysex_length_0",
       single(concat({bytes({0x00, 0xF0, 0x00, 0x00, 0xF7, 0x00, 0x00, 0x90, 0x3C, 0x40}), eot})),
       "",
       {{0, {0xF0, 0xF7, 0x90, 0x3C, 0x40}}}},
      // Tempo events take exactly three bytes whatever their length says.
      {"tempo_length_0",
       single(concat({bytes({0x00, 0xFF, 0x51, 0x00}), tempo60, noteThenOff, eot})),
       "",
       {{0, {0x90, 0x3C, 0x40}}, {1000000, {0x3C, 0x00}}}},
      {"tempo_length_2",
       single(concat({bytes({0x00, 0xFF, 0x51, 0x02}), tempo60, noteThenOff, eot})),
       "",
       {{0, {0x90, 0x3C, 0x40}}, {1000000, {0x3C, 0x00}}}},
      // The fourth byte, 64h, is the next delta time.
      {"tempo_length_4",
       single(concat({bytes({0x00, 0xFF, 0x51, 0x04}), tempo60,
                      bytes({0x64, 0x90, 0x3C, 0x40, 0x64, 0x3C, 0x00}), eot})),
       "",
       {{1000000, {0x90, 0x3C, 0x40}}, {2000000, {0x3C, 0x00}}}},
      // A length of 0 with nothing after it: the tempo is 00 FF 2F (918
      // BPM), played at 600; the user's offset stays 0, so the next file
      // keeps its own 120 BPM.
      {"tempo_length_0_at_end",
       single(concat({bytes({0x00, 0xFF, 0x51, 0x00}), eot})),
       "ERROR: Unexpected data end at position 9 track 0",
       {}},
      // Tempo 0 leaves the tempo as it was (60 BPM here).
      {"tempo_0",
       single(concat({bytes({0x00, 0xFF, 0x51, 0x03}), tempo60,
                      bytes({0x00, 0x90, 0x3C, 0x40, 0x64, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x00, 0x64,
                             0x3C, 0x00}),
                      eot})),
       "",
       {{0, {0x90, 0x3C, 0x40}}, {2000000, {0x3C, 0x00}}}},
      // 16,777,215 us a quarter (3 BPM as a whole number) plays as itself:
      // 167.77215 ms a tick.
      {"tempo_ffffff",
       single(concat({bytes({0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x90, 0x3C, 0x40, 0x0A,
                             0x3C, 0x00}),
                      eot})),
       "",
       {{0, {0x90, 0x3C, 0x40}}, {1677721, {0x3C, 0x00}}}},
      // The end of the track.
      {"no_end_of_track",
       single(bytes({0x00, 0x90, 0x3C, 0x40, 0x00, 0x3C, 0x00})),
       "ERROR: Unexpected data end at position 8 track 0",
       {{0, {0x90, 0x3C, 0x40, 0x3C, 0x00}}}},
      {"events_after_end_of_track",
       testsupport::song(1, kDivision, {concat({eot, bytes({0x00, 0xF4, 0x00, 0x90})}), kNote}), "",
       kNoteSent},
  };
  // Every status from F1h to FEh, after a note: only F7h starts an event.
  for (int status = 0xF1; status <= 0xFE; ++status) {
    const auto s = static_cast<uint8_t>(status);
    char name[16];
    std::snprintf(name, sizeof name, "status_%02x", status);
    const Bytes track = concat({bytes({0x00, 0x90, 0x3C, 0x40, 0x0A, s, 0x02, 0x43, 0x12}), eot});
    if (s == 0xF7) {
      cases.push_back(
          {name, single(track), "", {{0, {0x90, 0x3C, 0x40}}, {50000, {0xF7, 0x43, 0x12}}}});
    } else {
      cases.push_back({name,
                       single(track),
                       "ERROR: Illegal event at position 6 track 0",
                       {{0, {0x90, 0x3C, 0x40}}}});
    }
  }
  return cases;
}

// The good file after each hostile one: three notes a quarter apart.
Bytes goodSong() {
  return single(TrackBuilder{}
                    .event(0, {0x90, 0x3C, 0x40})
                    .event(100, {0x3D, 0x40})
                    .event(100, {0x3E, 0x40})
                    .end());
}

std::vector<std::string> headless(const std::string& capture) {
  return {"PC98PLAY_MIDI=capture:" + capture, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"};
}

std::string hex(const std::vector<uint8_t>& data) {
  std::string out;
  char digits[4];
  for (uint8_t byte : data) {
    std::snprintf(digits, sizeof digits, "%02x ", byte);
    out += digits;
  }
  return out;
}

// Checks the capture against the songs in order, each song's times counted
// from its own first byte, then the closing reset.
void expectCapture(const std::vector<CapturedByte>& capture,
                   const std::vector<std::vector<Sent>>& songs) {
  std::vector<uint8_t> wanted, got;
  std::vector<std::pair<std::size_t, uint64_t>> times;  // index of a song's first byte; offset
  std::vector<std::size_t> starts;
  for (const auto& song : songs) {
    starts.push_back(wanted.size());
    for (uint8_t byte : testsupport::resetBytes()) {
      times.emplace_back(starts.back(), 0);
      wanted.push_back(byte);
    }
    for (const Sent& event : song) {
      for (uint8_t byte : event.bytes) {
        times.emplace_back(starts.back(), event.microseconds);
        wanted.push_back(byte);
      }
    }
  }
  const auto& reset = testsupport::resetBytes();
  wanted.insert(wanted.end(), reset.begin(), reset.end());
  for (const CapturedByte& byte : capture) got.push_back(byte.byte);
  ASSERT_EQ(hex(got), hex(wanted));
  for (std::size_t i = 0; i < times.size(); ++i) {
    const auto [start, offset] = times[i];
    const uint64_t at = capture[i].microseconds - capture[start].microseconds;
    EXPECT_NEAR(static_cast<double>(at), static_cast<double>(offset), 1.0) << "byte " << i;
  }
}

class HostileFile : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileFile, EndsOnlyItsSongWithItsMessageOrItsBytes) {
  const HostileCase& c = GetParam();
  TempDir dir;
  const std::string file = c.name + ".mid";
  dir.write(file, c.file);
  dir.write("good.mid", goodSong());
  const auto result =
      testsupport::runPlayer({file, "good.mid"}, headless(dir.file("c.txt")), "", dir.path);
  EXPECT_EQ(result.exitStatus, 0) << "137: the run did not end";
  EXPECT_EQ(result.out, "");
  std::string message = c.message;
  const std::size_t at = message.find("NAME");
  if (at != std::string::npos) message.replace(at, 4, file);
  EXPECT_EQ(result.err, message.empty() ? "" : message + "\n");

  std::vector<std::vector<Sent>> songs;
  if (at == std::string::npos) songs.push_back(c.sent);
  const uint64_t tick = 60000000ull / (kDivision * static_cast<uint64_t>(c.nextBpm));
  songs.push_back(
      {{0, {0x90, 0x3C, 0x40}}, {100 * tick, {0x3D, 0x40}}, {200 * tick, {0x3E, 0x40}}});
  expectCapture(testsupport::readCapture(dir.file("c.txt")), songs);
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileFile, testing::ValuesIn(hostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& param) {
                           return param.param.name;
                         });

// A name full of terminal controls: an OSC title, a clear, a colour, a line
// break, C0 bytes, DEL and the 8-bit CSI. Upper-casing makes "[31m" CSI M.
const std::string kHostileName =
    "a\x1b]0;pwned\x07"
    "b\x1b[2Jc\x1b[31md\r\ne\x01\x08\x7f\x9b"
    "5mf.mid";

// A song whose text and track-name events carry the same kind of controls.
Bytes songWithHostileTexts() {
  const std::string text =
      "\x1b]0;pwned2\x07\x1b[2J\x1b[?1049l\r\n\x9b"
      "2J";
  Bytes track = {0x00, 0xFF, 0x01, static_cast<uint8_t>(text.size())};
  track.insert(track.end(), text.begin(), text.end());
  track.insert(track.end(), {0x00, 0xFF, 0x03, static_cast<uint8_t>(text.size())});
  track.insert(track.end(), text.begin(), text.end());
  const Bytes rest = TrackBuilder{}.event(0, {0x90, 0x3C, 0x40}).event(100, {0x3C, 0x00}).end();
  track.insert(track.end(), rest.begin(), rest.end());
  return single(track);
}

// The bytes of `text` below 20h or at 7Fh, other than line feeds.
std::string controlsIn(const std::string& text) {
  std::string found;
  for (char ch : text) {
    const auto byte = static_cast<uint8_t>(ch);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) found += hex({byte});
  }
  return found;
}

TEST(HostileName, ItsControlBytesNeverReachStandardError) {
  TempDir dir;
  dir.write(kHostileName, songWithHostileTexts());
  dir.write("s" + kHostileName, {'h', 'e', 'l', 'l', 'o'});
  dir.write("good.mid", goodSong());
  const auto result =
      testsupport::runPlayer({kHostileName, "n" + kHostileName, "s" + kHostileName, "good.mid"},
                             headless(dir.file("c.txt")), "", dir.path);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(controlsIn(result.err), "") << result.err;
  // One line for each file that failed, naming it as typed, control bytes
  // made harmless.
  const std::size_t split = result.err.find('\n');
  ASSERT_NE(split, std::string::npos) << result.err;
  const std::string first = result.err.substr(0, split);
  const std::string second = result.err.substr(split + 1);
  EXPECT_EQ(first.rfind("ERROR: na", 0), 0u) << first;
  EXPECT_TRUE(first.ends_with("5mf.mid: Can't open: No such file or directory")) << first;
  EXPECT_EQ(second.rfind("ERROR: sa", 0), 0u) << second;
  EXPECT_TRUE(second.ends_with("5mf.mid: Not a standard MIDI file\n")) << second;
  EXPECT_EQ(second.find('\n'), second.size() - 1) << second;
  for (const char* piece : {"]0;pwned", "b", "[2Jc", "[31md", "e"}) {
    EXPECT_NE(first.find(piece), std::string::npos) << piece;
  }
  // The song of that name plays as any other.
  expectCapture(
      testsupport::readCapture(dir.file("c.txt")),
      {kNoteSent, {{0, {0x90, 0x3C, 0x40}}, {500000, {0x3D, 0x40}}, {1000000, {0x3E, 0x40}}}});
}

// The player on a pseudo-terminal of 80 x 25; everything it writes is kept.
struct PtyRun {
  int master = -1;
  pid_t pid = -1;
  int status = -1;
  std::string output;

  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& cwd) {
    const testsupport::PlayerCommand command(args, env, "xterm-256color");
    winsize size{25, 80, 0, 0};
    pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return false;
    if (pid == 0) {
      if (chdir(cwd.c_str()) == 0)
        execve(command.program.c_str(), command.argv.data(), command.envp.data());
      _exit(127);
    }
    return true;
  }

  // Reads until `done` holds, the player ends, or the bound passes.
  template <typename Done>
  bool readUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd entry{master, POLLIN, 0};
      if (poll(&entry, 1, 20) > 0) {
        char buffer[65536];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
          output.append(buffer, static_cast<std::size_t>(got));
        } else {
          break;  // the player is gone: no writer is left
        }
      }
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return done();
      }
    }
    return done();
  }

  bool finish() {
    readUntil([this] { return pid < 0; });
    if (pid > 0 && waitpid(pid, &status, 0) == pid) pid = -1;
    return pid < 0;
  }

  ~PtyRun() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (master >= 0) close(master);
  }
};

// `output` without the sequences of the player's own kind: CSI, parameters
// of digits, ';', '?' or '>', and a final letter.
// The player's own strings taken out: titles (OSC 2) and the graphics query
// (APC G), each ended by ST. One whose body holds a control byte stays.
std::string withoutOwnStrings(const std::string& output) {
  std::string text;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const bool title = output.compare(i, 4, "\x1b]2;") == 0;
    const bool query = output.compare(i, 3, "\x1b_G") == 0;
    if (title || query) {
      const std::size_t end = output.find("\x1b\\", i + 1);
      bool clean = end != std::string::npos;
      for (std::size_t j = i + 3; clean && j < end; ++j) {
        const auto byte = static_cast<unsigned char>(output[j]);
        clean = byte >= 0x20 && byte != 0x7F;
      }
      if (clean) {
        i = end + 1;
        continue;
      }
    }
    text += output[i];
  }
  return text;
}

std::string withoutCsi(const std::string& output) {
  std::string text;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < output.size() && (std::isdigit(static_cast<unsigned char>(output[j])) ||
                                   output[j] == ';' || output[j] == '?' || output[j] == '>')) {
        ++j;
      }
      if (j < output.size() && std::isalpha(static_cast<unsigned char>(output[j]))) {
        i = j;
        continue;
      }
    }
    text += output[i];
  }
  return text;
}

// Code points of C1 controls (80h to 9Fh) and bytes that are not UTF-8.
std::string c1OrBadUtf8(const std::string& text) {
  std::string found;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<uint8_t>(text[i]);
    int length = byte < 0x80         ? 1
                 : (byte >> 5) == 6  ? 2
                 : (byte >> 4) == 14 ? 3
                 : (byte >> 3) == 30 ? 4
                                     : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
      found += "bad " + hex({byte});
      ++i;
      continue;
    }
    uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) code = code << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    if (code >= 0x80 && code <= 0x9F) found += "c1 " + hex({static_cast<uint8_t>(code)});
    i += static_cast<std::size_t>(length);
  }
  return found;
}

TEST(LiveHostileName, ItsControlBytesNeverReachTheTerminal) {
  TempDir dir;
  dir.write(kHostileName, songWithHostileTexts());
  dir.write("good.mid", goodSong());
  PtyRun run;
  ASSERT_TRUE(run.start({"good.mid", kHostileName, "n" + kHostileName},
                        {"PC98PLAY_DISPLAY=terminal", "PC98PLAY_CLOCK=virtual",
                         "PC98PLAY_MIDI=capture:" + dir.file("c.txt")},
                        dir.path));
  // The missing file's message makes the player wait for Return at the end,
  // with the text layer shown: the last name and the message are on screen.
  const bool prompted =
      run.readUntil([&] { return withoutCsi(run.output).find("[return]") != std::string::npos; });
  ASSERT_TRUE(prompted) << run.output;
  ASSERT_EQ(write(run.master, "\r", 1), 1);
  ASSERT_TRUE(run.finish());
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;

  // The title carries the name too, as text.
  EXPECT_NE(run.output.find("\x1b]2;pc98play"), std::string::npos);
  const std::string out = withoutOwnStrings(run.output);
  // Nothing of the name's own sequences came through.
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[2JC"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[31MD"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[2J\x1b[?1049l\r"), std::string::npos);
  // Apart from the player's own sequences: no control byte, valid UTF-8.
  const std::string text = withoutCsi(out);
  EXPECT_EQ(controlsIn(text), "");
  EXPECT_EQ(c1OrBadUtf8(text), "");
  // The name was drawn, in the name row and in the message (blank cells
  // are skipped over, so only runs without spaces are looked for).
  EXPECT_NE(text.find("]0;PWNED"), std::string::npos) << text;
  EXPECT_NE(text.find("5MF.MID:"), std::string::npos) << text;
  EXPECT_NE(text.find("Can't"), std::string::npos) << text;
}

}  // namespace
