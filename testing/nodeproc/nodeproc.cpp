/*
 * Runs a Node.js script as a child process and exchanges lines with it, turning the platform
 * layer's failures into false or an empty string.
 */
#include "testing/nodeproc/nodeproc.h"

#include "internal/platform/process.h"

namespace velqor::testing {

struct NodeProcess::Impl {
  std::unique_ptr<platform::PipedProgram> program;
};

NodeProcess::NodeProcess() : impl_(std::make_unique<Impl>()) {}
NodeProcess::~NodeProcess() = default;

bool NodeProcess::Start(const std::string& script) {
  platform::SpawnOptions opts;
  opts.Program = "node";
  opts.Args = {script};
  opts.SearchPath = true;
  opts.NewSession = false;  // an interrupt of the test run reaches the script too
  auto p = platform::PipedProgram::Start(opts);
  if (!p) return false;
  impl_->program = std::move(*p);
  return true;
}

bool NodeProcess::Send(std::string_view line) { return impl_->program && impl_->program->WriteLine(line).has_value(); }

std::string NodeProcess::Line() {
  // Without a successful Start there is no program, and the caller sees the same "" as for ended
  // output.
  if (!impl_->program) return "";
  auto line = impl_->program->ReadLine();
  return line ? *line : std::string();
}

}  // namespace velqor::testing
