// The standard streams of this process and the console behind them.
#pragma once

#include <functional>
#include <string>

namespace velqor::platform {

enum class StdStream { Input = 0, Output = 1, Error = 2 };

// Whether the stream is a terminal (a console window on Windows).
bool IsTerminal(StdStream s);
// Whether the stream is open at all (redirected to a file or pipe counts).
bool IsOpen(StdStream s);

// The system calls behind borrowing the console of the process that started this one.
// The program has no console of its own on Windows (it is a windowed program, so a
// double click or the sign-in start opens no console window); the roles that print
// attach to their parent's. Tests replace the calls to see which are made.
struct ConsoleCalls {
  // Attaches to the parent process's console; false when the parent has none. A
  // process that is attached to a console already keeps that one (true).
  std::function<bool()> attachParent;
  // Whether the stream can be written or read as the process was given it: a file,
  // pipe or console handle the C runtime holds.
  std::function<bool(StdStream)> usable;
  // Points the C runtime's stream (and the system's standard handle) at a console
  // device, "CONOUT$" or "CONIN$", with an fopen mode; false keeps the old stream.
  std::function<bool(StdStream, const std::string& device, const std::string& mode)> open;
  // Sets the output code page of the attached console; returns the one it had, or 0
  // when there is no console (or the system refused).
  std::function<unsigned(unsigned)> setOutputCodePage;
};

// The real calls. Here on POSIX systems a program inherits its parent's terminal on
// its standard streams: attaching means finding one there, and a stream that was not
// handed over stays as it is.
const ConsoleCalls& SystemConsole();

// The output code page of UTF-8 text.
inline constexpr unsigned kUTF8CodePage = 65001;

}  // namespace velqor::platform
