// A Node.js script as a peer of a test: one line written to its standard input, one
// or more lines read back from its standard output. Standard error stays the test's,
// so what the script prints there shows in the test's output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velqor::testing {

class NodeProcess {
 public:
  NodeProcess();
  // Ends the script (closing its input, then SIGTERM) and waits for it.
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Starts `node script` (node found on PATH); false when node cannot be started.
  bool Start(const std::string& script);
  // Writes the line and a line end; false when the script no longer reads.
  bool Send(std::string_view line);
  // The next line of output without its line end; "" once the output has ended.
  std::string Line();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqor::testing
