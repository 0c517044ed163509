// The machine: everything the player asks of the computer it runs on. The
// rest of the player reaches the host (clock, MIDI output, screen, keyboard,
// signals) only through these operations; what prepares and ends the host
// stands in host/host.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace machine {

// ---------------------------------------------------------------------------
// The clock kind and the end of a play

enum class ClockKind : uint8_t { Real, Virtual };

// What ends the play from deep inside it (a break, an output that failed):
// thrown up to the call that plays, which ends with finishProgram(status).
struct ProgramEnd {
  int status;
};
// Throws ProgramEnd{status}.
[[noreturn]] void endProgram(int status);

// ---------------------------------------------------------------------------
// Break requests (SIGINT, SIGTERM, SIGHUP, Ctrl-C in a window)

// Installs the signal catching. From then on a break request is noticed at
// the next key poll, sleep or MIDI send, where `handler` runs; the handler
// must not return (it ends with endProgram()). Before this call the default handling applies. A
// break signal that the process was started with ignored (nohup) stays ignored. An output that
// fails is noticed at the same places and runs the handler too (once; without a handler, or while
// it runs, endProgram(1) ends the play there), and finishProgram() then gives status 1.
void setBreakHandler(void (*handler)());

// Ctrl-Z (SIGTSTP): `pause` runs in the main line at the next key poll or
// sleep, before the terminal is given back and the process stops; `resume`
// once it continues (fg) and the terminal is taken up again. Never inside a
// MIDI send, so no message is cut in two.
void setSuspendHandlers(void (*pause)(), void (*resume)());

// ---------------------------------------------------------------------------
// Clock

// Clock time in nanoseconds since prepare(). `virtual` starts at 0 and moves
// only when the main line sleeps.
uint64_t nowNs();
ClockKind clockKind();

// ---------------------------------------------------------------------------
// Tick timer: musical ticks as a function of the clock

// TickCounter 0, ticks at 100 per second from now.
void startTickTimer();
// Does nothing when the timer is not started.
void stopTickTimer();
bool tickTimerStarted();
// A tick rate as an exact fraction: `ticks` ticks last `ns` nanoseconds.
struct TickPeriod {
  uint64_t ns;
  uint64_t ticks;
};
// The rate from now on; the fraction of the tick in progress is kept.
// Returns 0, or -1 for a period with a zero part. `ns` must stay below
// 2^62 and `ticks` below 2^50.
int setTimerPeriod(TickPeriod period);
// The same, with the new tempo counted from the moment tick `fromTick` (a
// tempo event's own tick, reached already) was due: handling the event a
// little late then moves nothing after it.
int setTimerPeriodFromTick(TickPeriod period, uint64_t fromTick);
// One tick lasts 60 / ticksPerMinute seconds (the same as a period of
// ticksPerMinute ticks a minute).
int setTimerPeriod(uint32_t ticksPerMinute);
int setTimerPeriodFromTick(uint32_t ticksPerMinute, uint64_t fromTick);
// TickCounter, after running the handler's work for every tick that is due.
// It counts in 64 bits: a song of any length never wraps it.
uint64_t readTickCount();
// Where the song is by the clock, whether or not the ticks' work has run:
// the tick in progress (on TickCounter's scale) and the part of it gone by,
// in 2^-32 of a tick. It stands still while the timer is paused.
struct TickPosition {
  uint64_t tick;
  uint32_t fraction;
};
TickPosition readTickPosition();
// The idle-visit counter as it was; advances it by one (the ticks caught up
// as catchUpTicksLazily does).
uint16_t takeIdleVisit();
// The same for `count` visits at once (0: only looks).
uint16_t takeIdleVisits(uint16_t count);
// Runs the handler's work for every tick that has come due, in order. Called
// at the start of every section that must see the tick state up to date.
void catchUpTicks();
// The same for the ticks due when the clock was last read: for the many
// checks of one pass of the main line, which one clock reading serves.
void catchUpTicksLazily();
// Decay period = division / 16 - periodOffset, kept within 1..120 by
// rewriting common::visualSettings.periodOffset.
void computeDecayPeriod(int16_t division);
int16_t decayPeriod();
// Run every decay period of ticks, in tick order.
void setDecayPassHandler(void (*handler)());
// The tick at which the next decay pass runs (TickCounter + countdown).
uint64_t nextDecayPassTick();
// Whether an idle wait loop may sleep to its next wake-up.
bool idleSleepAllowed();

// The song about to play: the `index`th of `count`, from the file `path`;
// then its length, once known. A render's progress line names them, and the
// desktop's media controls.
void announceSong(int index, int count, const char* path);
void announceSongLength(uint64_t lengthNs);
// The song's own name (its title or sequence name, UTF-8) once it is read,
// kept through announceSong(); null or empty: none, its file's name stands.
void announceSongName(const char* name);
// Where the song now is in its own time (seeks and loops included), read by
// the desktop's media controls; set as each song begins. Null: unknown.
void setSongClock(uint64_t (*songNowNs)());

// The song's clock stands still from now: TickCounter, the decay passes and
// the tick deadlines wait. Does nothing when stopped or paused already.
void pauseTickTimer();
// Goes on from the same position: every later tick falls later by exactly
// the time of the pause.
void resumeTickTimer();
bool tickTimerPaused();
// TickCounter becomes `tick` now, at the start of the tick, without the
// handler's work for the ticks between; the decay countdown starts afresh.
// A paused timer stays paused.
void jumpTickTimer(uint64_t tick);

// Sleeps until TickCounter has reached `tick`, a key is waiting, a break
// request arrives (its handler runs) or the display wants a frame. Returns
// at once when one of these holds already.
// With `precise` false the sleep ends when the timer fires, without the
// short spin that puts a MIDI event exactly on its deadline.
void waitForTickOrInput(uint64_t tick, bool precise = true);
// As waitForTickOrInput(tick, false) for a decay pass's tick, but when the
// event at `eventTick` follows within a few milliseconds the sleep lasts
// until just before the event: one wake-up then serves both, the pass's work
// first. (The virtual clock still stops at `tick`.)
void waitForTickBeforeEvent(uint64_t tick, uint64_t eventTick);
// The next waitForTickOrInput or waitForTickBeforeEvent (that one only) ends
// by clock time `ns` at the latest, as for a key: for what must change on
// screen at a moment between ticks.
void wakeNextTickWaitBy(uint64_t ns);
// Sleeps until a key is waiting, a break request or a display frame; returns
// at once when no key can ever come.
void waitForInput();
// Sleeps until clock time `ns`, a key is waiting, a break request (its
// handler runs) or a display frame; returns at once when one of these holds
// already. The virtual clock jumps to `ns`, or to a test's key before it.
void waitForTimeOrInput(uint64_t ns);

// ---------------------------------------------------------------------------
// MIDI port

// Starts the port: from now on bytes can be sent; capture times count from
// here.
void openMidiPort();
// 0 when the byte was written; -1 when the output stayed busy through 512
// readiness checks and the byte was dropped. A byte that the output refuses
// for good (a write error) is dropped as sent: the failure ends the program
// at the next break check.
int sendMidiByte(uint8_t byte);
// From beginPacedMidi to endPacedMidi (a seek's chase) every byte waits for
// the output to take it, however long, and none is dropped; break requests
// are taken while it waits and keys typed meanwhile are kept for later.
// endPacedMidi returns once the output has delivered them (a serial line
// has sent them out).
void beginPacedMidi();
void endPacedMidi();
// The sound stops now (a pause; a seek calls it through beginPacedMidi): an
// output that sounds itself fades what sounds within milliseconds; the
// bytes that follow are sent as ever.
void hushSound();
// A render's sound fades out from clock time `fromNs` to silence at `toNs`,
// and a render that ends then ends there, to the sample, with no tail.
void fadeSoundOut(uint64_t fromNs, uint64_t toNs);
// The song's loop runs from clock time `fromNs` to `toNs`: a render's file
// names the loop of the song it starts with (loop tags, a WAV smpl chunk).
void markSoundLoop(uint64_t fromNs, uint64_t toNs);

// ---------------------------------------------------------------------------
// Keyboard

// Key codes of keys that have no console byte, above the byte range.
inline constexpr int16_t kKeyRight = 0x100;
inline constexpr int16_t kKeyLeft = 0x101;
inline constexpr int16_t kKeyPageDown = 0x102;
inline constexpr int16_t kKeyPageUp = 0x103;

// The next key code (0..255, or one of the codes above) or -1; never blocks.
// Backspace arrives as 08h, Return as 0Dh, a lone Escape as 1Bh, Space as
// 20h; other keys' escape sequences and Alt chords are swallowed. A pending
// break request runs its handler here, a pending Ctrl-Z the suspend handlers.
// It only reads: the window's keys reach it through serviceWait().
int16_t readKey();
// One pass's service of the machine, which a wait loop calls before it reads
// a key: moves the window's events into the key queue (its keys, Ctrl-C as a
// break request, F12's screenshot) and draws the frame when one is due.
// Never blocks. The sleeps (waitForTickOrInput, waitForInput) do the same
// on their own.
void serviceWait();
// False once no key can ever arrive (input at its end and no window), and
// once an output has failed (the program is ending).
bool keysCanCome();
// True when a key already taken from the keyboard waits to be read (no
// look at the keyboard itself).
bool keyWaiting();

// ---------------------------------------------------------------------------
// Screen: text memory, graphics planes, palette, console

inline constexpr int kTextCells = 4096;
inline constexpr int kTextColumns = 80;
inline constexpr int kPlaneBytes = 32000;  // 80 bytes x 400 lines

struct TextMemory {
  uint16_t chars[kTextCells];  // low byte: character code
  uint16_t attrs[kTextCells];  // low byte: attribute
};
struct GraphicsPlanes {
  uint8_t plane[4][kPlaneBytes];  // bit 7 of a byte is its leftmost pixel
};

TextMemory& text();
GraphicsPlanes& planes();
// One analog palette entry, each gun 0..15.
void writePalette(int index, uint8_t red, uint8_t green, uint8_t blue);
void readPalette(int index, uint8_t& red, uint8_t& green, uint8_t& blue);
// Tells the display that text memory, planes or palette changed.
void screenChanged();
// Writers of the planes name the lines they wrote (and the screen changed):
// a frame compares only those lines with what it showed last.
void planeLinesChanged(int firstLine, int count);

// Whether anything shows the graphics planes: false with display `none`,
// where writers of the planes may leave them as they are (nothing reads them).
bool planesShown();

// Text layer display switch; text memory stays writable either way.
void showTextLayer();
void hideTextLayer();
bool textLayerShown();
// CRT mode byte: bit 0 set in 20-line mode.
uint8_t readCrtMode();
// 640x400, 16 colours, graphics shown.
void startGraphics();
bool graphicsShown();

// The console: the player's escape sequences and texts (what the original
// wrote to its standard error stream) act on text memory here.
void consoleWrite(const char* bytes, std::size_t length);
void consoleWrite(const char* text);
struct ConsoleState {
  bool twentyLines;
  bool functionKeyRow;
  bool cursorShown;
  int cursorRow;     // from 0
  int cursorColumn;  // from 0
};
ConsoleState consoleState();

// A text was put on the message line; a display without a screen reports it
// on standard error (control bytes made harmless).
void announceMessage(const char* text);

// The window's title (e.g. "pc98play - SONG.MID (2/5)"); kept for a window
// opened later, ignored by the other displays.
void setWindowTitle(const char* text);
// The lyric line being sung ("" for none): shown after the title on the
// terminal's status line, ignored by the other displays.
void setLyricLine(const char* text);
// True when a display (window or terminal) shows what the screen holds.
bool displayShown();

// ---------------------------------------------------------------------------
// Directories (read before the machine is prepared)

enum class EntryKind : uint8_t {
  File,       // a regular file, or a symbolic link to one
  Directory,  // a directory itself, never a link to one
  Other,
};
// True when `path` names a directory (a link to one included).
bool isDirectory(const char* path);
// Calls visit(context, name, kind) for every entry of the directory `path`
// ("" is the current one) whose name does not begin with ".", in byte order
// of the paths they make (a directory's name compared as if it ended in
// "/"). False, with nothing visited and errno telling why, when the
// directory cannot be read or memory runs out.
bool listDirectory(const char* path, void (*visit)(void* context, const char* name, EntryKind kind),
                   void* context);

// ---------------------------------------------------------------------------
// Files: the standard streams, the program's own path, songs and settings files

// Opens a song for reading. A regular file (or a directory, which then reads
// as nothing) opens as it is; anything else that could block (a FIFO, a
// device, a socket) is read whole first, with break requests live, and counts
// as not there when no writer sends a byte within a few seconds or it holds
// more than a song can. Null with errno set when it cannot be had.
std::FILE* openSong(const char* path);

// The executable's full path as the system knows it (/proc/self/exe), of any
// length, or null when the system cannot tell. Read at the first call and
// kept for the run.
const char* executablePath();

// The most of a settings file that is read.
inline constexpr std::size_t kSettingsFileLimit = 65536;

// Reads the first `size` bytes (at most) of the settings file `name`, a name
// without "/", into `buffer`, and returns how many it read, or -1 when there
// is no such file. The file is looked for in the directory named by the first
// `directoryLength` bytes of `directory` (a path of any length; 0 bytes: the
// current directory): the file of exactly that name first, then the first
// name in byte order that differs from it only in ASCII case (for names
// ending in ".cfg": each folder's names are read once, and again only once
// the folder has changed). Only regular
// files count (a FIFO or a device is passed over, even through a symbolic
// link), and nothing blocks; a read error ends the file there.
long readSettingsFile(const char* directory, std::size_t directoryLength, const char* name,
                      char* buffer, std::size_t size);

// The folders of the user's and the system's settings, each with its "/":
// $XDG_CONFIG_HOME/pc98play/ (~/.config/pc98play/ when it is not set), then
// each folder of $XDG_CONFIG_DIRS with /pc98play/ (/etc/xdg/pc98play/ when it
// is not set); relative folders are left out. Null-terminated; worked out
// from the environment at the first call and kept for the run.
const char* const* configFolders();

// ---------------------------------------------------------------------------
// Break requests: the start and the end

// Runs the break handler now when a request is pending, as a key poll would
// (after prepare(): a break that came while it worked is taken at once).
void takeBreakRequest();
// True once SIGTERM or SIGHUP asked the program to end: a wait for the user
// (the closing "hit [return]") must not begin or go on. Ctrl-C never sets it.
bool endRequested();

}  // namespace machine
