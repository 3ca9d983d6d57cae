/*
 * Runs a setup action with administrator rights and brings its output and status back to the
 * console that asked. Main picks the action and hands it to elevated, which runs it directly, runs
 * it with its output sent to a log, or has relaunchElevated start an administrator copy of the
 * program. The two copies share only the log file and its ".done" marker: the copy finishes the
 * log and then writes the marker, while the waiting side polls for the marker before it reads the
 * log.
 */
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomicfile.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/app/setup/setup.h"
#include "internal/platform/cmdline.h"

namespace velqor::app::setup {

namespace fs = std::filesystem;

namespace {

// The done marker is written under a temporary name and renamed into place, so the
// waiting copy never reads half of it.
base::Status WriteDone(const std::string& log, int status, int pid) {
  return base::WriteFileAtomic(log + ".done", std::to_string(status), ".tmp" + std::to_string(pid));
}

// The marker's text, or nothing while it is missing, empty or unreadable.
std::optional<std::string> ReadDone(const std::string& path) {
  std::ifstream in(base::U8Path(path));
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // Trimming lets a marker such as " 0\r\n" count as "0", and one holding only blanks count as not
  // written yet.
  std::string text(base::TrimASCIISpace(ss.str()));
  if (text.empty()) return std::nullopt;
  return text;
}

// Asked for the options: answered at once, with no administrator prompt.
bool AsksHelp(const std::vector<std::string>& args) {
  // Every argument is compared, including one that is meant as the value of the option before it.
  for (const auto& a : args) {
    if (a == "-h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

std::string HelpText(const Env& env) {
  return std::string(kUsage) +
         "\n"
         "\n"
         "install (also repair; the action when none is named):\n"
         "  --folder DIR        install into DIR (default: where Velqor is installed, else " +
         defaultRoot(env) +
         ")\n"
         "  --share             share the drop folder on the network for TallyPrime on other PCs\n"
         "  --share-name NAME   the share's name (default VelqorDrop)\n"
         "  --tray=false        do not start the tray icon at sign-in (true, false or auto; default true)\n"
         "uninstall:\n"
         "  --keep-files        leave out the hint about deleting the program folder\n"
         "  --share-name NAME   the share to remove (default: the one setup made)\n"
         "both:\n"
         "  --command-log FILE  add every system command setup runs to FILE, a line each\n"
         "\n"
         "Setup asks for administrator permission. Uninstall keeps the data and drop folders.\n";
}

}  // namespace

// Returns the exit status, 0 or 1 for an action run here. A non-empty log option makes the action
// run in this process without consulting isElevated, so a relaunched copy does not relaunch again.
// The option stays in args, so the action's own parser has to accept it.
int elevated(const std::optional<std::string>& word, const std::vector<std::string>& args, const Action& action,
             Env& env) {
  std::string log;
  for (const auto& a : args) {
    // The first log option of either spelling wins; 15 and 6 are the lengths of the two prefixes.
    // An empty value leaves log empty, and the run is handled as one without a log.
    if (a.rfind("--elevated-log=", 0) == 0) {
      log = a.substr(15);
      break;
    }
    if (a.rfind("--log=", 0) == 0) {
      log = a.substr(6);
      break;
    }
  }
  if (!log.empty()) {
    // Bytes as written: the waiting copy hands them on unchanged to its console.
    std::ofstream file(base::U8Path(log), std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
    // The first open also asks for read access; this one settles for writing. If both fail, the
    // output stays on the streams env already had.
    if (!file) file.open(base::U8Path(log), std::ios::out | std::ios::trunc | std::ios::binary);
    std::ostream* saved_out = env.out;
    std::ostream* saved_err = env.err;
    if (file) env.out = env.err = &file;
    int status = 0;
    if (auto r = action(args, env); !r) {
      env.Err() << "velqor setup: " << r.error().What() << "\n";
      status = 1;
    }
    env.Err().flush();
    // file is local to this block, so env must stop pointing at it before it goes away.
    env.out = saved_out;
    env.err = saved_err;
    // The log has to be complete before the marker appears, since the waiting copy then reads it
    // once and deletes it.
    file.close();
    // Without its marker the waiting copy cannot tell the outcome: say why here, where
    // the elevated copy's own error output still goes.
    if (auto st = WriteDone(log, status, env.pid); !st) {
      env.Err() << "velqor setup: " << st.error().What() << "\n";
      if (status == 0) status = 1;
    }
    return status;
  }
  if (env.isElevated()) {
    if (auto r = action(args, env); !r) {
      env.Err() << "velqor setup: " << r.error().What() << "\n";
      return 1;
    }
    return 0;
  }
  env.Out() << "Velqor setup needs administrator permission. Please accept the Windows prompt...\n";
  // Flushed so that the notice is visible before the Windows prompt comes up.
  env.Out().flush();
  auto [status, err] = relaunchElevated(word, args, env);
  if (err) {
    env.Err() << "velqor setup: " << err.What() << "\n";
    return 1;
  }
  return status;
}

// The error is set only when the relay itself fails. If the copy ran and its action failed, the
// status is non-zero and the error is empty, because the message has already arrived with the log.
std::pair<int, base::Error> relaunchElevated(const std::optional<std::string>& word,
                                             const std::vector<std::string>& args, Env& env) {
  auto self = env.executable();
  if (!self) return {1, self.error()};
  const std::string log =
      base::PathText(env.tempDir() / base::U8Path("velqor-setup-" + std::to_string(env.Nanos()) + ".log"));
  const std::string done = log + ".done";
  std::error_code ec;
  // A marker left under the same name would be taken for this run's answer. A missing file is the
  // normal case, so ec is not looked at.
  fs::remove(base::U8Path(done), ec);
  std::vector<std::string> all = {"setup"};
  if (word) all.push_back(*word);
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("--elevated-log=" + log);
  std::string params;
  // Each argument is quoted on its own, so a value with blanks or quotes, such as My "Drop",
  // reaches the copy as one argument.
  for (const auto& a : all) params += (params.empty() ? "" : " ") + platform::QuoteArg(a);
  if (auto r = env.runElevated(*self, params); !r) {
    return {1, base::Error("administrator permission was not given: " + r.error().What(), r.error())};
  }
  // A steady clock keeps a change of the system time from shortening or stretching the wait.
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < env.relayLimit) {
    if (auto text = ReadDone(done)) {
      std::stringstream ss;
      {
        // Closed before the removal below: Windows keeps an open file in place.
        std::ifstream in(base::U8Path(log), std::ios::binary);
        ss << in.rdbuf();
      }
      // The copy's output is shown in one piece at the end, not while it works.
      env.Out() << ss.str();
      env.Out().flush();
      fs::remove(base::U8Path(log), ec);
      fs::remove(base::U8Path(done), ec);
      // Only a clean "0" is success: a marker that is not a number must not pass a
      // failed install off as done.
      int status = 1;
      auto [ptr, perr] = std::from_chars(text->data(), text->data() + text->size(), status);
      // The number must fill the whole text: "0x" parses as 0 but stops before the "x", so it
      // becomes 1, as does "done", which does not parse at all.
      if (perr != std::errc() || ptr != text->data() + text->size()) status = 1;
      return {status, {}};
    }
    env.Sleep(env.relayPoll);
  }
  // Giving up does not stop the copy, which may still be writing, so its log is left in place.
  return {1, base::Error("timed out waiting for the administrator copy of setup")};
}

int Main(const std::vector<std::string>& args, Env& env) {
  std::optional<std::string> word;
  std::vector<std::string> rest = args;
  // Without a leading word the arguments all belong to install. An empty first argument counts as
  // a word and ends in the usage line with status 2.
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    word = args[0];
    rest.assign(args.begin() + 1, args.end());
  }
  // Help is tied to the known words, so "remove --help" is still refused with status 2.
  if ((!word || *word == "install" || *word == "repair" || *word == "uninstall") && AsksHelp(rest)) {
    env.Out() << HelpText(env);
    env.Out().flush();
    return 0;
  }
  Action action;
  if (!word || *word == "install" || *word == "repair") {
    action = [](const std::vector<std::string>& a, Env& e) { return install(a, e); };
  } else if (*word == "uninstall") {
    action = [](const std::vector<std::string>& a, Env& e) { return uninstall(a, e); };
  } else {
    env.Err() << kUsage << "\n";
    return 2;
  }
  // word is passed on as given, empty optional included, so that a relaunch repeats the command as
  // it was typed.
  return elevated(word, rest, action, env);
}

int Main(const std::vector<std::string>& args) {
  Env env;
  return Main(args, env);
}

}  // namespace velqor::app::setup
