// Media types, and a multipart/form-data reader that is fed the request body chunk by
// chunk, so a large upload streams to its file and is never held in memory. It reads
// forms the way browsers and common HTTP clients write them: a preamble before the
// first delimiter, part headers, CRLF (or bare LF) line ends, and an epilogue after
// the closing delimiter, which is ignored.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A media type and its parameters ("multipart/form-data; boundary=x"): the type and
// the parameter names in lower case, quoted values unquoted, RFC 2231 values
// (name*=UTF-8''...) decoded. False when the text is not a media type or a parameter
// is malformed.
bool ParseMediaType(std::string_view text, std::string& type, std::map<std::string, std::string>& params);

class FormReader {
 public:
  // One part's headers as the reader saw them.
  struct Part {
    std::string name;       // the form name (empty unless the disposition is form-data)
    std::string file_name;  // the file name as sent, path included; empty when none
  };
  enum class Take { Skip, Data, Stop };

  // A reader for the boundary of a Content-Type value. Fails with
  // "request Content-Type isn't multipart/form-data" or
  // "no multipart boundary param in Content-Type".
  static Result<FormReader> Open(std::string_view content_type);

  // Called when a part's headers have been read: Data delivers its bytes through
  // OnData and then calls OnPartEnd; Skip drops them; Stop ends the reading.
  std::function<Take(const Part&)> OnPart;
  // A piece of the current part's bytes; false ends the reading.
  std::function<bool(std::string_view)> OnData;
  // The current part ended at its delimiter; false ends the reading.
  std::function<bool()> OnPartEnd;

  // Feeds the next bytes of the body. False once the reading has ended: a callback
  // ended it, the closing delimiter was read, or the form is broken (see Err).
  bool Feed(std::string_view chunk);
  // The body has no more bytes: settles what is left in the buffer.
  void Finish();

  // The closing delimiter was read.
  bool Ended() const { return state_ == State::End; }
  // Why the form could not be read ("" when it could).
  const std::string& Err() const { return err_; }

 private:
  enum class State { Preamble, BoundaryLine, Headers, Data, End, Broken, Stopped };
  explicit FormReader(std::string boundary);
  // Works through the buffer; returns when it needs more bytes or the reading ended.
  void run();
  // The steps of run, one per state; each says whether run goes on (false: it waits
  // for more of the body, or the reading ended).
  bool readLine();     // Preamble, BoundaryLine: one line, a delimiter or preamble
  bool readHeaders();  // Headers: the part's header block
  bool readData();     // Data: the part's bytes up to the next delimiter
  // Hands buf_[0, k) to the part, leaving out the line end put before its data; false
  // when OnData stopped the reading.
  bool emit(size_t k);
  // Whether the delimiter whose end is at `after` closes the part: 1 it does, -1 it is
  // only the start of a longer line, 0 not known until more of the body comes.
  int delimiterEnds(size_t after) const;
  void fail(std::string text);
  // Handles one boundary line (without its line end); false when it is none.
  bool boundaryLine(std::string_view line, bool had_cr);
  bool headers(std::string_view block);

  std::string dash_;  // "--" + boundary
  std::string nl_ = "\r\n";
  State state_ = State::Preamble;
  std::string buf_;
  bool first_ = true;      // no part read yet
  bool skipping_ = false;  // inside an over-long preamble line
  bool deliver_ = false;   // the current part's bytes go to OnData
  size_t virt_ = 0;        // bytes of the line end put before the part's data still in buf_
  bool eof_ = false;
  std::string err_;
};

}  // namespace base
