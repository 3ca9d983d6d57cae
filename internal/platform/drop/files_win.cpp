// File operations of the drop folder.
#include <windows.h>

#include <algorithm>

#include "internal/platform/drop/drop.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

// Reads, copies, renames and stamps drop folder files through the Win32 API, taking only plain
// disk files as the source of a read or copy. Both of those start with openRegular, which checks
// the opened handle and reports its size, then loop over readSome in pieces of up to 64 KB. The
// limit is tested on the reported size and again on the bytes that arrive, since other programs
// may write to the file meanwhile. Failures are returned as errors, and the shared error values
// let callers tell the expected refusals from system failures.
const base::Error ErrNotRegularFile("not a regular file");
const base::Error ErrFileTooLarge("the file is larger than the limit");

namespace {
// RenameNoReplace wraps this as the cause and IsExists looks for it, so callers need not compare
// message texts.
const base::Error kExists("file exists");

base::Error sysError(const std::string& what, DWORD err) { return win::Error(what, err); }

// Opens path for reading when it is a plain file on a disk: not a device name, not a
// folder, not a link or junction (opened itself, never followed), not a pipe.
base::Result<win::Handle> openRegular(const std::string& path, int64_t& size) {
  std::wstring w = win::Wide(path);
  // Tested before the open, because opening such a name would already reach the device.
  if (win::IsDeviceName(w)) return base::Fail(base::Error("open " + path, ErrNotRegularFile));
  // Full sharing lets other programs go on writing, renaming or deleting the file. The backup flag
  // lets a folder open as well, so that it is refused below as not regular instead of failing here
  // with access denied.
  win::Handle h(::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return base::Fail(sysError("open " + path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  // Asks the handle, not the path, so the answer holds for the very file that is read even if the
  // name is swapped. A failed query counts as not regular too.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
    return base::Fail(base::Error("open " + path, ErrNotRegularFile));
  }
  // The high half is widened before the shift, which a 32-bit value could not take: high 1 and low
  // 5 give 4294967301.
  size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return h;
}

// ReadFile of at most n bytes; 0 at the end.
base::Result<DWORD> readSome(HANDLE h, char* buf, size_t n, const std::string& path) {
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) return DWORD{0};
    return base::Fail(sysError("read " + path, e));
  }
  return got;
}
}  // namespace

base::Result<std::string> ReadRegularFile(const std::string& path, int64_t limit) {
  // A negative limit acts as 0, which only an empty file passes.
  if (limit < 0) limit = 0;
  int64_t size = 0;
  auto h = openRegular(path, size);
  if (!h) return base::Fail(h.error());
  if (size > limit) return base::Fail(base::Error("read " + path, ErrFileTooLarge));
  // One byte beyond the limit is enough to notice a file that grew after the size check. With
  // limit 5, a file now 9 bytes long is read up to 6 bytes and then refused.
  const size_t cap = static_cast<size_t>(limit) + 1;
  std::string data;
  data.reserve(static_cast<size_t>(size) + 1);
  char buf[64 * 1024];
  while (data.size() < cap) {
    auto got = readSome(h->get(), buf, std::min(sizeof buf, cap - data.size()), path);
    if (!got) return base::Fail(got.error());
    if (*got == 0) break;
    data.append(buf, *got);
  }
  if (data.size() > static_cast<size_t>(limit)) return base::Fail(base::Error("read " + path, ErrFileTooLarge));
  return data;
}

base::Status CopyRegularFile(const std::string& from, const std::string& to, int64_t limit) {
  int64_t size = 0;
  auto in = openRegular(from, size);
  if (!in) return base::Fail(in.error());
  // Zero or less means no limit here, unlike in ReadRegularFile.
  if (limit > 0 && size > limit) return base::Fail(base::Error("read " + from, ErrFileTooLarge));
  std::wstring wto = win::Wide(to);
  if (win::IsDeviceName(wto)) return base::Fail(base::Error("open " + to, ErrNotRegularFile));
  // CREATE_NEW: an existing file (or link) of that name is never replaced.
  win::Handle out(::CreateFileW(wto.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return base::Fail(sysError("open " + to, ::GetLastError()));
  base::Error failed;
  char buf[64 * 1024];
  int64_t total = 0;
  while (!failed) {
    auto got = readSome(in->get(), buf, sizeof buf, from);
    if (!got) {
      failed = got.error();
      break;
    }
    if (*got == 0) break;
    total += *got;
    // Tested before the piece is written, so the target never holds more than the limit.
    if (limit > 0 && total > limit) {
      failed = base::Error("read " + from, ErrFileTooLarge);
      break;
    }
    // A write may take only part of the piece: after 4 of 10 bytes, the next asks for the 6 from
    // buf + 4. The break on failure leaves this loop only; the outer one then stops because failed
    // is set.
    for (DWORD done = 0; done < *got;) {
      DWORD n = 0;
      if (!::WriteFile(out.get(), buf + done, *got - done, &n, nullptr)) {
        failed = sysError("write " + to, ::GetLastError());
        break;
      }
      done += n;
    }
  }
  // Closed by hand so that a close error still counts, and before the deletion below, which an
  // open handle without sharing would block. release gives up ownership, so the destructor does
  // not close it a second time.
  if (!::CloseHandle(out.release()) && !failed) failed = sysError("close " + to, ::GetLastError());
  if (failed) {
    ::DeleteFileW(wto.c_str());
    return base::Fail(failed);
  }
  return base::Ok();
}

// Windows limits a name to 255 UTF-16 code units.
size_t NameUnits(std::string_view name) { return win::Wide(name).size(); }

// Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target, and
// without MOVEFILE_COPY_ALLOWED a move to another drive fails instead of becoming a
// copy that is not done at once.
base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(), 0)) return base::Ok();
  DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
    return base::Fail(base::Error("rename " + from + " " + to, kExists));
  }
  return base::Fail(base::Error("rename " + from + " " + to + ": " + win::ErrorText(err)));
}

bool IsExists(const base::Error& err) { return err.Is(kExists); }

base::Status SetFileTimes(const std::string& path, base::Time t) {
  // The right to write attributes is all that is asked for. The flags let a folder be stamped too,
  // and a link gets the times itself, not its target.
  HANDLE h = ::CreateFileW(win::Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail("chtimes " + path + ": " + win::ErrorText(::GetLastError()));
  win::Handle owned(h);
  FILETIME ft = win::ToFileTime(t);
  // The null leaves the creation time alone; last access and last write get the same value.
  if (!::SetFileTime(h, nullptr, &ft, &ft)) {
    return base::Fail("chtimes " + path + ": " + win::ErrorText(::GetLastError()));
  }
  return base::Ok();
}

}  // namespace velqor::platform
