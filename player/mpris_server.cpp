// The player's own playback offered on the session bus as a media player.
// Only the server's thread touches its bus: the bus's calls become commands
// the window takes each turn, and what the window publishes becomes the
// properties and the signals sent when they change.
#include "player/mpris_server.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "hostkit/mpris.h"
#include "hostkit/song_info.h"

namespace gloam {

// Two threads meet in the static server record under one lock. On the bus thread, serve lets
// sd-bus call the method handlers, which note requests in commands, and the property getters,
// which read a copy of state. The window takes the commands with takeRemoteCommands and hands back
// its playback with publishPlayback, which marks what has to be signalled. startMprisServer sets
// up the bus before the thread exists, and stopMprisServer joins the thread before releasing it,
// so the bus needs no lock of its own.
static const char kBusName[] = "org.mpris.MediaPlayer2.gloam";
static const char kObjectPath[] = "/org/mpris/MediaPlayer2";
static const char kRootInterface[] = "org.mpris.MediaPlayer2";
static const char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";
// It also bounds how long an idle serve takes to notice the stop flag: up to 50 ms.
constexpr uint64_t kWaitUsec = 50000;  // how soon a published change reaches the bus
constexpr int kSongSize = 256;

// A std::thread destroyed while still joinable ends the program, so stopMprisServer has to run
// before exit once a start has succeeded.
static struct {
  sd_bus* bus;
  sd_bus_slot* rootSlot;
  sd_bus_slot* playerSlot;
  std::thread thread;
  std::atomic<bool> stop;
  std::mutex lock;  // guards commands, state and changed
  RemoteCommands commands;
  // Set with each recorded request and guarded by the lock too; it tells a waiting record from an
  // untouched one without comparing fields.
  bool asked;
  PlaybackState state;
  unsigned song;  // currentSong's count when last signalled
  bool changed;   // state or song changed since the last signal
  // The longest name is 28 characters, ".instance" and up to ten digits, 47 in all, so it fits.
  char name[96];
} server;

// What a call asks, recorded for the window's next turn.
template <typename F>
static int ask(sd_bus_message* call, F record) {
  {
    std::lock_guard<std::mutex> hold(server.lock);
    record(&server.commands);
    server.asked = true;
  }
  // The lock is released before the reply is sent. The empty reply says only that the request was
  // recorded; the window acts on it later.
  return sd_bus_reply_method_return(call, "");
}

static int methodNext(sd_bus_message* m, void*, sd_bus_error*) {
  // The step is set, not added up: of several Next and Previous calls within one turn the window
  // sees the last.
  return ask(m, [](RemoteCommands* c) { c->trackStep = 1; });
}
static int methodPrevious(sd_bus_message* m, void*, sd_bus_error*) {
  return ask(m, [](RemoteCommands* c) { c->trackStep = -1; });
}
static int methodPause(sd_bus_message* m, void*, sd_bus_error*) {
  // Clearing togglePause drops a PlayPause recorded earlier in the same turn, which would
  // otherwise act on top of the explicit pause.
  return ask(m, [](RemoteCommands* c) { c->pause = 1, c->togglePause = 0; });
}
static int methodPlay(sd_bus_message* m, void*, sd_bus_error*) {
  return ask(m, [](RemoteCommands* c) { c->pause = -1, c->togglePause = 0; });
}
static int methodPlayPause(sd_bus_message* m, void*, sd_bus_error*) {
  // Two calls within one turn cancel out: togglePause goes 0, 1, 0.
  return ask(m, [](RemoteCommands* c) { c->togglePause ^= 1, c->pause = 0; });
}
static int methodQuit(sd_bus_message* m, void*, sd_bus_error*) {
  return ask(m, [](RemoteCommands* c) { c->quit = 1; });
}
static int methodRaise(sd_bus_message* m, void*, sd_bus_error*) {
  // Answered with an empty success and nothing recorded, in keeping with CanRaise being false.
  return sd_bus_reply_method_return(m, "");
}

static int methodSeek(sd_bus_message* m, void*, sd_bus_error*) {
  int64_t offset = 0;
  int r = sd_bus_message_read(m, "x", &offset);
  // A negative return makes sd-bus answer the caller with an error; nothing has been recorded by
  // then.
  if (r < 0) return r;
  return ask(m, [offset](RemoteCommands* c) {
    // A later Seek or SetPosition in the same turn replaces this one, so absolute is written each
    // time along with the offset.
    c->seek = 1;
    c->absolute = 0;
    c->seekMicroseconds = offset;
  });
}

// SetPosition names the track it means; a stale one is ignored, as the
// interface asks.
static int methodSetPosition(sd_bus_message* m, void*, sd_bus_error*) {
  // Points into the message after the read, so it is used only while the call is being handled.
  const char* track = nullptr;
  int64_t position = 0;
  int r = sd_bus_message_read(m, "ox", &track, &position);
  if (r < 0) return r;
  char current[64];
  {
    std::lock_guard<std::mutex> hold(server.lock);
    // Has to be built exactly as in propertyMetadata, since clients send back the path they read
    // there. With track 3 it is "/org/gloam/track/3".
    snprintf(current, sizeof current, "/org/gloam/track/%u", server.state.track);
  }
  // A stale track or a negative position still gets a success reply, but no command is recorded.
  if (strcmp(track, current) != 0 || position < 0) return sd_bus_reply_method_return(m, "");
  return ask(m, [position](RemoteCommands* c) {
    c->seek = 1;
    c->absolute = 1;
    c->seekMicroseconds = position;
  });
}

static int methodOpenUri(sd_bus_message*, void*, sd_bus_error* error) {
  return sd_bus_error_set(error, SD_BUS_ERROR_NOT_SUPPORTED, "Gloam plays what it was started with");
}

static int propertyTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void*, sd_bus_error*) {
  // sd-bus reads a "b" from the argument list as an int, hence 1 and not a bool.
  return sd_bus_message_append(reply, "b", 1);
}
static int propertyFalse(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 0);
}
static int propertyOne(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                       void*, sd_bus_error*) {
  // The "d" type reads a double from the argument list, so the constant must be 1.0; a plain 1
  // would be passed as an int.
  return sd_bus_message_append(reply, "d", 1.0);
}
static int propertyIdentity(sd_bus*, const char*, const char*, const char*,
                            sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "Gloam");
}
static int propertyDesktopEntry(sd_bus*, const char*, const char*, const char*,
                                sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "gloam");
}
static int propertySchemes(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                           void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "as", 1, "file");
}
static int propertyMimeTypes(sd_bus*, const char*, const char*, const char*,
                             sd_bus_message* reply, void*, sd_bus_error*) {
  // An array takes its count first: the 4 must match the number of strings after it.
  return sd_bus_message_append(reply, "as", 4, "audio/mpeg", "audio/flac", "audio/ogg",
                               "audio/x-wav");
}
static int propertyLoopStatus(sd_bus*, const char*, const char*, const char*,
                              sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "None");
}

// Returns a copy, so the getters append to their reply without holding the lock.
static PlaybackState stateNow() {
  std::lock_guard<std::mutex> hold(server.lock);
  return server.state;
}

static int propertyStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                          void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", stateNow().playing ? "Playing" : "Paused");
}
static int propertyPosition(sd_bus*, const char*, const char*, const char*,
                            sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "x", stateNow().positionMicroseconds);
}
static int propertyVolume(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                          void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "d", stateNow().volumePercent / 100.0);
}

// Builds the a{sv} dictionary entry by entry. After a failed append the remaining steps are
// skipped and the first error is returned.
static int propertyMetadata(sd_bus*, const char*, const char*, const char*,
                            sd_bus_message* reply, void*, sd_bus_error*) {
  PlaybackState state = stateNow();
  char title[kSongSize], artist[kSongSize], track[64];
  currentSong(title, artist, sizeof title);
  snprintf(track, sizeof track, "/org/gloam/track/%u", state.track);
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "mpris:trackid", "o", track);
  // A length of 0 leaves the entry out, as empty titles and artists are left out below.
  if (r >= 0 && state.lengthMicroseconds > 0)
    r = sd_bus_message_append(reply, "{sv}", "mpris:length", "x", state.lengthMicroseconds);
  if (r >= 0 && title[0]) r = sd_bus_message_append(reply, "{sv}", "xesam:title", "s", title);
  if (r >= 0 && artist[0])
    r = sd_bus_message_append(reply, "{sv}", "xesam:artist", "as", 1, artist);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// The desktop's volume slider: kept by the window from its next turn.
static int setVolume(sd_bus*, const char*, const char*, const char*, sd_bus_message* value,
                     void*, sd_bus_error*) {
  double volume = 0;
  int r = sd_bus_message_read(value, "d", &volume);
  if (r < 0) return r;
  // Clamps to 0..100 and rounds to the nearest percent: 0.456 gives 45.6 + 0.5, cut to 46.
  int percent = volume <= 0 ? 0 : volume >= 1 ? 100 : static_cast<int>(volume * 100 + 0.5);
  std::lock_guard<std::mutex> hold(server.lock);
  // Only the request is stored. Reads of Volume give the old value until the window publishes the
  // new one, which also triggers the change signal.
  server.commands.volumePercent = percent;
  server.asked = true;
  return 0;
}

// Offsets are 0 and the user data is null because the handlers reach the static server record
// directly. Properties marked CONST are announced as unchanging, so clients may cache them.
static const sd_bus_vtable kRootVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Raise", "", "", methodRaise, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Quit", "", "", methodQuit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("CanQuit", "b", propertyTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanRaise", "b", propertyFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("HasTrackList", "b", propertyFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Identity", "s", propertyIdentity, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("DesktopEntry", "s", propertyDesktopEntry, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", propertySchemes, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", propertyMimeTypes, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// Stop shares the handler of Pause. The properties named in serve's change signal need the
// EMITS_CHANGE flag here. Position has no such flag: clients have to ask for it, as it moves all
// the time.
static const sd_bus_vtable kPlayerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Next", "", "", methodNext, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Previous", "", "", methodPrevious, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Pause", "", "", methodPause, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("PlayPause", "", "", methodPlayPause, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Stop", "", "", methodPause, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Play", "", "", methodPlay, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Seek", "x", "", methodSeek, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetPosition", "ox", "", methodSetPosition, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("OpenUri", "s", "", methodOpenUri, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Seeked", "x", 0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", propertyStatus, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LoopStatus", "s", propertyLoopStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Rate", "d", propertyOne, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Shuffle", "b", propertyFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Metadata", "a{sv}", propertyMetadata, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_WRITABLE_PROPERTY("Volume", "d", propertyVolume, setVolume, 0,
                             SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE | SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Position", "x", propertyPosition, 0, 0),
    SD_BUS_PROPERTY("MinimumRate", "d", propertyOne, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MaximumRate", "d", propertyOne, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoNext", "b", propertyTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoPrevious", "b", propertyTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPlay", "b", propertyTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPause", "b", propertyTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanSeek", "b", propertyTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanControl", "b", propertyTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// Serves calls until stopped; sends PropertiesChanged when the window
// published a change of status, volume, track or song.
static void serve() {
  while (!server.stop.load()) {
    // A positive result means there may be more to handle, so the queue is drained before waiting;
    // zero or an error ends the loop.
    while (sd_bus_process(server.bus, nullptr) > 0) {
    }
    bool changed;
    {
      std::lock_guard<std::mutex> hold(server.lock);
      // The song's count is compared here because title and artist change outside publishPlayback.
      unsigned song = currentSong(nullptr, nullptr, 0);
      changed = server.changed || song != server.song;
      server.song = song;
      // Cleared before the signal is sent, so a change published during the sending is kept for
      // the next round.
      server.changed = false;
    }
    // Must stay outside the lock: sd-bus calls the property getters to fill the signal, and they
    // take the same non-recursive mutex through stateNow.
    if (changed)
      sd_bus_emit_properties_changed(server.bus, kObjectPath, kPlayerInterface, "PlaybackStatus",
                                     "Metadata", "Volume", nullptr);
    // Returns early when a message arrives, so calls do not wait out the full time.
    sd_bus_wait(server.bus, kWaitUsec);
  }
}

int startMprisServer(const char* address) {
  // A running server is stopped first, so a restart does not overwrite a live thread or its slots.
  stopMprisServer();
  sd_bus* bus = nullptr;
  int r = openSessionBus(address, &bus) == 0 ? 0 : -1;
  // Both objects are registered before the name is requested, so a client that sees the name
  // appear finds them in place.
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, &server.rootSlot, kObjectPath, kRootInterface, kRootVtable,
                                 nullptr);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, &server.playerSlot, kObjectPath, kPlayerInterface,
                                 kPlayerVtable, nullptr);
  if (r >= 0) {
    snprintf(server.name, sizeof server.name, "%s", kBusName);
    r = sd_bus_request_name(bus, server.name, 0);
    if (r == -EEXIST) {  // another gloam has the name
      snprintf(server.name, sizeof server.name, "%s.instance%d", kBusName,
               static_cast<int>(getpid()));
      // The process id keeps the second name apart from those of other running players; if this
      // request fails too, the start fails.
      r = sd_bus_request_name(bus, server.name, 0);
    }
  }
  // Undoes whichever steps succeeded. The unref calls accept null and return null, so slots never
  // filled need no check.
  if (r < 0) {
    server.rootSlot = sd_bus_slot_unref(server.rootSlot);
    server.playerSlot = sd_bus_slot_unref(server.playerSlot);
    sd_bus_flush_close_unref(bus);
    server.name[0] = '\0';
    return -1;
  }
  server.bus = bus;
  server.commands = RemoteCommands{};
  // Zero is a real volume, silence, so "nothing asked" has to be -1, which the zeroed record does
  // not give.
  server.commands.volumePercent = -1;
  server.asked = false;
  // Until the window first publishes, the bus sees it playing at position 0, with no length, at
  // 100 percent volume, track 0.
  server.state = PlaybackState{1, 0, 0, 100, 0};
  server.stop = false;
  // Started last, once the bus and the initial state it reads are set.
  server.thread = std::thread(serve);
  return 0;
}

int takeRemoteCommands(RemoteCommands* commands) {
  std::lock_guard<std::mutex> hold(server.lock);
  // The caller's record is left untouched when nothing was asked.
  if (!server.asked) return 0;
  *commands = server.commands;
  // Taking and clearing happen under one lock, so a request arriving meanwhile lands whole in the
  // next turn's record.
  server.commands = RemoteCommands{};
  server.commands.volumePercent = -1;
  server.asked = false;
  return 1;
}

void publishPlayback(const PlaybackState* state) {
  std::lock_guard<std::mutex> hold(server.lock);
  // Position is left out of the comparison, since it moves each turn and would cause a signal
  // every time. The flag is only raised here, so a change not yet signalled survives later
  // publishes.
  if (state->playing != server.state.playing || state->track != server.state.track ||
      state->volumePercent != server.state.volumePercent ||
      state->lengthMicroseconds != server.state.lengthMicroseconds)
    server.changed = true;
  server.state = *state;
}

// Points into the server's own buffer, which starting and stopping rewrite.
const char* mprisServerName() { return server.name; }

void stopMprisServer() {
  server.stop = true;
  // The join comes before any release because serve uses the bus until it returns.
  if (server.thread.joinable()) server.thread.join();
  server.rootSlot = sd_bus_slot_unref(server.rootSlot);
  server.playerSlot = sd_bus_slot_unref(server.playerSlot);
  // Closing the connection gives up the bus name. With nothing running, each step here finds
  // nothing to do.
  if (server.bus) server.bus = sd_bus_flush_close_unref(server.bus);
  server.name[0] = '\0';
  // Lowered again so that a later start does not find it set.
  server.stop = false;
}

}  // namespace gloam
