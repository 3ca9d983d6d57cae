/*
 * Reads a support message out of a request body, streaming multipart forms and parsing other
 * bodies as JSON. supportForm picks the branch by content type; for multipart it feeds each chunk
 * to MultipartReader, whose callbacks run as begin, data and end for each part and build up the
 * Form. Files start in memory and move to disk once a shared budget is passed. A TempFiles object,
 * shared by the reader, the Form and the spilled uploads, deletes those files when its last owner
 * goes.
 */
#include "internal/support/form.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/atomicfile.h"
#include "base/json.h"
#include "base/multipart.h"
#include "base/pathtext.h"
#include "base/rand.h"
#include "base/strings.h"
#include "internal/platform/file.h"

namespace velqor::support {

namespace fs = std::filesystem;

// Owns the files on disk, not open handles. Removal uses the error_code form because a destructor
// must not throw; a file that is already gone is no problem.
struct TempFiles {
  std::vector<fs::path> paths;
  ~TempFiles() {
    for (const auto& p : paths) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
};

namespace {

constexpr int64_t kMemory = 1 << 20;                   // form bytes kept in memory
// Comes to 11 MiB, 11534336 bytes, counted over the whole form and not per field.
constexpr int64_t kValueBytes = kMemory + (10 << 20);  // all text fields together

const FormFailure kFormNotUnderstood{400, "The message was not understood."};
const FormFailure kTooBig{413, "The files are too big. Attach up to 3 files of 5 MB each."};

// The part being read. An empty path at the end means that the bytes stayed in data; otherwise
// they are in the file at path.
struct Part {
  std::string name, filename;
  bool file = false;
  std::string data;          // while in memory
  std::FILE* out = nullptr;  // once spilled
  fs::path path;
  int64_t size = 0;
};

// The support form's parts, read by base's streaming multipart reader: the topic and
// body texts, and the files named "file" (kept in memory up to the budget, then in
// temporary files).
class MultipartReader {
 public:
  // The callbacks capture this, so the object must stay where it was built; that is why copying is
  // deleted below, which also rules out moving.
  MultipartReader(base::FormReader reader, std::shared_ptr<TempFiles> files, std::string spill_dir)
      : reader_(std::move(reader)), files_(std::move(files)), spill_dir_(std::move(spill_dir)) {
    reader_.OnPart = [this](const base::FormReader::Part& p) {
      BeginPart(p);
      return base::FormReader::Take::Data;
    };
    reader_.OnData = [this](std::string_view d) { return Data(d); };
    reader_.OnPartEnd = [this] { return EndPart(); };
  }
  // Closes a file left open when reading stopped in the middle of a part. This runs before the
  // members are released, so the handle is closed before TempFiles deletes the file, which Windows
  // may otherwise refuse.
  ~MultipartReader() {
    if (cur_ && cur_->out) std::fclose(cur_->out);
  }
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // False when the form is broken or cannot be kept; the epilogue after the closing
  // delimiter is read and ignored.
  bool Feed(std::string_view chunk) {
    if (reader_.Ended()) return true;
    // A false from the reader still counts as success if the closing delimiter was reached within
    // this chunk.
    return reader_.Feed(chunk) || reader_.Ended();
  }
  // The body ended; true when the closing delimiter was read.
  bool Finish() {
    reader_.Finish();
    return reader_.Ended();
  }
  Form& Result() { return form_; }

 private:
  void BeginPart(const base::FormReader::Part& p) {
    cur_ = std::make_unique<Part>();
    cur_->name = p.name;
    cur_->filename = base::FileName(p.file_name);
    // A part whose file name comes out empty is treated as text, even when its field is called
    // "file", and so never becomes an upload.
    cur_->file = !cur_->filename.empty();
  }

  bool Data(std::string_view d) {
    if (!cur_ || d.empty()) return true;
    // The size grows before the budget test, so the chunk in hand is already counted there.
    cur_->size += static_cast<int64_t>(d.size());
    if (!cur_->file) {
      values_ += static_cast<int64_t>(d.size());
      if (values_ > kValueBytes) return false;
      cur_->data.append(d);
      return true;
    }
    // memory_ holds the sizes of finished files that stayed in memory. After one of 600 KiB, a
    // second file moves to disk with the chunk that takes it past 424 KiB.
    if (!cur_->out && memory_ + cur_->size > kMemory) {
      // Past the memory budget the file goes to a temporary file.
      std::error_code ec;
      fs::path dir = spill_dir_.empty() ? fs::temp_directory_path(ec) : base::U8Path(spill_dir_);
      if (ec) return false;
      if (!spill_dir_.empty() && !fs::is_directory(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec || !platform::KeepPrivate(dir)) return false;
      }
      cur_->path =
          dir / base::U8Path(kSpillPrefix + base::HexEncode(base::SecureRandomBytes(8)) + base::kPartialSuffix);
      // The x mode fails if the name exists, so an existing file is never overwritten.
      cur_->out = base::OpenFile(cur_->path, "wbx");
      if (!cur_->out) return false;
      // Registered only once the file is created here, and before the steps that can fail, so that
      // each early return still gets it removed.
      files_->paths.push_back(cur_->path);
      // Attachments may hold the business's own data: readable by the service only.
      if (!platform::KeepPrivate(cur_->path)) return false;
      // The bytes held so far go first; the current chunk follows below, which keeps the file in
      // order.
      if (!cur_->data.empty() && std::fwrite(cur_->data.data(), 1, cur_->data.size(), cur_->out) != cur_->data.size()) {
        return false;
      }
      cur_->data.clear();
    }
    if (cur_->out) return std::fwrite(d.data(), 1, d.size(), cur_->out) == d.size();
    cur_->data.append(d);
    return true;
  }

  bool EndPart() {
    std::unique_ptr<Part> p = std::move(cur_);
    if (!p) return true;
    if (!p->file) {
      // The first topic and the first body win, even when empty; later ones are ignored.
      if (p->name == "topic" && !seenTopic_) form_.Topic = p->data, seenTopic_ = true;
      if (p->name == "body" && !seenBody_) form_.Body = p->data, seenBody_ = true;
      return true;
    }
    if (p->out) {
      // Buffered bytes may reach the disk only at close, so a failure here means an incomplete
      // file and fails the form.
      bool ok = std::fclose(p->out) == 0;
      p->out = nullptr;
      if (!ok) return false;
    } else {
      memory_ += p->size;
    }
    if (p->name != "file") return true;
    Upload up;
    up.Name = p->filename;
    up.Size = p->size;
    if (p->path.empty()) {
      // The text is shared, so copies of the upload stay cheap and each Open starts a new stream
      // at the first byte.
      auto data = std::make_shared<std::string>(std::move(p->data));
      up.Open = [data]() -> base::Result<std::unique_ptr<std::istream>> {
        return std::unique_ptr<std::istream>(new std::istringstream(*data));
      };
    } else {
      // Holding files_ in the closure keeps the temporary file on disk for as long as any copy of
      // this upload exists, even after the Form is gone.
      auto keep = files_;
      fs::path path = p->path;
      up.Open = [keep, path]() -> base::Result<std::unique_ptr<std::istream>> {
        auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
        if (!*in) return base::Fail("cannot open " + base::PathText(path));
        return std::unique_ptr<std::istream>(std::move(in));
      };
    }
    form_.Uploads.push_back(std::move(up));
    return true;
  }

  base::FormReader reader_;
  std::shared_ptr<TempFiles> files_;
  std::string spill_dir_;
  std::unique_ptr<Part> cur_;
  int64_t memory_ = 0, values_ = 0;
  bool seenTopic_ = false, seenBody_ = false;
  Form form_;
};

}  // namespace

// A body that is not multipart/form-data is read as JSON whatever its content type says, also when
// the header is absent or unreadable.
std::variant<Form, FormFailure> supportForm(const RequestBody& body) {
  std::string type;
  std::map<std::string, std::string> params;
  bool parsed = base::ParseMediaType(body.content_type, type, params);
  if (parsed && type == "multipart/form-data") {
    auto form = base::FormReader::Open(body.content_type);
    if (!form) return kFormNotUnderstood;  // no boundary
    auto files = std::make_shared<TempFiles>();
    MultipartReader reader(std::move(*form), files, body.spill_dir);
    bool malformed = false;
    auto r = body.read ? body.read([&](std::string_view chunk) {
      if (!reader.Feed(chunk)) {
        malformed = true;
        return false;
      }
      return true;
    })
                       : base::Status();
    // Tested before r, so that the answer does not depend on what read reports after the sink has
    // stopped it.
    if (malformed) return kFormNotUnderstood;
    if (!r) return body.too_large && body.too_large(r.error()) ? kTooBig : kFormNotUnderstood;
    if (!reader.Finish()) return kFormNotUnderstood;
    Form f = std::move(reader.Result());
    f.files = files;
    return f;
  }
  std::string text;
  auto r = body.read ? body.read([&](std::string_view chunk) {
    text.append(chunk);
    return true;
  })
                     : base::Status();
  if (!r) return kFormNotUnderstood;
  // One JSON value is read; whatever follows it is not.
  nlohmann::json j;
  try {
    std::istringstream in(text);
    in >> j;
  } catch (const std::exception&) {
    return kFormNotUnderstood;
  }
  Form f;
  // A bare null counts as an empty message, while an empty body has already failed in the parser.
  if (j.is_null()) return f;
  if (!j.is_object()) return kFormNotUnderstood;
  // An absent or null member leaves the field empty and is accepted; another type is refused. So
  // {"topic":null,"body":"Hi"} gives only a body, and {"body":5} fails.
  auto take = [&](std::string_view name, std::string& out) {
    const nlohmann::json* v = base::Member(j, name);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  if (!take("topic", f.Topic) || !take("body", f.Body)) return kFormNotUnderstood;
  return f;
}

}  // namespace velqor::support
