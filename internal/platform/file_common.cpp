// What both forms of the file layer share.
#include <iterator>
#include <utility>

#include "internal/platform/file.h"
#include "internal/platform/paths.h"

namespace velqor::platform {

// Remembers which folder a path first led to, moves open descriptors between File objects, and
// splits a path into the elements below a folder. File::OpenBeneath compares the identity from Of
// with the folder it opens, then walks the elements from ElementsBelow. That split is on text
// alone, so links are found only at opening.
const base::Error ErrNotBeneath("not inside the folder, or reached through a link");
const base::Error ErrFolderReplaced("the folder was replaced since the service first opened it");
const base::Error ErrTooManyFiles("too many files are open");

void PinnedFolders::Pin(const std::vector<std::filesystem::path>& folders) {
  for (const auto& f : folders) (void)Of(f);
}

std::optional<FolderID> PinnedFolders::Of(const std::filesystem::path& folder) {
  base::MutexLock lock(mu_);
  if (auto it = pins_.find(folder); it != pins_.end()) return it->second;
  auto id = IdentifyFolder(folder);
  if (!id) return std::nullopt;
  // Only a success is kept, so a folder missing at Pin is tried again on the next call.
  pins_.emplace(folder, *id);
  return *id;
}

// The source is left at -1, so its destructor closes nothing.
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() { release(); }

std::optional<std::vector<std::filesystem::path>> ElementsBelow(const std::filesystem::path& folder,
                                                                const std::filesystem::path& path) {
  const std::filesystem::path root = folder.lexically_normal();
  const std::filesystem::path full = path.lexically_normal();
  if (!Within(full, root)) return std::nullopt;
  // Within matched the folder's elements; what follows them is below it.
  size_t skip = 0;
  for (const auto& e : root) {
    // "/a/b/" ends in an empty element; uncounted, skip is 3 and "/a/b/c/d" gives c, d.
    if (!e.empty()) ++skip;
  }
  std::vector<std::filesystem::path> out;
  for (const auto& e : full) {
    if (e.empty()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (e == "." || e == "..") return std::nullopt;
    out.push_back(e);
  }
  // The folder itself is refused: OpenBeneath needs a last element to open as the file.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace velqor::platform
