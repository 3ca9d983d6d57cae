/*
 * Checks the texts of the send errors and how the in-memory provider numbers, records and refuses
 * sends. Each Fake test builds its own fake, so numbering starts afresh and ids such as FAKEB1 can
 * be expected exactly. Transports of one fake share its state, which is why ids and the counter
 * run across numbers while SentBy stays per number.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"
#include "internal/wa/fake.h"
#include "internal/wa/wa.h"

namespace velqor::wa {
namespace {

const base::Context bg = base::Context::Background();

TEST(Errors, TextsAndWrapping) {
  EXPECT_EQ(ErrNotLinked.What(), "WhatsApp is not linked for this profile");
  EXPECT_EQ(ErrReconnecting.What(), "WhatsApp is reconnecting, will retry");
  EXPECT_EQ(ErrNotOnWhatsApp.What(), "number is not on WhatsApp");
  EXPECT_EQ(ErrPermanent.What(), "permanent send failure");
  // Two layers lie between the final error and ErrPermanent, this one and the one Wrap adds; Is
  // has to see through both.
  base::Error e(ErrPermanent.What() + ": cannot read attachment: no such file", ErrPermanent);
  EXPECT_TRUE(base::Wrap("send", e).Is(ErrPermanent));
  EXPECT_FALSE(e.Is(ErrNotLinked));
}

TEST(Fake, IdsRunAcrossAllNumbers) {
  auto f = NewFake();
  auto a = f->For("P1");
  auto b = f->For("any id at all");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*(*a)->IsOnWhatsApp(bg, "919800000001"));
  // An empty message id makes the fake take the next one itself.
  EXPECT_EQ(*(*a)->SendText(bg, "911", "hello", ""), "FAKEB1");
  EXPECT_EQ(*(*b)->SendDocument(bg, "912", "/no/such/file.pdf", "Invoice 7", ""), "FAKEC2");
  EXPECT_EQ(*(*a)->SendDocument(bg, "913", "/x.pdf", "", ""), "FAKED3");
  EXPECT_EQ(f->Counter(), 3);
  auto sa = f->SentBy("P1");
  ASSERT_EQ(sa.size(), 2u);
  EXPECT_EQ(sa[0].Number, "911");
  EXPECT_EQ(sa[0].Text, "hello");
  EXPECT_EQ(sa[0].File, "");
  EXPECT_EQ(sa[1].File, "/x.pdf");
  auto sb = f->SentBy("any id at all");
  ASSERT_EQ(sb.size(), 1u);
  EXPECT_EQ(sb[0].Text, "Invoice 7");
  EXPECT_EQ(sb[0].File, "/no/such/file.pdf");

  // Ids asked for ahead are sent under as given, and the numbering goes on from them.
  auto t = *f->For("P1");
  // The two initialisers run in order, so first gets number 4 and second number 5.
  std::string first = t->NewMessageID(), second = t->NewMessageID();
  EXPECT_EQ(first, "FAKEE4");
  EXPECT_EQ(*t->SendText(bg, "914", "later", second), "FAKEF5");
  // Sending under an id given out earlier uses up no new number, so the send after this one gets
  // 6.
  EXPECT_EQ(*t->SendText(bg, "915", "retry", first), "FAKEE4");
  EXPECT_EQ(*t->SendText(bg, "916", "next", ""), "FAKEG6");
  sa = f->SentBy("P1");
  // Two sends from before plus these three; FAKEC2 is absent because it went out for the other
  // number.
  ASSERT_EQ(sa.size(), 5u);
  EXPECT_EQ(sa[0].ID, "FAKEB1");
  EXPECT_EQ(sa[2].ID, "FAKEF5");
  EXPECT_EQ(sa[3].ID, "FAKEE4");

  struct {
    int n;
    const char* id;
  } ids[] = {{1, "FAKEB1"}, {2, "FAKEC2"}, {25, "FAKEZ25"}, {26, "FAKEA26"}, {27, "FAKEB27"}};
  for (const auto& c : ids) EXPECT_EQ(FakeMessageID(c.n), c.id);
}

TEST(Fake, HookUnlinkedAndNotOnWhatsApp) {
  auto f = NewFake();
  f->SetSendHook([&](const std::string& profile, const std::string& number) -> base::Error {
    if (number == "911") return ErrNotLinked;
    if (number == "912") return base::Wrap("upload", ErrReconnecting);
    // The hook runs outside the lock and may use the fake itself.
    (void)f->Counter();
    return {};
  });
  auto t = f->For("P1");
  ASSERT_TRUE(t);
  auto r = (*t)->SendText(bg, "911", "x", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotLinked));
  r = (*t)->SendDocument(bg, "912", "/a.pdf", "c", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "upload: WhatsApp is reconnecting, will retry");
  // A send refused by the hook is neither counted nor given a number: the next one is still
  // FAKEB1.
  EXPECT_EQ(f->Counter(), 0);
  EXPECT_TRUE(f->SentBy("P1").empty());
  EXPECT_EQ(*(*t)->SendText(bg, "913", "x", ""), "FAKEB1");

  f->SetUnlinked("P2", true);
  auto u = f->For("P2");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().Is(ErrNotLinked));
  f->SetUnlinked("P2", false);
  EXPECT_TRUE(f->For("P2"));

  f->SetNotOnWA("914", true);
  // A recipient who is not on WhatsApp is a successful answer holding false, not an error.
  EXPECT_FALSE(*(*t)->IsOnWhatsApp(bg, "914"));
  EXPECT_TRUE(*(*t)->IsOnWhatsApp(bg, "915"));
}

TEST(Fake, ConcurrentSendsGetDistinctIds) {
  auto f = NewFake();
  std::vector<std::jthread> threads;
  threads.reserve(4);
  base::Mutex mu;
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto t = f->For("P" + std::to_string(i));
      for (int k = 0; k < 50; ++k) {
        auto id = (*t)->SendText(bg, "91", "m", "");
        base::MutexLock g(mu);
        ids.insert(*id);
      }
    });
  }
  // Destroying a jthread joins it, so after this line ids can be read without mu. The set drops
  // duplicates, so a size of 4 x 50 = 200 proves the ids distinct.
  threads.clear();
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(f->Counter(), 200);
}

}  // namespace
}  // namespace velqor::wa
