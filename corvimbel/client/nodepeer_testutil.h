// Signal's own client library (testing/signalpeer/node/peer.js) as a remote device in
// tests: a Node.js process that reads one JSON command per line and answers one line.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace corvimbel {

// Signal's own client library as the remote device: a Node.js process talking JSON lines.
struct NodePeer {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
  bool Start(const std::string& script) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    std::string node = "node";
    char* argv[] = {node.data(), const_cast<char*>(script.c_str()), nullptr};
    int rc = posix_spawnp(&pid, "node", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    close(from[1]);
    if (rc != 0) {
      pid = -1;
      close(to[1]);
      close(from[0]);
      return false;
    }
    in = fdopen(to[1], "w");
    out = fdopen(from[0], "r");
    return in && out;
  }
  nlohmann::json Call(const nlohmann::json& cmd) {
    fprintf(in, "%s\n", cmd.dump().c_str());
    fflush(in);
    std::string line;
    char buf[4096];
    while (fgets(buf, sizeof buf, out)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    if (line.empty()) return nlohmann::json{{"error", "the node process ended"}};
    return nlohmann::json::parse(line, nullptr, false);
  }
  ~NodePeer() {
    if (in) fclose(in);
    if (out) fclose(out);
    if (pid > 0) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
      }
    }
  }
};

}  // namespace corvimbel
