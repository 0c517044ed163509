/*
 * Turns a list of songs into one output file each, every render in a forked process of its own.
 * lookUp checks the output name and format first, and run counts on that having passed. run then
 * works out all file names, makes the folder if it is missing, and keeps up to `jobs` children
 * going from a single poll loop. Each child's standard error comes back through a pipe, and whole
 * lines of it are printed around one shared progress line. Breaks and ends of children reach the
 * same loop through a signalfd, so no signal handler runs beside the code that changes the song
 * table.
 */
#include "host/renders/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "host/play.h"

namespace host::batch {

namespace {

// What follows "file:" or "video:"; null for any other output.
const char* batchPath(const char* midi, bool& video) {
  // `video` is left as it was when `midi` is null; otherwise it is set even if the result is null.
  // "video:out/" gives "out/" with `video` true.
  if (midi == nullptr) return nullptr;
  video = std::strncmp(midi, "video:", 6) == 0;
  if (video) return midi + 6;
  if (std::strncmp(midi, "file:", 5) == 0) return midi + 5;
  return nullptr;
}

// Goes by the final slash alone and does not ask the file system, so a folder that is yet to be
// made counts too. An empty path is no folder.
bool isFolder(const char* path) {
  const std::size_t length = std::strlen(path);
  return length > 0 && path[length - 1] == '/';
}

bool isSoundFormat(const char* format) {
  for (const char* known : {"flac", "wav", "ogg", "opus"}) {
    if (std::strcmp(format, known) == 0) return true;
  }
  return false;
}

bool isVideoFormat(const char* format) {
  for (const char* known : {"mkv", "mp4", "webm"}) {
    if (std::strcmp(format, known) == 0) return true;
  }
  return false;
}

const char* formatOf(const char* format, bool video) {
  if (format != nullptr) return format;
  return video ? "mkv" : "flac";
}

// The song's name as typed, without its folders and its extension.
std::string songName(const char* typed) {
  const char* slash = std::strrchr(typed, '/');
  std::string name = slash != nullptr ? slash + 1 : typed;
  // The last dot starts the extension: "a/b.tar.mid" gives "b.tar". A dot in first place is part
  // of the name, so ".mid" stays ".mid" and does not become empty.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// The file of song `index` (from 1), `typed` as named; false when the
// pattern holds a % that is none of %n, %i, %%.
bool fileFor(const char* path, const char* format, int index, const char* typed,
             std::string& file) {
  file.clear();
  // A folder's path is taken literally, so a % in it needs no doubling. It already ends in the
  // slash that joins it to the name.
  if (isFolder(path)) {
    file = std::string(path) + songName(typed) + "." + format;
    return true;
  }
  // With index 3 and "x/a.mid", "mix%%/%i-%n.ogg" becomes "mix%/3-a.ogg". Each escape steps `p`
  // once more, over its second character.
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p != '%') {
      file += *p;
    } else if (p[1] == 'n') {
      file += songName(typed), ++p;
    } else if (p[1] == 'i') {
      file += std::to_string(index), ++p;
    } else if (p[1] == '%') {
      file += '%', ++p;
    } else {
      // A % at the very end lands here too, as p[1] is then the terminating zero. `file` holds a
      // partial name at this point.
      return false;
    }
  }
  return true;
}

void report(const Config& config, const char* error) {
  if (config.reportError != nullptr) {
    config.reportError(error, config.byOption, stderr);
  } else {
    common::putMessageLine(error, stderr);
  }
}

// Goes on after short writes and interruptions. Any other error drops the rest of the text, as
// there is nowhere left to report it.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The affinity mask comes first, so a batch confined to 2 of 16 cores counts 2. The online count
// serves when the mask cannot be read.
int coreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// One song of the batch, and the render of it while it runs.
struct Song {
  std::string file;
  std::string output;  // "file:..." as a one-song render is given it
  // Zero until a fork succeeds, and kept after the render has ended. A running song is therefore
  // one with pid > 0 and `done` false, the test used for polling, relaying and killing.
  pid_t pid = 0;
  int errFd = -1;   // the render's standard error, read by the batch
  std::string err;  // what it wrote and no line end followed yet
  // Set once a line of the render has been shown; a failed render that said nothing gets a line
  // from reap instead.
  bool said = false;
  bool done = false;
  bool failed = false;
};

// The child: a plain one-song render of `song`, its messages into `errFd`.
[[noreturn]] void renderOne(const Config& config, Song& song, char* name, int errFd,
                            const sigset_t& mask) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // the batch gone, its renders end too
  const int nullFd = open("/dev/null", O_RDWR);
  if (nullFd >= 0) dup2(nullFd, 0);
  dup2(errFd, 2);
  // Default actions are set before the mask is restored: a signal held back until then meets the
  // default action and not a handler inherited from the batch.
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(number, SIG_DFL);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  // A copy with this song's output put in; its `midi` points into `song.output`, which must stay
  // unchanged while play runs.
  Config one = config;
  one.batchSong = true;
  one.machine.midi = song.output.c_str();
  one.machine.midiOutput = nullptr;
  one.machine.midiArgument = "";
  // One progress line is the batch's; a render shows no screen of its own.
  one.machine.display = "none";
  one.machine.displayDevice = nullptr;
  one.machine.keyboardFd = 0;
  // Descriptor 2 is the batch's pipe by now, so these messages end up in relay.
  one.machine.messageFd = 2;
  const int status = play(one, 1, &name);
  // _exit flushes no stdio buffers, hence the flush; it also skips the exit handlers inherited
  // from the batch process.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

// Any % makes a pattern, even an escaped one: "file:%n.flac" and "file:a%%.flac" are batches,
// "file:a.flac" is not.
bool named(const char* midi) {
  bool video = false;
  const char* path = batchPath(midi, video);
  return path != nullptr && (isFolder(path) || std::strchr(path, '%') != nullptr);
}

// `config.midi` must be one that named accepts, since `path` is used without a null test.
bool lookUp(machine::Config& config, const char* format, char* error, std::size_t errorSize) {
  bool video = false;
  const char* path = batchPath(config.midi, video);
  if (format != nullptr && !(video ? isVideoFormat(format) : isSoundFormat(format))) {
    common::formatMessage(error, errorSize,
                          video ? "pc98play: PC98PLAY_FORMAT: '%s' is no video format (use mkv, "
                                  "mp4 or webm)"
                                : "pc98play: PC98PLAY_FORMAT: '%s' is no sound file format (use "
                                  "flac, wav, ogg or opus)",
                          format);
    return false;
  }
  std::string probe;
  if (!fileFor(path, formatOf(format, video), 1, "song", probe)) {
    common::formatMessage(error, errorSize,
                          "pc98play: PC98PLAY_MIDI=%s: a %% in the pattern is none of %%n, %%i, "
                          "%%%%",
                          config.midi);
    return false;
  }
  // The row is that of the files; the name stays the batch's. A folder's
  // files take an extension of the list above; a pattern's is checked as
  // one file's would be, with the pattern named.
  static std::string probeOutput;
  // "file:out/" without a format is looked up as "file:out/song.flac", while "file:%n.ogg" is
  // looked up as it stands.
  probeOutput = std::string(video ? "video:" : "file:") + (isFolder(path) ? probe : path);
  machine::Config files = config;
  files.midi = probeOutput.c_str();
  files.midiOutput = nullptr;
  if (!machine::lookUpOutput(files, error, errorSize)) return false;
  config.midiOutput = files.midiOutput;
  config.midiArgument = "";
  return true;
}

int run(const Config& config, int count, char** names) {
  bool video = false;
  const char* path = batchPath(config.machine.midi, video);
  const char* format = formatOf(config.format, video);
  const char* prefix = video ? "video:" : "file:";
  // Sized once and never resized: references to songs, pointers into their strings and the index
  // taken from `&song - songs.data()` all rely on that.
  std::vector<Song> songs(static_cast<std::size_t>(count));
  char line[1024];
  for (int i = 0; i < count; ++i) {
    Song& song = songs[static_cast<std::size_t>(i)];
    if (!fileFor(path, format, i + 1, names[i], song.file)) return 1;  // checked by lookUp
    song.output = prefix + song.file;
    // Every name is checked before anything is written: a file given to
    // two songs, or one that is a song of the list.
    for (int j = 0; j < count; ++j) {
      // Only earlier songs have their file name yet, and `j < i` keeps a song from matching
      // itself. With "file:%n.flac", "a/x.mid" and "b/x.mid" both give "x.flac" and stop the
      // batch. The second test runs over the whole list, the song's own name included.
      const bool twice = j < i && songs[static_cast<std::size_t>(j)].file == song.file;
      if (twice || song.file == names[j]) {
        if (twice) {
          common::formatMessage(line, sizeof line,
                                "pc98play: PC98PLAY_MIDI=%s: '%s' and '%s' would both be "
                                "written to '%s'",
                                config.machine.midi, names[j], names[i], song.file.c_str());
        } else {
          common::formatMessage(line, sizeof line,
                                "pc98play: PC98PLAY_MIDI=%s: '%s' would be written over a song "
                                "of the list",
                                config.machine.midi, song.file.c_str());
        }
        report(config, line);
        return 1;
      }
    }
  }
  if (isFolder(path)) {
    struct stat folder {};
    // Makes the last level only: with a parent missing, mkdir fails and its errno goes into the
    // message.
    if (stat(path, &folder) != 0 && mkdir(path, 0777) != 0) {
      common::formatMessage(line, sizeof line, "pc98play: PC98PLAY_MIDI=%s: %s",
                            config.machine.midi, std::strerror(errno));
      report(config, line);
      return 1;
    }
  }
  // Eight cores and three songs give three jobs. With no songs this is 0, and the loop below ends
  // at once.
  int jobs = config.jobs > 0 ? config.jobs : coreCount();
  if (jobs > count) jobs = count;

  // The break and the ends of the renders arrive on one descriptor.
  sigset_t watched, before;
  sigemptyset(&watched);
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&watched, number);
  // Blocked before the first fork, so that the end of even a very short render waits for the
  // signalfd. `before` is what each child, and the caller at the end, gets back.
  sigprocmask(SIG_BLOCK, &watched, &before);
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    common::formatMessage(line, sizeof line, "pc98play: batch: %s", std::strerror(errno));
    report(config, line);
    return 1;
  }
  const bool showProgress = isatty(2) == 1;
  bool progressShown = false;
  int next = 0, running = 0, finished = 0, failed = 0;
  bool broken = false;
  const auto eraseProgress = [&] {
    if (progressShown) writeAll(2, "\r\033[K", 4);
    progressShown = false;
  };
  const auto showLine = [&](const std::string& text) {
    eraseProgress();
    writeAll(2, text.data(), text.size());
  };
  const auto drawProgress = [&] {
    if (!showProgress) return;
    char text[160];
    // `finished` counts failures too: 5 finished with 1 failed shows 4 rendered.
    const int n = std::snprintf(text, sizeof text,
                                "\rpc98play: %d of %d songs rendered, %d rendering%s\033[K",
                                finished - failed, count, running, broken ? ", broken off" : "");
    if (n > 0) writeAll(2, text, static_cast<std::size_t>(n));
    progressShown = true;
  };
  // The lines a render wrote so far; all that is left once it is gone.
  const auto relay = [&](Song& song, bool all) {
    char buffer[4096];
    for (;;) {
      // The pipe does not block, so this ends when it is empty for now as well as at its end.
      const ssize_t got = read(song.errFd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      song.err.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t end = song.err.rfind('\n');
    // Closes an unfinished last line. Of "a\nb", a call while the render runs shows "a" and keeps
    // "b"; the last call shows "b" with a line end added.
    if (all && !song.err.empty() && end != song.err.size() - 1) {
      song.err += '\n';
      end = song.err.size() - 1;
    }
    if (end == std::string::npos) return;
    showLine(song.err.substr(0, end + 1));
    song.said = true;
    song.err.erase(0, end + 1);
  };
  const auto start = [&](int index) {
    Song& song = songs[static_cast<std::size_t>(index)];
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    // Text still in stdio buffers would be copied by the fork and written a second time when the
    // child flushes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(signals);
      close(pipeFds[0]);
      for (const Song& other : songs) {
        if (other.errFd >= 0) close(other.errFd);
      }
      // At 3 or above, the copy cannot be overwritten when the child puts /dev/null on descriptor
      // 0.
      const int errFd = fcntl(pipeFds[1], F_DUPFD, 3);  // no longer close-on-exec
      renderOne(config, song, names[index], errFd, before);
    }
    // The batch must give up its own write end, or the pipe would never report its end.
    close(pipeFds[1]);
    if (pid < 0) {
      close(pipeFds[0]);
      return false;
    }
    // Affects the read end alone; the render's writes still wait when the pipe is full.
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    song.pid = pid;
    song.errFd = pipeFds[0];
    ++running;
    return true;
  };
  const auto reap = [&] {
    // Several ends can merge into one SIGCHLD, so every running song is asked, not just the one
    // the signal names.
    for (Song& song : songs) {
      if (song.pid <= 0 || song.done) continue;
      int status = 0;
      const pid_t got = waitpid(song.pid, &status, WNOHANG);
      if (got != song.pid) continue;
      song.done = true;
      --running;
      ++finished;
      // Comes before the close, and before `said` is tested below: a render's last words may be
      // its only ones.
      relay(song, true);
      close(song.errFd);
      song.errFd = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
      song.failed = true;
      ++failed;
      struct stat written {};
      // The regular-file test keeps a device or pipe named as output from being removed here.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 130 &&
          stat(song.file.c_str(), &written) == 0 && S_ISREG(written.st_mode) &&
          written.st_size == 0) {
        // Broken off as it opened its file: nothing of the song is in it.
        unlink(song.file.c_str());
      } else if (WIFSIGNALED(status)) {
        // Ended before it could close its file: what is there is no whole file.
        unlink(song.file.c_str());
        // After a break the signal is most likely the batch's own SIGTERM, which needs no message.
        if (!broken) {
          showLine("pc98play: '" + std::string(names[&song - songs.data()]) +
                   "': its render ended by signal " + std::to_string(WTERMSIG(status)) + "\n");
        }
      } else if (!song.said && !broken) {
        showLine("pc98play: '" + std::string(names[&song - songs.data()]) + "' was not rendered\n");
      }
    }
  };
  // Stops new starts but does not wait; the main loop goes on until the running renders are
  // reaped. A song not yet `done` has not been waited for, so its pid cannot have passed to
  // another process.
  const auto breakOff = [&] {
    broken = true;
    for (const Song& song : songs) {
      if (song.pid > 0 && !song.done) kill(song.pid, SIGTERM);
    }
  };

  for (;;) {
    while (!broken && running < jobs && next < count) {
      if (!start(next)) {
        common::formatMessage(line, sizeof line, "pc98play: '%s': %s", names[next],
                              std::strerror(errno));
        showLine(std::string(line) + "\n");
        // A song that could not be started counts as finished and failed, and the batch moves on
        // to the next.
        ++finished, ++failed;
      }
      ++next;
    }
    // After the filling above, nothing running means that the list is used up or the batch was
    // broken off.
    if (running == 0) break;
    drawProgress();
    std::vector<pollfd> waits;
    waits.push_back({signals, POLLIN, 0});
    for (const Song& song : songs) {
      if (song.pid > 0 && !song.done) waits.push_back({song.errFd, POLLIN, 0});
    }
    if (poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) break;
    signalfd_siginfo info{};
    // Read until empty, which needs the descriptor to be non-blocking. A SIGCHLD does nothing here
    // but wake the loop, as reap runs every round.
    while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD && !broken) breakOff();
    }
    for (Song& song : songs) {
      if (song.pid > 0 && !song.done) relay(song, false);
    }
    reap();
  }
  eraseProgress();
  close(signals);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  // A break decides the status even when songs failed as well.
  if (broken) return 130;
  return failed == 0 ? 0 : 1;
}

}  // namespace host::batch
