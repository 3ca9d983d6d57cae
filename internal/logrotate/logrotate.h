// The service's technical log file: append-only, moved aside as numbered older files
// before a write would take it past its size limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "internal/platform/file.h"

namespace velqor::logrotate {

class Writer {
 public:
  // Creates the folder, opens (or creates) the file for appending and counts its size.
  static base::Result<std::unique_ptr<Writer>> Open(std::string path, int64_t max_bytes, int keep);
  ~Writer();

  // Writes one line whole; rotates first when it would not fit. A failed rotation
  // loses the line and reports why.
  base::Result<size_t> Write(std::string_view line);
  base::Status Close();

  const std::string Path;
  const int64_t MaxBytes;
  const int Keep;

 private:
  Writer(std::string path, int64_t max_bytes, int keep) : Path(std::move(path)), MaxBytes(max_bytes), Keep(keep) {}
  base::Status open() REQUIRES(mu_);
  base::Status rotate() REQUIRES(mu_);

  base::Mutex mu_;
  platform::File file_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace velqor::logrotate
