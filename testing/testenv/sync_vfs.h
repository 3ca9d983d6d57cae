// SQLite's files seen at their flushes to disk: a file system in front of the default
// one, made the default while it lives, that calls a hook before each file's sync and
// passes every call on to the real file. Tests count the flushes with it; benches
// make some of them slow.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <utility>

namespace testenv {

class SyncHookVFS {
 public:
  // on_sync runs before each sync, told whether the file is a write-ahead log; it runs
  // on the thread that syncs, so what it touches must be safe to touch from there.
  SyncHookVFS(const char* name, std::function<void(bool wal)> on_sync)
      : real_(sqlite3_vfs_find(nullptr)), on_sync_(std::move(on_sync)) {
    vfs_ = *real_;
    vfs_.zName = name;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    methods_.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
      return real(f)->pMethods->xRead(real(f), p, n, at);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
      return real(f)->pMethods->xWrite(real(f), p, n, at);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      auto* file = reinterpret_cast<File*>(f);
      file->vfs->on_sync_(file->wal);
      return real(f)->pMethods->xSync(real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
    methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** p) {
      return real(f)->pMethods->xShmMap(real(f), region, size, extend, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int at, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), at, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
      return real(f)->pMethods->xFetch(real(f), at, n, p);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), at, p);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncHookVFS() {
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  SyncHookVFS(const SyncHookVFS&) = delete;
  SyncHookVFS& operator=(const SyncHookVFS&) = delete;

 private:
  struct File {
    sqlite3_file base;
    SyncHookVFS* vfs;
    bool wal;
    sqlite3_file* real;  // the real file's state, right after this one
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
    auto* self = static_cast<SyncHookVFS*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->vfs = self;
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->base.pMethods = nullptr;
    int rc = self->real_->xOpen(self->real_, name, file->real, flags, out);
    if (rc == SQLITE_OK && file->real->pMethods) file->base.pMethods = &self->methods_;
    return rc;
  }
  sqlite3_vfs* real_;
  std::function<void(bool)> on_sync_;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
};

}  // namespace testenv
