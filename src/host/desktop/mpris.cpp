// The desktop's media controls: on a session bus the player is an MPRIS
// media player. Its calls become the keys that do the same (Space, Escape,
// Backspace, q, the seek keys), queued as a window's keys are, so the
// player's own key handling is the one path. The bus's descriptor is
// watched by the sleeps; nothing here blocks, and a bus that goes away is
// simply let go of.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/machine_internal.h"

namespace machine::detail {
namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kBusName = "org.mpris.MediaPlayer2.pc98play";
constexpr const char* kIdentity = "pc98play";
constexpr int64_t kSeekStepUs = 5'000'000;  // Right and Left
constexpr int kStepsOfPage = 6;             // Page Down and Page Up: 30 s
// The longest seek typed for one call: a song's length of keys at most.
constexpr int64_t kLongestSeekKeys = 64;

// What the bus was last told, to signal only what changed.
struct Told {
  uint32_t serial = 0;
  uint64_t lengthNs = 0;
  const char* status = nullptr;
};

struct Desktop {
  sd_bus* bus = nullptr;
  sd_bus_slot* object = nullptr;
  int fd = -1;
  bool ready = false;  // the descriptor was readable, or may hold what was read already
  bool moved = false;  // a seek since the last pump
  Told told;
  char trackId[64] = "/org/pc98play/NoTrack";
  char url[4200] = "";
};
Desktop desktop;

const char* playbackStatus() {
  if (announcedSong().serial == 0 || !tickTimerStarted()) return "Stopped";
  return tickTimerPaused() ? "Paused" : "Playing";
}

int64_t positionUs() {
  const AnnouncedSong& song = announcedSong();
  if (song.songNowNs == nullptr || !tickTimerStarted()) return 0;
  uint64_t ns = song.songNowNs();
  if (song.lengthNs != 0 && ns > song.lengthNs) ns = song.lengthNs;
  return static_cast<int64_t>(ns / 1000);
}

// file:// and the absolute path, its bytes outside the unreserved ones
// percent-escaped.
void makeUrl(const char* path) {
  char absolute[4096];
  if (path[0] == '/' || getcwd(absolute, sizeof absolute) == nullptr) {
    std::snprintf(absolute, sizeof absolute, "%s", path);
  } else {
    const std::size_t used = std::strlen(absolute);
    std::snprintf(absolute + used, sizeof absolute - used, "/%s", path);
  }
  char* at = desktop.url;
  char* const end = desktop.url + sizeof desktop.url - 4;
  at += std::snprintf(at, static_cast<std::size_t>(end - at), "file://");
  static const char kHex[] = "0123456789ABCDEF";
  for (const char* c = absolute; *c != '\0' && at < end; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || std::strchr("-._~/", byte) != nullptr;
    if (plain) {
      *at++ = static_cast<char>(byte);
    } else {
      *at++ = '%';
      *at++ = kHex[byte >> 4];
      *at++ = kHex[byte & 15];
    }
  }
  *at = '\0';
}

// The song's entries: its id, name, file and length.
int appendMetadata(sd_bus_message* reply) {
  const AnnouncedSong& song = announcedSong();
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r < 0) return r;
  if (song.serial != 0) {
    r = sd_bus_message_append(reply, "{sv}", "mpris:trackid", "o", desktop.trackId);
    if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "xesam:title", "s", announcedSongName());
    if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "xesam:url", "s", desktop.url);
    if (r >= 0 && song.lengthNs != 0) {
      r = sd_bus_message_append(reply, "{sv}", "mpris:length", "x",
                                static_cast<int64_t>(song.lengthNs / 1000));
    }
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(reply);
}

int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void*, sd_bus_error*) {
  if (std::strcmp(property, "Metadata") == 0) return appendMetadata(reply);
  if (std::strcmp(property, "PlaybackStatus") == 0) {
    return sd_bus_message_append(reply, "s", playbackStatus());
  }
  if (std::strcmp(property, "Position") == 0)
    return sd_bus_message_append(reply, "x", positionUs());
  if (std::strcmp(property, "Identity") == 0 || std::strcmp(property, "DesktopEntry") == 0) {
    return sd_bus_message_append(reply, "s", kIdentity);
  }
  if (std::strcmp(property, "SupportedUriSchemes") == 0 ||
      std::strcmp(property, "SupportedMimeTypes") == 0) {
    return sd_bus_message_append(reply, "as", 0);
  }
  if (std::strcmp(property, "Rate") == 0 || std::strcmp(property, "MinimumRate") == 0 ||
      std::strcmp(property, "MaximumRate") == 0 || std::strcmp(property, "Volume") == 0) {
    return sd_bus_message_append(reply, "d", 1.0);
  }
  // The rest are the flags: what it can do.
  const bool no =
      std::strcmp(property, "CanRaise") == 0 || std::strcmp(property, "HasTrackList") == 0 ||
      std::strcmp(property, "CanSetFullscreen") == 0 || std::strcmp(property, "Fullscreen") == 0;
  return sd_bus_message_append(reply, "b", no ? 0 : 1);
}

void pushKeys(uint16_t code, int64_t count) {
  for (int64_t i = 0; i < count; ++i) keyboardPushKey(code);
}

// A seek of `offsetUs` as the seek keys type it: Page Up or Down for each
// 30 s, then Left or Right for the 5 s steps left (to the nearest step).
void typeSeek(int64_t offsetUs) {
  const bool back = offsetUs < 0;
  const int64_t length = back ? -offsetUs : offsetUs;
  int64_t steps = (length + kSeekStepUs / 2) / kSeekStepUs;
  if (steps > kLongestSeekKeys * kStepsOfPage) steps = kLongestSeekKeys * kStepsOfPage;
  pushKeys(static_cast<uint16_t>(back ? kKeyPageUp : kKeyPageDown), steps / kStepsOfPage);
  pushKeys(static_cast<uint16_t>(back ? kKeyLeft : kKeyRight), steps % kStepsOfPage);
}

int method(sd_bus_message* call, void*, sd_bus_error*) {
  const char* name = sd_bus_message_get_member(call);
  const bool playing = std::strcmp(playbackStatus(), "Playing") == 0;
  const bool paused = std::strcmp(playbackStatus(), "Paused") == 0;
  if (std::strcmp(name, "PlayPause") == 0) {
    if (playing || paused) keyboardPushKey(' ');
  } else if (std::strcmp(name, "Play") == 0) {
    if (paused) keyboardPushKey(' ');
  } else if (std::strcmp(name, "Pause") == 0) {
    if (playing) keyboardPushKey(' ');
  } else if (std::strcmp(name, "Next") == 0) {
    keyboardPushKey(0x1B);
  } else if (std::strcmp(name, "Previous") == 0) {
    keyboardPushKey(0x08);
  } else if (std::strcmp(name, "Stop") == 0 || std::strcmp(name, "Quit") == 0) {
    keyboardPushKey('q');
  } else if (std::strcmp(name, "Seek") == 0) {
    int64_t offset = 0;
    const int r = sd_bus_message_read(call, "x", &offset);
    if (r < 0) return r;
    if (playing || paused) typeSeek(offset);
  } else if (std::strcmp(name, "SetPosition") == 0) {
    const char* track = nullptr;
    int64_t position = 0;
    const int r = sd_bus_message_read(call, "ox", &track, &position);
    if (r < 0) return r;
    // A position for another song than this one is ignored, as the
    // interface asks.
    if ((playing || paused) && std::strcmp(track, desktop.trackId) == 0 && position >= 0) {
      typeSeek(position - positionUs());
    }
  }
  // Raise and OpenUri do nothing: the player has no window to raise on
  // demand, nor a list to add to.
  return sd_bus_reply_method_return(call, nullptr);
}

const sd_bus_vtable kRootTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Raise", "", "", method, 0),
    SD_BUS_METHOD("Quit", "", "", method, 0),
    SD_BUS_PROPERTY("CanQuit", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanRaise", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("HasTrackList", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Identity", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("DesktopEntry", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kPlayerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Next", "", "", method, 0),
    SD_BUS_METHOD("Previous", "", "", method, 0),
    SD_BUS_METHOD("Pause", "", "", method, 0),
    SD_BUS_METHOD("PlayPause", "", "", method, 0),
    SD_BUS_METHOD("Stop", "", "", method, 0),
    SD_BUS_METHOD("Play", "", "", method, 0),
    SD_BUS_METHOD("Seek", "x", "", method, 0),
    SD_BUS_METHOD("SetPosition", "ox", "", method, 0),
    SD_BUS_METHOD("OpenUri", "s", "", method, 0),
    SD_BUS_SIGNAL("Seeked", "x", 0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Rate", "d", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Metadata", "a{sv}", getProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Volume", "d", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Position", "x", getProperty, 0, 0),
    SD_BUS_PROPERTY("MinimumRate", "d", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MaximumRate", "d", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoNext", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoPrevious", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPlay", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPause", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanSeek", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanControl", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// The well-known name taken by another player already: this one takes a
// name of its own beside it, as MPRIS has players of one program do.
int nameAnswered(sd_bus_message* reply, void*, sd_bus_error*) {
  if (!sd_bus_message_is_method_error(reply, nullptr) || desktop.bus == nullptr) return 0;
  char name[96];
  std::snprintf(name, sizeof name, "%s.instance%ld", kBusName, static_cast<long>(getpid()));
  sd_bus_request_name_async(desktop.bus, nullptr, name, 0, nullptr, nullptr);
  return 0;
}

void letGo() {
  if (desktop.bus == nullptr) return;
  desktop.object = sd_bus_slot_unref(desktop.object);
  desktop.bus = sd_bus_close_unref(desktop.bus);
  desktop.fd = -1;
  waitDescriptorsChanged();
}

// What changed since the bus was last told: the song, its length, the
// status; and a seek.
void tellChanges() {
  const AnnouncedSong& song = announcedSong();
  const char* status = playbackStatus();
  const bool songChanged = song.serial != desktop.told.serial;
  if (songChanged) {
    std::snprintf(desktop.trackId, sizeof desktop.trackId, "/org/pc98play/song/%u", song.serial);
    makeUrl(song.path);
  }
  const bool metadata = songChanged || song.lengthNs != desktop.told.lengthNs;
  const bool statusChanged = status != desktop.told.status;
  if (metadata || statusChanged) {
    desktop.told.serial = song.serial;
    desktop.told.lengthNs = song.lengthNs;
    desktop.told.status = status;
    sd_bus_emit_properties_changed(desktop.bus, kObjectPath, kPlayerInterface,
                                   metadata ? "Metadata" : "PlaybackStatus",
                                   metadata && statusChanged ? "PlaybackStatus" : nullptr, nullptr);
  }
  if (desktop.moved) {
    desktop.moved = false;
    sd_bus_emit_signal(desktop.bus, kObjectPath, kPlayerInterface, "Seeked", "x", positionUs());
  }
}

}  // namespace

void desktopPrepare(bool wanted) {
  desktopReset();
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!wanted || address == nullptr || address[0] == '\0') return;
  // Connected without waiting for the bus's answers: they are read as the
  // sleeps see them come. Any failure leaves the player without controls.
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return;
  desktop.bus = bus;
  const bool connected =
      sd_bus_set_address(bus, address) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0 &&
      sd_bus_add_object_vtable(bus, &desktop.object, kObjectPath, kRootInterface, kRootTable,
                               nullptr) >= 0 &&
      sd_bus_add_object_vtable(bus, nullptr, kObjectPath, kPlayerInterface, kPlayerTable,
                               nullptr) >= 0 &&
      sd_bus_request_name_async(bus, nullptr, kBusName, 0, nameAnswered, nullptr) >= 0;
  desktop.fd = connected ? sd_bus_get_fd(bus) : -1;
  if (desktop.fd < 0) {
    letGo();
    return;
  }
  desktop.ready = true;
  desktop.told.status = playbackStatus();
  waitDescriptorsChanged();
}

void desktopReset() {
  letGo();
  desktop = Desktop{};
}

int desktopPollFd() {
  return desktop.fd;
}

void desktopSeenReady() {
  desktop.ready = true;
}

void desktopPump() {
  if (desktop.bus == nullptr) return;
  tellChanges();
  // Sending may have left something unwritten, or read an answer with it.
  if (sd_bus_get_events(desktop.bus) & POLLOUT) desktop.ready = true;
  if (!desktop.ready) return;
  desktop.ready = false;
  for (;;) {
    const int r = sd_bus_process(desktop.bus, nullptr);
    if (r < 0) {
      letGo();  // the bus went away: the song plays on without it
      return;
    }
    if (r == 0) break;
  }
}

bool desktopKeysCanCome() {
  return desktop.bus != nullptr && tickTimerStarted();
}

void desktopSongMoved() {
  desktop.moved = desktop.bus != nullptr;
}

}  // namespace machine::detail
