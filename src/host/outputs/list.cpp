// The outputs there are on this machine, as `-o list` prints them.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/machine_internal.h"
#include "host/outputs/backend.h"

namespace machine {
namespace {

// Bounds both arrays in listSerialPorts. Ports beyond it are dropped in the order readdir returns
// them, before sorting, so the ones left out need not be the last by name.
constexpr int kMaxSerialPorts = 256;

// A serial port that is there: /dev/ttyUSB* and /dev/ttyACM* are created
// for a device plugged in; the kernel makes /dev/ttyS0 to 31 whether or not
// a UART answers, so those count when sysfs knows the UART's type.
bool serialPortThere(const char* name) {
  if (std::strncmp(name, "ttyUSB", 6) == 0 || std::strncmp(name, "ttyACM", 6) == 0) return true;
  if (std::strncmp(name, "ttyS", 4) != 0) return false;
  char path[320];
  std::snprintf(path, sizeof path, "/sys/class/tty/%s/type", name);
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  int type = 0;
  // Type 0 means the kernel found no UART; a file that holds no number counts the same.
  const bool known = std::fscanf(file, "%d", &type) == 1 && type != 0;
  std::fclose(file);
  return known;
}

// Serial ports in the order of their names, numbers by value (ttyS2 before ttyS10).
bool serialBefore(const char* a, const char* b) {
  // Length of the part before the first digit: 4 for ttyS10, 6 for ttyUSB0.
  const std::size_t digitsA = std::strcspn(a, "0123456789");
  const std::size_t digitsB = std::strcspn(b, "0123456789");
  // Comparing over the longer prefix settles names of different kinds: ttyACM0 against ttyS0
  // compares six characters, and A sorts before S. Equal prefixes leave the decision to the
  // numbers, so 2 comes before 10.
  const int prefix = std::strncmp(a, b, std::max(digitsA, digitsB));
  if (digitsA != digitsB || prefix != 0) return prefix < 0 || (prefix == 0 && digitsA < digitsB);
  return std::atoi(a + digitsA) < std::atoi(b + digitsB);
}

void listSerialPorts(std::FILE* out) {
  DIR* devices = opendir("/dev");
  if (devices == nullptr) return;
  // Names are copied because a later readdir may overwrite its entry. The sort then moves only the
  // pointers in `sorted`, which stay valid as this storage is static.
  static char names[kMaxSerialPorts][256];
  const char* sorted[kMaxSerialPorts];
  int count = 0;
  while (const dirent* entry = readdir(devices)) {
    if (count == kMaxSerialPorts || !serialPortThere(entry->d_name)) continue;
    std::snprintf(names[count], sizeof names[count], "%s", entry->d_name);
    sorted[count] = names[count];
    ++count;
  }
  closedir(devices);
  std::sort(sorted, sorted + count, serialBefore);
  for (int i = 0; i < count; ++i) {
    char output[300];
    // Spelled as PC98PLAY_MIDI takes it: parseMidiOutput splits at the first colon, leaving the
    // device path as the argument.
    std::snprintf(output, sizeof output, "serial:/dev/%s", sorted[i]);
    std::fprintf(out, "%-24s %s\n", output, "serial port, 31,250 baud");
  }
}

}  // namespace

const char* defaultSoundFontText() {
  static char text[512] = "";
  // Built on the first call only; later calls return the same buffer, which callers must not free.
  if (text[0] != '\0') return text;
  std::size_t used = 0;
  const auto append = [&](const char* piece) {
    const int n = std::snprintf(text + used, sizeof text - used, "%s", piece);
    // snprintf returns the length it wanted, not what fitted. With 500 used and a piece of 30, the
    // sum 530 is held to 511, so the remaining size never wraps below zero and later pieces add
    // nothing.
    if (n > 0) used = std::min(sizeof text - 1, used + static_cast<std::size_t>(n));
  };
  append("the first that exists of ");
  const std::size_t count = sizeof detail::kSoundFonts / sizeof detail::kSoundFonts[0];
  for (std::size_t i = 0; i < count; ++i) {
    append(detail::kSoundFonts[i]);
    if (i + 1 < count) append(", ");
  }
  append("; with ");
  append(detail::kGsSoundFont);
  append(" over it when installed (its GS banks first)");
  return text;
}

const char* soundFontGainText() {
  static char text[256] = "";
  if (text[0] != '\0') return text;
  std::size_t used = 0;
  const auto append = [&](const char* format, auto... values) {
    const int n = std::snprintf(text + used, sizeof text - used, format, values...);
    if (n > 0) used = std::min(sizeof text - 1, used + static_cast<std::size_t>(n));
  };
  append("%s", "per SoundFont, ");
  for (const auto& row : detail::kSoundFontGains) {
    // Every name in the table must end in a four-character extension: a 12-character name prints
    // its first 8. A shorter one would wrap this unsigned subtraction.
    const std::size_t length = std::strlen(row.name) - std::strlen(".sf2");
    append("%.2f with %.*s, ", static_cast<double>(row.gain), static_cast<int>(length), row.name);
  }
  append("%.2f with any other: typical General MIDI songs near -20 LUFS",
         static_cast<double>(detail::kOtherSoundFontGain));
  return text;
}

namespace {

[[maybe_unused]] void listSynthesizer(const char* named, std::FILE* out) {
  const char* found = nullptr;
  if (named != nullptr && *named != '\0') {
    // A named SoundFont is never replaced by a default; if unreadable, it is reported as such
    // below.
    found = named;
  } else {
    // Table order is the priority: the first readable file wins.
    for (const char* path : detail::kSoundFonts) {
      if (access(path, R_OK) == 0) {
        found = path;
        break;
      }
    }
  }
  char what[1100];
  if (found == nullptr) {
    std::snprintf(what, sizeof what,
                  "embedded synthesizer: no SoundFont found (install timgm6mb-soundfont or set "
                  "PC98PLAY_SOUNDFONT)");
  } else if (access(found, R_OK) != 0) {
    std::snprintf(what, sizeof what, "embedded synthesizer: cannot read SoundFont %s", found);
  } else {
    std::snprintf(what, sizeof what, "embedded synthesizer, SoundFont %s", found);
  }
  std::fprintf(out, "%-24s %s\n", "synth", what);
}

}  // namespace

int listOutputs([[maybe_unused]] const Config& config, std::FILE* out) {
#if PC98_WITH_ALSA
  detail::listAlsaOutputs(out, stderr);
#endif
  listSerialPorts(out);
#if PC98_WITH_SYNTH
  listSynthesizer(config.soundFont, out);
#endif
  // Finding no outputs is not an error, so the result is 0 either way.
  std::fflush(out);
  return 0;
}

}  // namespace machine
