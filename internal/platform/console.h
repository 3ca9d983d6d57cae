// The standard streams of this process and the console behind them.
#pragma once

namespace velqor::platform {

enum class StdStream { Input = 0, Output = 1, Error = 2 };

// Whether the stream is a terminal (a console window on Windows).
bool IsTerminal(StdStream s);
// Whether the stream is open at all (redirected to a file or pipe counts).
bool IsOpen(StdStream s);

}  // namespace velqor::platform
