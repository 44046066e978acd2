// A D-Bus session bus of a test's own: a dbus-daemon listening in a folder
// of the test's, open to every client there, with no service folders of the
// user's, stopped and removed when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

extern char** environ;

namespace gloam {

class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
    }
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  // Starts the daemon and reads its address: true when it gave one.
  bool start() {
    char pattern[] = "/tmp/gloam-bus-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    folder = pattern;
    std::string config = folder + "/bus.conf";
    FILE* f = fopen(config.c_str(), "w");
    if (!f) return false;
    fprintf(f,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:dir=%s</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n",
            folder.c_str());
    fclose(f);
    std::string configArg = "--config-file=" + config;
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Its own complaints (an fd limit it may not raise) go to its log, not
    // into the standard error a test may be reading.
    std::string log = folder + "/bus.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--print-address", nullptr};
    int spawned = posix_spawnp(&daemon, "dbus-daemon", &actions, nullptr,
                               const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char c;
    while (spawned == 0 && read(out[0], &c, 1) == 1 && c != '\n') address += c;
    close(out[0]);
    if (spawned != 0) daemon = 0;
    return !address.empty();
  }

  pid_t daemon = 0;
  std::string folder;   // the configuration and the socket
  std::string address;  // for DBUS_SESSION_BUS_ADDRESS or sd_bus_set_address
};

}  // namespace gloam
