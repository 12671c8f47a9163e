// The program on screens smaller than its usual window (a 1366x768 laptop, or a high-DPI one at
// twice the scale): each case starts a private X server of that size, runs the program on it and
// reads where its window stands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ui_test_support.h"

// Xlib's macros (None, Bool, Status, ...) clash with the toolkit's names: included last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace uitest {
namespace {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// A process started from `args` with `environment` added; killed and reaped when destroyed.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts the process; `keepOpen` is a descriptor the child inherits (-1 for none). `quiet`
  // sends its output nowhere.
  void start(const std::vector<std::string>& args, const std::vector<std::string>& environment,
             int keepOpen = -1, bool quiet = false) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (quiet) {
      const int nowhere = ::open("/dev/null", O_WRONLY);
      ::dup2(nowhere, 1);
      ::dup2(nowhere, 2);
    }
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    for (int fd = 3; fd < 256; ++fd) {
      if (fd != keepOpen) ::close(fd);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// A private X server `width` x `height`; its display number, or -1 when it did not start.
int startServer(Child& server, int width, int height) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return -1;
  server.start({"Xvfb", "-displayfd", std::to_string(pipeEnds[1]), "-screen", "0",
                std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
               {}, pipeEnds[1], true);
  ::close(pipeEnds[1]);
  std::string number;
  pollfd ready{pipeEnds[0], POLLIN, 0};
  char c = 0;
  while (::poll(&ready, 1, 10000) == 1 && ::read(pipeEnds[0], &c, 1) == 1 && c != '\n') {
    number += c;
  }
  ::close(pipeEnds[0]);
  return number.empty() ? -1 : std::atoi(number.c_str());
}

std::string displayName(int number) {
  std::string name = std::to_string(number);
  name.insert(name.begin(), ':');
  return name;
}

// The top-level window called `title` on `display`, when it is shown.
bool lookUpWindow(Display* display, const char* title, Geometry& found) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return false;
  }
  bool seen = false;
  for (unsigned i = 0; i < count && !seen; ++i) {
    char* name = nullptr;
    if (!XFetchName(display, children[i], &name) || name == nullptr) continue;
    XWindowAttributes attributes;
    seen = std::strcmp(name, title) == 0 &&
           XGetWindowAttributes(display, children[i], &attributes) &&
           attributes.map_state == IsViewable;
    XFree(name);
    if (seen) found = {attributes.x, attributes.y, attributes.width, attributes.height};
  }
  if (children != nullptr) XFree(children);
  return seen;
}

// The same, looked for until `seconds` pass; once shown, the window is given its size a moment
// later, so it is looked at again after that.
bool findWindow(Display* display, const char* title, Geometry& found, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!lookUpWindow(display, title, found)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return lookUpWindow(display, title, found);
}

TEST(ScreenFitTest, TheWindowFitsOnScreensSmallerThanItsUsualSize) {
  const struct {
    const char* what;
    int width, height, scale;
    bool usualFits;  // the usual 950 x 780 at (50, 50) fits, and is what the window gets
  } cases[] = {
      {"a 1280x1024 screen", 1280, 1024, 1, true},
      {"a 1366x768 laptop screen", 1366, 768, 1, false},
      {"a 1920x1080 screen at twice the scale", 1920, 1080, 2, false},
  };
  const std::string home = makeTempDir("screens");
  // All servers and programs start at once; each takes a second or two.
  struct Run {
    Child server, program;
    int display = -1;
  };
  std::vector<Run> runs(std::size(cases));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].display = startServer(runs[i].server, cases[i].width, cases[i].height);
    if (runs[i].display < 0) continue;
    runs[i].program.start({TAMZEL_BIN_DIR "/tamzel"},
                          {"DISPLAY=" + displayName(runs[i].display), "HOME=" + home,
                           "GDK_SCALE=" + std::to_string(cases[i].scale)});
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_GE(runs[i].display, 0) << "Xvfb could not be started";
    const std::string name = displayName(runs[i].display);
    Display* display = XOpenDisplay(name.c_str());
    ASSERT_NE(display, nullptr) << name;
    Geometry window;
    const bool shown = findWindow(display, "Tamzel", window, 15);
    XCloseDisplay(display);
    ASSERT_TRUE(shown) << "no window; program running: " << runs[i].program.running();
    if (c.usualFits) {
      EXPECT_EQ(window.x, 50);
      EXPECT_EQ(window.y, 50);
      EXPECT_EQ(window.width, 950);
      EXPECT_EQ(window.height, 780);
      continue;
    }
    // Wholly on the screen, and as tall as it: the text area gets all the room there is.
    EXPECT_GE(window.x, 0);
    EXPECT_GE(window.y, 0);
    EXPECT_LE(window.x + window.width, c.width) << window.x << " + " << window.width;
    EXPECT_EQ(window.y + window.height, c.height) << window.y << " + " << window.height;
    EXPECT_EQ(window.height, c.height);
  }
  for (Run& run : runs) {
    run.program.stop();
    run.server.stop();
  }
  removeTree(home);
}

}  // namespace
}  // namespace uitest
