// The sending seam of one linked number: the on-WhatsApp query, plain texts, and
// files sent as documents, with the client's errors turned into the queue's.
#include <algorithm>
#include <filesystem>
#include <map>

#include "base/pathtext.h"
#include "base/strings.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/errors.h"
#include "internal/platform/file.h"
#include "internal/platform/mime.h"
#include "internal/wa/corv/internal.h"

namespace velqor::wa::corv {

namespace {

// The types WhatsApp shows best for what businesses send; anything else is asked of
// the system's table.
const std::map<std::string, std::string, std::less<>>& mimeTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".pdf", "application/pdf"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xls", "application/vnd.ms-excel"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".doc", "application/msword"},
      {".csv", "text/csv"},
      {".xml", "text/xml"},
      {".txt", "text/plain"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".zip", "application/zip"},
  };
  return table;
}

// The whole of an open file, refused when it holds more than limit bytes: at most
// limit + 1 bytes are read, however large the file is or grows while it is read.
base::Result<std::string> readOpened(platform::File& f, const std::string& path, int64_t limit) {
  auto info = f.Stat();
  if (!info) return base::Fail(info.error());
  if (!info->Regular) return base::Fail("read " + path + ": not a regular file");
  const auto tooLarge = [&] {
    return base::Error(base::BaseName(path) + " is larger than " + std::to_string(limit / (int64_t{1024} * 1024)) +
                       " MiB, the most that is sent");
  };
  if (info->Size > limit) return base::Fail(tooLarge());
  const size_t most = static_cast<size_t>(limit) + 1;
  std::string data;
  data.resize(static_cast<size_t>(info->Size));
  size_t got = 0;
  while (true) {
    if (got == data.size()) {  // the file grew
      if (got >= most) return base::Fail(tooLarge());
      data.resize(std::min(data.size() + size_t{64} * 1024, most));
    }
    auto n = f.ReadAt(data.data() + got, data.size() - got, static_cast<int64_t>(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  return data;
}

base::Result<std::string> readWhole(const std::string& path, int64_t limit) {
  auto f = platform::File::OpenRead(base::U8Path(path));
  if (!f) {
    // A file that is gone (the most common case: moved or deleted since it was
    // queued) gets one sentence on every system, so the queue and its log read the
    // same wherever the service runs.
    std::error_code ec;
    if (std::filesystem::symlink_status(base::U8Path(path), ec).type() == std::filesystem::file_type::not_found) {
      return base::Fail("open " + path + ": No such file or directory");
    }
    return base::Fail(f.error());
  }
  return readOpened(*f, path, limit);
}

// Holds the session for the length of one call, or tells that it has stopped.
class SCOPED_CAPABILITY Use {
 public:
  explicit Use(NumberSession& s) ACQUIRE_SHARED(s.use_mu) : s_(s) {
    s_.use_mu.lock_shared();
    gone_ = s_.gone;
  }
  ~Use() RELEASE() { s_.use_mu.unlock_shared(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  bool Gone() const { return gone_; }

 private:
  NumberSession& s_;
  bool gone_;
};

}  // namespace

corvimbel::types::JID recipientJID(const std::string& number) {
  return corvimbel::types::NewJID(number, corvimbel::types::DefaultUserServer);
}

std::string mimeFor(std::string_view name) {
  std::string ext;
  if (auto dot = name.rfind('.');
      dot != std::string_view::npos && name.find_first_of("\\/", dot) == std::string_view::npos) {
    ext = base::ToLowerASCII(name.substr(dot));
  }
  if (auto it = mimeTable().find(ext); it != mimeTable().end()) return it->second;
  if (!ext.empty()) {
    if (auto sys = platform::MimeTypeByExtension(ext); !sys.empty()) return sys;
  }
  return "application/octet-stream";
}

base::Error mapError(const base::Error& err) {
  if (err.Is(corvimbel::ErrNotLoggedIn)) return ErrNotLinked;
  if (err.Is(corvimbel::ErrNotConnected)) return ErrReconnecting;
  // Known only once the send has looked the recipient up: a failure for good that
  // the queue remembers, not a reason to try again.
  if (err.Is(corvimbel::ErrRecipientNotOnWhatsApp)) return ErrNotOnWhatsApp;
  return err;
}

WAWebProtobufsE2E::Message documentMessage(const corvimbel::UploadResponse& up, const std::string& base_name,
                                           const std::string& caption) {
  WAWebProtobufsE2E::Message msg;
  auto* doc = msg.mutable_documentmessage();
  doc->set_url(up.URL);
  doc->set_mimetype(mimeFor(base_name));
  doc->set_title(base_name);
  doc->set_filesha256(up.FileSHA256);
  doc->set_filelength(up.FileLength);
  doc->set_mediakey(up.MediaKey);
  doc->set_filename(base_name);
  doc->set_fileencsha256(up.FileEncSHA256);
  doc->set_directpath(up.DirectPath);
  if (!caption.empty()) doc->set_caption(caption);
  return msg;
}

base::Result<bool> SessionTransport::IsOnWhatsApp(const base::Context& ctx, const std::string& number) {
  Use use(*s_);
  if (use.Gone()) return base::Fail(ErrNotLinked);
  // A known number is answered from memory only while the client can send; otherwise
  // the client's query gives the reason it cannot.
  if (s_->cli->IsLoggedIn() && s_->cli->IsConnected()) {
    base::MutexLock g(s_->known_mu);
    if (s_->onWhatsApp.contains(number)) return true;
  }
  corvimbel::AnyOf call(ctx, {s_->ctx});
  auto answers = s_->cli->IsOnWhatsApp(call.ctx(), {"+" + number});
  if (!answers) return base::Fail(mapError(answers.error()));
  bool in = !answers->empty() && answers->front().IsIn;
  if (in) {
    base::MutexLock g(s_->known_mu);
    s_->onWhatsApp.insert(number);
  }
  return in;
}

std::string SessionTransport::NewMessageID() {
  Use use(*s_);
  if (use.Gone()) return {};
  return s_->cli->GenerateMessageID();
}

base::Result<std::string> SessionTransport::SendText(const base::Context& ctx, const std::string& number,
                                                     const std::string& text, const std::string& message_id) {
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation(text);
  return send(ctx, number, msg, message_id);
}

base::Result<std::string> SessionTransport::SendDocument(const base::Context& ctx, const std::string& number,
                                                         const std::string& file_path, const std::string& caption,
                                                         const std::string& message_id) {
  return sendDocument(ctx, number, readWhole(file_path, MaxDocumentBytes), file_path, caption, message_id);
}

base::Result<std::string> SessionTransport::SendOpenedDocument(const base::Context& ctx, const std::string& number,
                                                               platform::File& file, const std::string& file_path,
                                                               const std::string& caption,
                                                               const std::string& message_id) {
  return sendDocument(ctx, number, readOpened(file, file_path, MaxDocumentBytes), file_path, caption, message_id);
}

base::Result<std::string> SessionTransport::sendDocument(const base::Context& ctx, const std::string& number,
                                                         base::Result<std::string> data, const std::string& file_path,
                                                         const std::string& caption, const std::string& message_id) {
  if (!data) {
    return base::Fail(
        base::Error(ErrPermanent.What() + ": cannot read attachment: " + data.error().What(), ErrPermanent));
  }
  base::Result<corvimbel::UploadResponse> up;
  {
    Use use(*s_);
    if (use.Gone()) return base::Fail(ErrNotLinked);
    corvimbel::AnyOf call(ctx, {s_->ctx});
    up = s_->cli->Upload(call.ctx(), *data, corvimbel::MediaDocument);
  }
  if (!up) return base::Fail(mapError(up.error()));
  data->clear();
  data->shrink_to_fit();
  return send(ctx, number, documentMessage(*up, base::BaseName(file_path), caption), message_id);
}

base::Result<std::string> SessionTransport::send(const base::Context& ctx, const std::string& number,
                                                 const WAWebProtobufsE2E::Message& msg, const std::string& message_id) {
  Use use(*s_);
  if (use.Gone()) return base::Fail(ErrNotLinked);
  corvimbel::AnyOf call(ctx, {s_->ctx});
  std::optional<corvimbel::SendOptions> opts;
  if (!message_id.empty()) {
    opts.emplace();
    opts->MessageID = message_id;
  }
  auto out = s_->cli->SendMessage(call.ctx(), recipientJID(number), msg, opts);
  if (!out) return base::Fail(mapError(out.error()));
  return out->MessageID;
}

}  // namespace velqor::wa::corv
