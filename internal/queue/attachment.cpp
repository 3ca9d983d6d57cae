// The attachment check of the send requests and the queue's file routes.
#include "internal/queue/attachment.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/pathtext.h"
#include "internal/platform/file.h"
#include "internal/platform/paths.h"

namespace velqor::queue {

const base::Error ErrFileNotFound("file not found");
const base::Error ErrFileDenied("file is not in an allowed folder");
const base::Error ErrFileTooLarge("file is too large");

namespace {

namespace fs = std::filesystem;

// Also true for "C:" and "C:name"; whether the path is absolute is decided by the caller. The cast
// is needed because isalpha is undefined for negative char values.
bool DriveForm(const std::string& p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

}  // namespace

// Expects a path that is already canonical, since each folder is resolved before the comparison. A
// folder that cannot be resolved is skipped, so an empty list allows nothing.
bool under(const std::string& resolved, const std::vector<std::string>& folders, platform::PinnedFolders* pinned) {
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::path dir = fs::canonical(base::U8Path(folder), ec);
    if (ec) continue;
    // With pins given, the folder found now must be the very one recorded for that configured
    // path. A folder without a pin, or replaced since, is skipped; a null pointer leaves this
    // check out.
    if (pinned) {
      auto pin = pinned->Of(base::U8Path(folder));
      auto now = platform::IdentifyFolder(dir);
      if (!pin || !now || *now != *pin) continue;
    }
    if (platform::Within(base::U8Path(resolved), dir)) return true;
  }
  return false;
}

// Returns the canonical path, so the caller gets the form that was checked, not the text it passed
// in.
base::Result<std::string> checkFile(const std::string& path, const std::vector<std::string>& folders, int64_t limit,
                                    platform::PinnedFolders* pinned) {
  // Network and device paths are refused before anything touches them.
  if (path.empty() || path.rfind("\\\\", 0) == 0 || path.rfind("//", 0) == 0 || path.rfind("\\/", 0) == 0 ||
      path.rfind("/\\", 0) == 0) {
    return base::Fail(ErrFileDenied);
  }
  // Windows accepts both separators; read them alike everywhere so that no form of
  // the text means something else on another system.
  std::string text = path;
  std::replace(text.begin(), text.end(), '\\', '/');
  // "C:/a.txt" is absolute, but "C:a.txt" depends on the drive's current folder and is refused.
  bool absolute = false;
  if (DriveForm(text)) {
    absolute = text.size() >= 3 && text[2] == '/';
  } else {
    absolute = platform::RootedPathIsAbsolute() && !text.empty() && text[0] == '/';
  }
  if (!absolute) return base::Fail(ErrFileDenied);

  std::error_code ec;
  // Resolves links and "..", so the folder check judges the real target: a link inside an allowed
  // folder that points outside it is denied.
  fs::path resolved = fs::canonical(base::U8Path(text).lexically_normal(), ec);
  if (ec) return base::Fail(ErrFileNotFound);
  if (!under(base::PathText(resolved), folders, pinned)) return base::Fail(ErrFileDenied);
  auto st = fs::status(resolved, ec);
  if (ec || !fs::is_regular_file(st)) return base::Fail(ErrFileNotFound);
  auto size = fs::file_size(resolved, ec);
  if (ec) return base::Fail(ErrFileNotFound);
  // A limit of zero or less means none. A file of exactly the limit passes: with 100, size 100 is
  // accepted and 101 refused.
  if (limit > 0 && static_cast<int64_t>(size) > limit) return base::Fail(ErrFileTooLarge);
  return base::PathText(resolved);
}

}  // namespace velqor::queue
