/*
 * Runs two syncthing processes against each other and times them from outside. measure() builds a
 * pair, whose prepare() generates both identities and then writes both configurations, starts the
 * processes, and polls until the receiver has caught up: over its REST interface for the whole
 * tree, by stat() on the mirrored file for the single change. The pair lives on measure()'s stack,
 * so its destructor stops the processes on every return path.
 */
#pragma once
// The anchor of the document pull benchmark: two Syncthing instances (the
// Debian package) on loopback, the first sharing the benchmark's tree, the
// second an empty folder. Discovery, relays, NAT, the file-system watcher and
// periodic rescans are off, so the only scans are the start-up one and the
// ones asked for. Times the whole tree (from the start of both programs,
// their scan of the tree included, until the second holds every file) and a
// pull after one changed file (from the end of the first's scan of that file
// until the second holds it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstring>
#include <cctype>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/free_port.hpp"
#include "util/json.hpp"

// Handed to the spawned programs, so that they inherit the variable prepare() sets.
extern char** environ;

namespace bench {

class SyncthingPair {
 public:
  struct Figures {
    double whole_tree_s = 0;
    double one_change_s = 0;
  };

  // Runs both measurements on `tree` (left as it was but for `changed`,
  // which gets `appended` at its end) with `files` files; homes and the
  // receiving folder go below `work`.
  static std::expected<Figures, std::string> measure(const std::filesystem::path& tree, int files,
                                                     const std::filesystem::path& work,
                                                     const std::filesystem::path& changed,
                                                     const std::string& appended) {
    // Declared before anything can fail: on an early return its destructor stops whichever
    // instance did start and takes the folder marker out of `tree`.
    SyncthingPair pair(tree, work);
    if (auto ready = pair.prepare(); !ready) return std::unexpected(ready.error());
    Figures figures;
    const auto start = Clock::now();
    // Success here means that the processes were spawned, not that they serve yet. One that exits
    // soon afterwards shows up as the timeout below.
    if (!pair.a_.start() || !pair.b_.start()) return std::unexpected("syncthing did not start");
    if (!pair.wait([&] { return pair.b_holds(files); }, std::chrono::minutes(10), std::chrono::milliseconds(20)))
      return std::unexpected("syncthing did not finish the whole tree in 10 minutes");
    figures.whole_tree_s = seconds_since(start);

    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the stat() below takes the size to wait for.
    std::ofstream(changed, std::ios::binary | std::ios::app) << appended;
    struct stat st{};
    if (::stat(changed.c_str(), &st) != 0) return std::unexpected("changed file is gone");
    const std::string relative = std::filesystem::relative(changed, tree).string();
    const std::filesystem::path mirror = pair.received_ / relative;
    // With the watcher and rescans off, the first instance learns of the change through this
    // request. `sub` limits the scan to the one file, so its cost does not grow with the tree.
    if (!pair.a_.post("/rest/db/scan?folder=bench&sub=" + url_escape(relative)))
      return std::unexpected("syncthing refused the scan request");
    // Taken after post() has read the whole answer, which keeps the scan out of the figure.
    const auto change_start = Clock::now();
    if (!pair.wait([&] {
          struct stat seen{};
          // Size alone tells the new version from the old because the file grew: with 10 bytes
          // appended to 1000, the mirror counts once it shows 1010. An empty `appended` would
          // match at once and time nothing.
          return ::stat(mirror.c_str(), &seen) == 0 && seen.st_size == st.st_size;
        }, std::chrono::minutes(1), std::chrono::microseconds(500)))
      return std::unexpected("syncthing did not pull the changed file in a minute");
    figures.one_change_s = seconds_since(change_start);
    return figures;
  }

  // The processes end before the marker goes, so neither is still using the folder when it
  // disappears. The error code overload keeps a marker that was never created from throwing here.
  ~SyncthingPair() {
    a_.stop();
    b_.stop();
    std::error_code ec;
    std::filesystem::remove(tree_ / ".stfolder", ec);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  struct Instance {
    std::filesystem::path home;
    int listen_port = 0;
    int gui_port = 0;
    std::string device_id;
    // -1 while no process is running; stop() then does nothing, so it may be called on an instance
    // that never started or twice.
    pid_t pid = -1;

    bool start() {
      const std::string home_flag = "--home=" + home.string();
      const std::string log_flag = "--logfile=" + (home / "log.txt").string();
      std::vector<std::string> args = {"syncthing", "serve", home_flag, log_flag, "--no-browser", "--no-restart"};
      std::vector<char*> argv;
      // argv points into the strings of `args`, which must neither grow nor go away before the
      // spawn call.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      // Whatever the caller blocks (signals it takes on a thread of its
      // own), the program starts with every signal unblocked.
      posix_spawnattr_t attributes;
      posix_spawnattr_init(&attributes);
      sigset_t none;
      sigemptyset(&none);
      posix_spawnattr_setsigmask(&attributes, &none);
      // Without this flag the mask set above is ignored and the child inherits the caller's.
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
      const int rc = posix_spawnp(&pid, "syncthing", &actions, &attributes, argv.data(), environ);
      posix_spawnattr_destroy(&attributes);
      posix_spawn_file_actions_destroy(&actions);
      return rc == 0;
    }
    void stop() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      // Waits for the exit as well, so no zombie is left and the program is done with its home and
      // folder when stop() returns.
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }

    // The body of a request to its REST interface, or nothing.
    std::optional<std::string> request(const std::string& method, const std::string& target) const {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(gui_port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return std::nullopt;
      }
      // HTTP/1.0 without keep-alive makes the server close the connection after its answer, which
      // is what ends the read loop below. The key must match the one in write_config().
      const std::string text = fmt::format(
          "{} {} HTTP/1.0\r\nHost: 127.0.0.1\r\nX-API-Key: bench-key\r\nContent-Length: 0\r\n\r\n", method, target);
      (void)::write(fd, text.data(), text.size());
      std::string answer;
      char buffer[8192];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
      if (!answer.starts_with("HTTP/1.0 200") && !answer.starts_with("HTTP/1.1 200")) return std::nullopt;
      const auto body = answer.find("\r\n\r\n");
      // Skips the four characters of the blank line that ends the headers. A 200 answer without
      // one counts as success with an empty body, distinct from nothing.
      return body == std::string::npos ? std::string() : answer.substr(body + 4);
    }
    bool post(const std::string& target) const { return request("POST", target).has_value(); }
  };

  SyncthingPair(std::filesystem::path tree, const std::filesystem::path& work)
      : tree_(std::move(tree)), received_(work / "received") {
    a_.home = work / "home-a";
    b_.home = work / "home-b";
    // The ports are fixed before any configuration is written, since each file names the listening
    // port of both instances.
    for (Instance* i : {&a_, &b_}) {
      i->listen_port = test_support::free_port();
      i->gui_port = test_support::free_port();
    }
  }

  std::expected<void, std::string> prepare() {
    // Both IDs must be known before the first write_config() call, because each configuration
    // lists both devices. Hence one loop for generating and the writing after it.
    for (Instance* i : {&a_, &b_}) {
      const std::string generate =
          fmt::format("syncthing generate --home='{}' --no-default-folder 2>&1", i->home.string());
      FILE* out = ::popen(generate.c_str(), "r");
      if (!out) return std::unexpected("could not run syncthing");
      char line[512];
      while (std::fgets(line, sizeof line, out))
        if (const char* at = std::strstr(line, "Device ID: ")) i->device_id = std::string(at + 11, 63);
      if (::pclose(out) != 0 || i->device_id.size() != 63) return std::unexpected("syncthing generate failed");
    }
    // Syncthing refuses to sync a folder that lacks this marker. Creating it here also creates the
    // receiving folder itself.
    std::filesystem::create_directories(received_ / ".stfolder");
    std::filesystem::create_directories(tree_ / ".stfolder");
    write_config(a_, tree_);
    write_config(b_, received_);
    ::setenv("STNOUPGRADE", "1", 1);
    return {};
  }

  void write_config(const Instance& self, const std::filesystem::path& folder) const {
    std::string devices;
    // With discovery off, these fixed addresses are the way the two find each other. The list is
    // the same in both files, each instance's own entry included.
    for (const Instance* i : {&a_, &b_})
      devices += fmt::format(
          "  <device id=\"{}\" compression=\"metadata\"><address>tcp://127.0.0.1:{}</address></device>\n",
          i->device_id, i->listen_port);
    // Replaces the generated config.xml but leaves the generated certificate and key in place, so
    // the device ID read earlier stays valid.
    std::ofstream(self.home / "config.xml") << fmt::format(
        "<configuration version=\"36\">\n"
        "  <folder id=\"bench\" label=\"bench\" path=\"{}\" type=\"sendreceive\" rescanIntervalS=\"0\" "
        "fsWatcherEnabled=\"false\">\n"
        "    <device id=\"{}\"></device>\n    <device id=\"{}\"></device>\n"
        "  </folder>\n{}"
        "  <gui enabled=\"true\" tls=\"false\"><address>127.0.0.1:{}</address><apikey>bench-key</apikey></gui>\n"
        "  <options>\n"
        "    <listenAddress>tcp://127.0.0.1:{}</listenAddress>\n"
        "    <globalAnnounceEnabled>false</globalAnnounceEnabled>\n"
        "    <localAnnounceEnabled>false</localAnnounceEnabled>\n"
        "    <relaysEnabled>false</relaysEnabled>\n"
        "    <natEnabled>false</natEnabled>\n"
        "    <startBrowser>false</startBrowser>\n"
        "    <urAccepted>-1</urAccepted>\n"
        "    <crashReportingEnabled>false</crashReportingEnabled>\n"
        "    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>\n"
        "  </options>\n"
        "</configuration>\n",
        folder.string(), a_.device_id, b_.device_id, devices, self.gui_port, self.listen_port);
  }

  // The receiving side holds all `files` files and needs nothing more.
  bool b_holds(int files) const {
    const auto body = b_.request("GET", "/rest/db/status?folder=bench");
    if (!body) return false;
    const auto status = util::Json::parse(*body, nullptr, false);
    if (status.is_discarded()) return false;
    // Idle with nothing needed is also true of a receiver that has not yet heard of the sender's
    // files, so both counts must match too. The -1 defaults make a missing field read as not
    // finished.
    return status.value("state", "") == "idle" && status.value("needFiles", -1) == 0 &&
           status.value("localFiles", -1) == files && status.value("globalFiles", -1) == files;
  }

  // Polls `done` every `every` (a status request costs the program too, a
  // stat() next to nothing).
  template <typename Done>
  static bool wait(Done done, std::chrono::steady_clock::duration limit, std::chrono::steady_clock::duration every) {
    // `done` is tested before the clock, so a condition already met succeeds without sleeping. A
    // figure can run over by about one `every` plus the cost of a test: 20 ms for the tree, half a
    // millisecond for the change.
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(every);
    }
    return true;
  }

  static std::string url_escape(const std::string& text) {
    std::string out;
    // Unsigned, because isalnum() is undefined for negative values, which bytes of UTF-8 names
    // could otherwise be. Slashes are escaped too: "docs/a b.md" becomes "docs%2Fa%20b.md".
    for (const unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  }

  std::filesystem::path tree_;
  std::filesystem::path received_;
  Instance a_;
  Instance b_;
};

}  // namespace bench
