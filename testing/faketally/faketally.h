// A fake TallyPrime gateway for tests: plain HTTP on 127.0.0.1 at a free port. It
// answers each posted request envelope by the text of its <ID> element with scripted
// bodies, statuses and delays, and records every request it received.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "testing/testenv/wait.h"

namespace velqor::testing::faketally {

struct Answer {
  int Status = 200;
  std::string Body;  // sent as bytes, exactly (UTF-16 answers included)
  std::string ContentType = "text/xml; charset=utf-8";
  // Waits this long before answering (cut short when the server stops).
  std::chrono::milliseconds Delay{0};
  // When set, announces the whole body but sends only this many bytes and drops the
  // connection: an answer that stops half-way.
  long CutAfter = -1;
};

struct Request {
  std::string Method;
  std::string Path;
  std::string ContentType;
  std::string Body;
  std::string ID;  // the text of the envelope's <ID>
};

class Server {
 public:
  // Listens on 127.0.0.1 at a free port.
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }

  // The answer to requests whose <ID> is id ("VQCompanies", "VQLedgers",
  // "Bills Receivable"); a later call replaces it. Without one: 404.
  void On(const std::string& id, Answer a);
  // Answers given in turn to that id, the last one repeating.
  void Sequence(const std::string& id, std::vector<Answer> answers);
  std::vector<Request> Requests() const;
  // Waits until at least n requests were received (counted since the last
  // ClearRequests); false when limit passed first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = testenv::kWait) const;
  void ClearRequests();
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A port on 127.0.0.1 that was bound and released, where nothing answers.
int UnusedPort();

// Answer bodies in TallyPrime's shapes.
struct CompanyRow {
  std::string Name, GUID;
};
struct LedgerRow {
  std::string Name, Parent, Mobile, Contact;
};
struct BillRow {
  std::string Date, Ref, Party, Amount, Due, Overdue;
};
// Texts are written as given: escape what must be escaped.
std::string CompaniesXML(const std::vector<CompanyRow>& rows);
std::string LedgersXML(const std::vector<LedgerRow>& rows);
std::string BillsXML(const std::vector<BillRow>& rows);
// UTF-8 text as UTF-16 little-endian bytes, with or without the byte-order mark.
std::string UTF16LE(std::string_view utf8, bool bom = true);

}  // namespace velqor::testing::faketally
