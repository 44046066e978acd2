// Capture against a real sound server of the test's own: a pulseaudio in a
// private runtime folder, on a session bus of its own, with a null sink,
// whose monitor is recorded. The server is stopped and started again under
// the capture, which must say it lost the server, reconnect by itself and
// record again, even on a desktop whose own session bus already has a
// sound server's name; a capture started before its server waits for it
// the same way.
#include "player/capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "hostkit/tests/private_bus.h"

namespace gloam {
namespace {

class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    char pattern[] = "/tmp/gloam-pulse-XXXXXX";
    if (mkdtemp(pattern)) folder = pattern;
    socket = folder + "/native";
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);  // no autospawn, no other server
    // The client's configuration and cookie are the folder's, not the user's.
    setenv("PULSE_CLIENTCONFIG", (folder + "/client.conf").c_str(), 1);
    setenv("PULSE_COOKIE", (folder + "/cookie").c_str(), 1);
  }
  ~PrivateSoundServer() {
    stop();
    std::filesystem::remove_all(folder);
  }

  // Starts pulseaudio and waits for its socket: true when it answers. It
  // gets a session bus of its own, never the desktop's, where a running
  // sound server holds the name it would take.
  bool start() {
    if (bus.address.empty() && !bus.start()) return false;
    pid = fork();
    if (pid == 0) {
      setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
      setenv("HOME", folder.c_str(), 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
      std::string log = folder + "/pulse.log";
      freopen(log.c_str(), "a", stderr);
      std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket;
      execlp("pulseaudio", "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
             "--disable-shm=yes", "--log-target=stderr", "-L", "module-null-sink sink_name=gloamtest",
             "-L", native.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; i++) {
      if (std::filesystem::exists(socket)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
    std::filesystem::remove(socket);
  }

  std::string folder, socket;
  pid_t pid = -1;
  PrivateBus bus;
};

// The desktop a test may run on: a session bus in DBUS_SESSION_BUS_ADDRESS
// whose sound server already holds org.PulseAudio1.
class DesktopWithSoundServer {
 public:
  bool start() {
    const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) saved = old, hadOld = true;
    if (!bus.start() || sd_bus_new(&client) < 0 || sd_bus_set_address(client, bus.address.c_str()) < 0 ||
        sd_bus_set_bus_client(client, 1) < 0 || sd_bus_start(client) < 0 ||
        sd_bus_request_name(client, "org.PulseAudio1", 0) < 0)
      return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    return true;
  }
  ~DesktopWithSoundServer() {
    if (client) sd_bus_flush_close_unref(client);
    if (hadOld) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  PrivateBus bus;
  sd_bus* client = nullptr;
  std::string saved;
  bool hadOld = false;
};

// Waits up to seconds for the condition: true when it came.
template <typename F>
bool waitFor(double seconds, F condition) {
  for (int i = 0; i < seconds * 50; i++) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

TEST(PlayerCapture, ReconnectsWhenTheSoundServerComesBack) {
  DesktopWithSoundServer desktop;
  ASSERT_TRUE(desktop.start());
  PrivateSoundServer server;
  ASSERT_TRUE(server.start());
  char error[512];
  ASSERT_EQ(startCapture("gloamtest.monitor", error, sizeof error), 0) << error;
  testing::internal::CaptureStderr();
  uint64_t first = captureFramesRecorded();
  EXPECT_TRUE(waitFor(5, [&] { return captureFramesRecorded() > first + 4410; }));

  server.stop();
  EXPECT_TRUE(waitFor(5, [] { return !captureConnected(); }));
  uint64_t lost = captureFramesRecorded();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(captureFramesRecorded(), lost);  // nothing recorded without a server

  ASSERT_TRUE(server.start());
  EXPECT_TRUE(waitFor(10, [] { return captureConnected(); }));
  EXPECT_TRUE(waitFor(5, [&] { return captureFramesRecorded() > lost + 4410; }));
  EXPECT_EQ(captureReconnections(), 1);
  resetCapture();
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("gloam: lost the sound server"), std::string::npos) << said;
  EXPECT_NE(said.find("gloam: capturing gloamtest.monitor again"), std::string::npos) << said;
  int lines = 0;
  for (char c : said) lines += c == '\n';
  EXPECT_EQ(lines, 2) << said;  // one line when lost, one when back, however many tries
}

// A capture started before its sound server says so in one line, waits for
// the server with the back-off of a reconnection and records once it is up.
TEST(PlayerCapture, AServerNotUpYetIsWaitedFor) {
  PrivateSoundServer server;  // not started yet: nothing listens on its socket
  char error[512];
  testing::internal::CaptureStderr();
  ASSERT_EQ(startCapture("gloamtest.monitor", error, sizeof error), 0) << error;
  EXPECT_FALSE(captureConnected());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(captureFramesRecorded(), 0u);
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(waitFor(10, [] { return captureConnected(); }));
  EXPECT_TRUE(waitFor(5, [] { return captureFramesRecorded() > 4410; }));
  EXPECT_EQ(captureReconnections(), 0);
  resetCapture();
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("gloam: the sound server is not up"), std::string::npos) << said;
  EXPECT_NE(said.find("waiting for it"), std::string::npos) << said;
  EXPECT_NE(said.find("gloam: capturing gloamtest.monitor\n"), std::string::npos) << said;
  int lines = 0;
  for (char c : said) lines += c == '\n';
  EXPECT_EQ(lines, 2) << said;  // one line while waiting, one when it is up
}

}  // namespace
}  // namespace gloam
