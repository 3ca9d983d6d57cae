// The tray icon: a coloured dot on the program's logo, a tooltip and up to six status
// lines tell whether the service runs and how its WhatsApp numbers are; the menu
// opens the dashboard, pauses or resumes every number and closes the icon. It talks
// to the service only through the signed local API.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/platform/desktop/desktop.h"
#include "internal/platform/registry.h"

namespace velqor::app::tray {

// The "tray" command; args are the arguments after the command word. Returns when
// the tray closes: 0, or 2 for a bad option.
int Main(const std::vector<std::string>& args);
// Started without arguments outside a console: opens the dashboard when a tray runs
// in this session, else runs the tray. Returns the exit code.
int OpenOrStart();

// The single-instance mutex: one tray per signed-in session.
inline constexpr const char* kMutexName = "Local\\VelqorTray";
inline constexpr const char* kDefaultRegistry = "HKLM\\SOFTWARE\\Velqor";

// What the tray needs of its surroundings; tests replace the parts they drive.
struct Env {
  // The system's notification area (on Windows the icon beside the clock; elsewhere
  // the file host in the runtime folder); tests may hand a file host of their own.
  std::function<std::unique_ptr<platform::TrayHost>()> host = [] { return platform::NewSystemTrayHost(); };
  platform::Registry reg = platform::Registry::Default();
  std::function<base::Status(const std::string& url)> openBrowser;  // default browser
  std::function<base::Result<int>(const std::string& program, const std::vector<std::string>& args)> start;
  std::function<base::Result<std::string>()> executable;  // this program's file
  std::string version;                                    // this program's version
  int pid = 0;                                            // this process's id
  std::chrono::milliseconds interval{5000};               // between refreshes
  std::chrono::milliseconds waitLimit{30000};             // for the -after process
};
Env DefaultEnv();

// Runs the tray command with env.
int Run(const std::vector<std::string>& args, Env env);
int OpenOrStart(Env env);

// A tray runs in this session.
bool running();
// Waits up to limit for the process to end; at once for ids of 0 or less.
void waitFor(int64_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

// One number as the tray shows it.
struct ProfileInfo {
  std::string Label;
  std::string State;
  bool Paused = false;
  bool Restricted = false;
  std::string Holding;
  // What the service knows beyond the state (another session took the number over,
  // the connection is lost); empty when nothing.
  std::string Note;
};

// Tray states: 0 all well (green), 1 some problem (amber), 2 nothing connected (red),
// 3 service unreachable (grey).
std::pair<int, std::vector<std::string>> summary(bool reachable, const std::vector<ProfileInfo>& numbers = {},
                                                 int64_t waiting = 0);

struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};
// The dot colour of a state; fully transparent for a state without one.
Colour colourFor(int state);
// The logo as PNG images of 16, 32 and 48 pixels (8-bit RGBA).
const std::vector<std::string>& logo();
// The image with the status dot in its bottom-right corner; the bytes unchanged when
// they are not a PNG.
std::string withDot(const std::string& png, Colour colour);
// An ICO file of the three logo sizes with the state's dot.
std::string iconFor(int state);

// An 8-bit RGBA image, for reading PNGs back.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4
  Colour At(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};
base::Result<Image> decodePNG(const std::string& png);
std::string encodePNG(const Image& img);

}  // namespace velqor::app::tray
