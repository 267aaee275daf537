#include "common/base/ksuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

namespace quorbex::base {
namespace {

std::array<uint8_t, 16> Payload(uint8_t first) {
  std::array<uint8_t, 16> p;
  for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(first + i);
  return p;
}

TEST(Ksuid, LayoutAndAlphabet) {
  struct Case {
    KsuidBytes id;
    const char* text;
  };
  KsuidBytes zero{}, full;
  full.fill(0xff);
  const Case cases[] = {
      {zero, "000000000000000000000000000"},
      {full, "aWgEPTl1tmebfsQzFP4bxwgy80V"},
      {MakeKsuid(kKsuidEpoch + 1, Payload(0)), "000007n4UlmTXBzjUOTX3nzfyYx"},
      {MakeKsuid(kKsuidEpoch + 0x0b523f00, Payload(16)), "1c9Sk9fRNakGd1CYJjfbhCE60dz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KsuidText(c.id), c.text);
    auto back = ParseKsuid(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.id);
  }
  KsuidBytes id = MakeKsuid(kKsuidEpoch + 0x01020304, Payload(9));
  EXPECT_EQ(id[0], 1);
  EXPECT_EQ(id[3], 4);
  EXPECT_EQ(id[4], 9);
  EXPECT_EQ(KsuidTime(id), kKsuidEpoch + 0x01020304);
}

TEST(Ksuid, ParseRefusesBadTexts) {
  for (const char* bad : {"", "00000000000000000000000000", "0000000000000000000000000000",
                          "00000000000000000000000000-", "aWgEPTl1tmebfsQzFP4bxwgy80W", "zzzzzzzzzzzzzzzzzzzzzzzzzzz"})
    EXPECT_FALSE(ParseKsuid(bad).ok()) << bad;
}

TEST(Ksuid, NewTextsAreFreshAndSortBySecond) {
  const int64_t now = std::time(nullptr);
  std::string a = NewKSUID(), b = NewKSUID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), kKsuidTextSize);
  auto id = ParseKsuid(a);
  ASSERT_TRUE(id.ok());
  EXPECT_LE(std::abs(KsuidTime(*id) - now), 2);
  // Whatever the payload, a later second gives a larger text.
  KsuidBytes early = MakeKsuid(now, Payload(0xf0)), late = MakeKsuid(now + 1, Payload(0));
  EXPECT_LT(KsuidText(early), KsuidText(late));
}

TEST(Ksuid, NewTextsDifferAcrossThreadsAndAfterAFork) {
  // Each thread draws its payloads from a reserve of its own.
  std::vector<std::vector<std::string>> made(8);
  std::vector<std::thread> threads;
  for (auto& m : made)
    threads.emplace_back([&m] {
      for (int i = 0; i < 500; ++i) m.push_back(NewKSUID());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& m : made) all.insert(m.begin(), m.end());
  EXPECT_EQ(all.size(), 8u * 500u);

  // A child must not hand out the payloads its parent's reserve still holds.
  (void)NewKSUID();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string t = NewKSUID();
    ssize_t n = ::write(fds[1], t.data(), t.size());
    ::_exit(n == static_cast<ssize_t>(t.size()) ? 0 : 1);
  }
  const std::string mine = NewKSUID();
  std::string theirs(kKsuidTextSize, '\0');
  ASSERT_EQ(::read(fds[0], theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  auto a = ParseKsuid(mine), b = ParseKsuid(theirs);
  ASSERT_TRUE(a.ok() && b.ok()) << theirs;
  EXPECT_FALSE(std::equal(a->begin() + 4, a->end(), b->begin() + 4)) << "parent and child drew the same payload";
}

}  // namespace
}  // namespace quorbex::base
