// What the machine and the host's folders share with each other; nothing
// outside src/machine and src/host includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "machine/machine.h"

struct stat;

namespace machine::detail {

inline constexpr uint64_t kNoDeadline = UINT64_MAX;
// The last clock time there is (some 584 years): times beyond it saturate here.
inline constexpr uint64_t kClockEndNs = kNoDeadline - 1;

// Clock (clock.cpp)
void clockPrepare(ClockKind kind);
void clockReset();
bool clockIsVirtual();

// Decay passes after the one at `passTick` wait (the ticks stop just before
// the next) until the limit moves or is released: on a real clock with
// nothing showing the planes, the main line may run the passes it slept
// through one by one, each with its drawing, as if it had woken for each.
void limitPassesTo(uint64_t passTick);
void releasePasses();
// True from a wait that ran such a pass until the next wait begins.
bool catchingUpPasses();

// The clock as nowNs() last read it, without reading it again (the virtual
// clock: its time). For checks that may be a few microseconds behind.
uint64_t lastReadingNs();
// Moves the virtual clock forward to `ns`; never backwards. A picture sink
// takes the frames it passes first (display::takeFramesBefore).
void advanceVirtualClock(uint64_t ns);
// The CLOCK_MONOTONIC time of machine clock time `ns` (real clock).
uint64_t monotonicAt(uint64_t ns);
// CLOCK_MONOTONIC now, whichever clock the machine runs on: for waits on the world.
uint64_t monotonicNowNs();

// Tick timer (tick_timer.cpp)
// Clock time at which TickCounter reaches `tick`, which must lie ahead of it.
uint64_t tickDeadlineNs(uint64_t tick);
// True when `tick` <= TickCounter.
bool tickReached(uint64_t tick);
void tickTimerReset();
// Off: an idle wait loop makes every pass (Config::everyPass).
void setIdleSleep(bool allowed);

// Real-time scheduling (realtime.cpp): SCHED_FIFO when the system allows
// it, nothing otherwise; realtimeReset() gives the old policy back.
void realtimePrepare();
bool realtimeRaised();
void realtimeReset();

// Sleeping (wait.cpp)
// `holdPasses`: the virtual clock holds decay passes as the real one does.
void waitPrepare(bool holdPasses);
void waitReset();
// A descriptor a sleep watches was closed or opened (the window's, the
// break pipe's): the next sleep watches them afresh, even under a reused number.
void waitDescriptorsChanged();

// The desktop's media controls (host/desktop/mpris.cpp): connected at
// prepare when the Config wants them and a session bus is there, silently
// absent otherwise; a bus that goes away is let go of.
void desktopPrepare(bool wanted);
void desktopReset();
// The bus's descriptor for the sleeps to watch, or -1.
int desktopPollFd();
// A sleep saw the descriptor readable.
void desktopSeenReady();
// Answers the bus's calls (their keys into the key queue) and tells it
// what changed; cheap when nothing did. Never blocks.
void desktopPump();
// True while the bus can deliver a key (a song playing).
bool desktopKeysCanCome();
// A seek moved the song's clock (Seeked is signalled).
void desktopSongMoved();

// Writes all of `bytes`, going on after interrupted writes; false when the
// descriptor takes no more. Async-signal-safe. (machine.cpp)
bool writeAll(int fd, const char* bytes, std::size_t length);

enum class WriteOutcome : uint8_t { Written, Failed, BrokenOff };
// Writes all of `bytes` to a non-blocking descriptor, waiting for it to take
// more as long as it needs: once a break request is underway (the program is
// ending) it gets half a second more, then the rest is given up (BrokenOff). Failed, with errno,
// when it takes no more.
WriteOutcome writeWaiting(int fd, const char* bytes, std::size_t length);

// Output failures (output_failure.cpp)
// Records that an output stopped working, as one line ("pc98play: WHAT:
// REASON"); only the first failure is kept. The next checkBreak runs the
// break handler for it, and finishProgram() then gives status 1.
void reportOutputFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool outputFailed();
// A failure whose break path has not started yet: sleeps end at once.
bool outputFailureWaiting();
// True once for a failure: the break path is to start now.
bool takeOutputFailure();
// Writes the failure's line to `fd` once (after the screen is given back).
void writeOutputFailure(int fd);
void outputFailureReset();

// Break requests (break.cpp)
// Runs the break handler when a request is pending, or when an output has
// failed (without a handler, that ends the program with status 1).
void checkBreak();
// Runs a pending Ctrl-Z: the pause handler, the restores, the stop, and after
// it the resume hooks and the resume handler.
void checkSuspend();
// A break or Ctrl-Z noted by its signal and not yet taken: no sleep may begin.
bool signalPending();
// True from a break request (or an output failure) until the process ends:
// waits on the world then end soon.
bool breakUnderway();
// While on, a break signal ends the process from its handler (the emergency
// restores, then status 130): for a wait inside a library that cannot be
// broken off. A break already pending when it is turned on runs first.
void endAtOnceOnBreak(bool on);
// Read end of the self-pipe, or -1 before setBreakHandler.
int breakPipeFd();
void breakReset();
// A break request from normal code (Ctrl-C in a window): the same path as
// SIGINT; before setBreakHandler it ends the program as SIGINT would.
void requestBreak();
// Whether the break handler has started (a break or a failed output): what
// ends now ends at once.
bool breakUnderWay();
// Registers an async-signal-safe restore (terminal modes, alternate screen)
// that a crash signal, or a break signal before setBreakHandler, runs before
// the process ends by that signal. Registering twice keeps one entry.
void addEmergencyRestore(void (*restore)());
// Runs the registered restores, latest first; async-signal-safe.
void runEmergencyRestores();
// The terminal is held (its modes set, the screen drawn there, its keys
// read) only while the player's job is its foreground. Looks which standard
// stream is a terminal and whether the job is in front; from then on SIGTTOU
// and SIGTTIN never stop it in the background, and SIGCONT (fg, bg) makes
// the next look a real one. Before anything touches the terminal.
void jobControlPrepare(int keyboardFd);
// At the main line's looks (checkSuspend runs it): after a SIGCONT, or when
// the last look is some time ago, whether the job is in front; the terminal
// is taken or given back when that changed. One ioctl, no wake-up of its own.
void checkForeground();
// True while the terminal is the player's (or there is no terminal).
bool terminalHeld();

// Keyboard (keyboard.cpp)
// True when `fd` is a terminal whose foreground job is another process group.
// Safe in a signal handler.
bool terminalOfAnotherJob(int fd);
// Raw mode only while the terminal is held (terminalHeld()).
bool keyboardPrepare(int fd, char* error, std::size_t errorSize);
// The terminal taken (its modes read again and made raw, keys read from
// now) or given back (its modes as they were, no keys read until taken).
void keyboardHold(bool held);
void keyboardRestore();
void keyboardReset();
// Reads whatever is waiting without blocking and decodes it; true when a key
// code is ready for readKey().
bool keyboardHasKey();
// The descriptor to poll for key bytes, or -1 once none can come.
int keyboardPollFd();
// A sleep that watched the keyboard's descriptor found nothing on it.
void keyboardSeenQuiet(uint64_t now);
// A sleep woke with the keyboard's descriptor readable, or could not tell.
void keyboardSeenReady();
// When a lone ESC waits for the rest of a sequence, or the start of an
// answer for its rest: the clock time at which it is decided. kNoDeadline
// otherwise.
uint64_t keyboardDecisionNs();
// Queues a key code that came from a window, behind those already waiting.
void keyboardPushKey(uint16_t code);
// Bytes the display read from the terminal while it waited for answers: keys
// typed meanwhile, decoded as if the keyboard had read them; the last
// `unfinished` are the start of an answer, held back for its rest.
void keyboardFeed(const uint8_t* bytes, std::size_t count, std::size_t unfinished = 0);
// The keyboard's descriptor when it is a terminal in raw mode, else -1.
int keyboardTerminalFd();
// A filter run over every read from a terminal (the display's answers are
// cut out of it); returns the bytes left, of which the last `unfinished`
// may be the start of an answer whose rest is still to come. Null: none.
using AnswerFilter = std::size_t (*)(uint8_t* bytes, std::size_t count, std::size_t& unfinished);
void setKeyboardAnswerFilter(AnswerFilter filter);

// The scripted keyboard (key_schedule.cpp)
// Takes the script's keys in time order; false with one line in `error`
// when there are more than it holds.
bool keySchedulePrepare(const ScriptedKey* keys, int count, char* error, std::size_t errorSize);
// Queues the scheduled keys whose time has come.
void releaseScheduledKeys();
// Clock time of the next scheduled key, or kNoDeadline.
uint64_t nextScheduledKeyNs();
void keyScheduleReset();

// MIDI output (midi/port.cpp)
struct MidiOutput;
// Looks a PC98PLAY_MIDI value up in the table of outputs: its row and the
// part after the colon; false with an error line when it names none.
bool parseMidiOutput(const char* text, const MidiOutput*& output, const char*& argument,
                     char* error, std::size_t errorSize);
// Opens the output of `output`; `text` is the whole value, for messages.
bool midiPrepare(const MidiOutput& output, const char* argument, const char* text, int noticeFd,
                 char* error, std::size_t errorSize);
// The gain the synthesizer of synth and wav: is created with.
void setSynthGain(float gain);
// The song last announced; `serial` changes with each announcement.
struct AnnouncedSong {
  uint32_t serial = 0;
  int index = 0;
  int count = 0;
  uint64_t lengthNs = 0;  // 0 while unknown
  const char* path = "";  // the song's file as named
  char name[256] = "";     // its own name once read (UTF-8); empty: none
  uint64_t (*songNowNs)() = nullptr;
};
const AnnouncedSong& announcedSong();
// The song's name as a desktop shows it: its own name, else the file's name.
const char* announcedSongName();
// The sample rate of the synthesizer, and whether the user chose it.
void setSynthRate(int rate, bool named);
// Writes what the output holds back (the capture's buffer); called before
// every sleep.
void midiFlush();
// Flushes, drains and closes the output; idempotent.
void midiFinish();
void midiReset();

// Output files (files.cpp)
// The songs of the list, which no output may overwrite; kept, not copied.
void rememberSongs(const char* const* names, int count);
// True when `info` is the file of one of those songs, by any path or link.
bool isSongFile(const struct stat& info);
struct OutputOpening {
  bool dashIsStandardOutput = false;  // "-" is a descriptor of its own onto standard output
  bool nonBlocking = false;           // the descriptor is left O_NONBLOCK
  bool render = false;                // the render's file: removed when no song played
};
// Opens `path` for an output to write: created, or emptied once it is known
// to be no song of the list; a FIFO is waited for until its reader comes, a
// break request ending the program there. -1 with the reason in `reason`
// when it cannot be had (standard output closed at the start among them).
int openOutputFile(const char* path, const OutputOpening& how, char* reason,
                   std::size_t reasonSize);
// Removes the render's file when the player made it (no song was played).
void removeMadeRender();

// Screen and console (screen.cpp)
void screenReset();
void setMessageFd(int fd);

// A notice: `line` (without its line end) written on `fd`, standard error
// as a rule, and shown in the titles and the terminal's status line for a few
// seconds from when the screen is shown, or from now when it is shown already.
void notice(int fd, const char* line);

// "a, b, c or d" of `count` names, into `out` (always terminated).
void joinChoices(char* out, std::size_t size, const char* const* names, int count);

// Writes one line (a newline added) to the message descriptor, and shows it
// in the titles and the status line for a few seconds while a screen is shown:
// the notices of `auto` choices.
void writeNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The Config the machine was last prepared with (its names looked up), for
// the outputs and displays to read their settings from as they open.
const Config& preparedConfig();

// Formats into `error` (always terminated), as common::formatMessage does.
void formatError(char* error, std::size_t errorSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace machine::detail
