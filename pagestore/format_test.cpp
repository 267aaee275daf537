/*
 * Pins the on-disk format by comparing real store files with page images built here, then damages
 * files and checks how opening them responds. Most cases open a store in a temporary directory,
 * read or rewrite its raw bytes and open it again; the free-list cases work on page images in
 * memory. Expected images use 4096-byte pages, with the meta record starting 16 bytes into its
 * page. An Error converts to true when it holds a failure, so a successful update is asserted as
 * false.
 */
#include "pagestore/format.h"

#include <gtest/gtest.h>

#include "pagestore/freelist.h"
#include "pagestore/testutil.h"

namespace quorbex::pagestore {
namespace {

using testing::TempDir;
using testing::open_ok;
using testing::read_file;
using testing::write_file;

// Little-endian field writer for expected page images, independent of the engine's encoder.
struct Img {
  std::string b;
  // Starts zero-filled, so a byte that a test does not set is expected to be zero on disk.
  explicit Img(size_t n) : b(n, '\0') {}
  void u16(size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); }
  void u32(size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
  void u64(size_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); }
};

// Offsets count from the start of the page, so each is 16 more than in Meta::Encode(): the magic
// is at 16 and the checksum at 72. Meta flags (28) and the root sequence (40) stay zero. The
// checksum is passed in as a literal, so a mistake in Sum64() cannot hide in the expected value.
std::string meta_page(uint64_t id, uint64_t root, uint64_t freelist, uint64_t pgid, uint64_t txid,
                      uint64_t checksum) {
  Img p(4096);
  p.u64(0, id);
  p.u16(8, 0x04);
  p.u32(16, 0xED0CDAED);
  p.u32(20, 2);
  p.u32(24, 4096);
  p.u64(32, root);
  p.u64(48, freelist);
  p.u64(56, pgid);
  p.u64(64, txid);
  p.u64(72, checksum);
  return p.b;
}

std::string page(size_t i, const std::string& file) { return file.substr(i * 4096, 4096); }

// A new file has metas on pages 0 and 1, an empty free list on 2 and an empty leaf as root on 3,
// which makes the high-water mark 4. The two metas differ in page id, txid and checksum.
TEST(FileFormat, NewFileIsFourGoldenPages) {
  TempDir dir;
  auto db = open_ok(dir.file("a.db"));
  std::string f = read_file(dir.file("a.db"));
  ASSERT_EQ(f.size(), 16384u);
  // Checksums computed with an independent FNV-1a over the 56 meta bytes.
  EXPECT_EQ(page(0, f), meta_page(0, 3, 2, 4, 0, 0x07516e114689fdeeull));
  EXPECT_EQ(page(1, f), meta_page(1, 3, 2, 4, 1, 0x264c351a5179480full));
  Img fl(4096);
  fl.u64(0, 2);
  fl.u16(8, 0x10);
  EXPECT_EQ(page(2, f), fl.b);
  Img leaf(4096);
  leaf.u64(0, 3);
  leaf.u16(8, 0x02);
  EXPECT_EQ(page(3, f), leaf.b);
  // The map is already 32 KiB while the file is still 16 KiB.
  EXPECT_EQ(db->GetStats().map_size, 32768u);
}

// Even a commit without changes moves the free list: it goes from page 2 to page 4 and the
// high-water mark rises to 5. Txid 2 lands on page 0, and page 1 must keep the bytes it had at
// creation.
TEST(FileFormat, FirstEmptyCommitWritesMetaZeroAndNewFreelist) {
  TempDir dir;
  auto db = open_ok(dir.file("a.db"));
  ASSERT_FALSE(db->Update([](Tx&) { return Error(); }));
  std::string f = read_file(dir.file("a.db"));
  ASSERT_EQ(f.size(), 32768u);  // grown to the map size, not to 6 pages
  EXPECT_EQ(page(0, f), meta_page(0, 3, 4, 5, 2, 0x69a3b62251a8bd2bull));
  EXPECT_EQ(page(1, f), meta_page(1, 3, 2, 4, 1, 0x264c351a5179480full));
  Img fl(4096);
  fl.u64(0, 4);
  fl.u16(8, 0x10);
  fl.u16(10, 1);
  fl.u64(16, 2);  // the old list page, pending release
  EXPECT_EQ(page(4, f), fl.b);
}

// A new file already carries txids 0 and 1, so round i commits txid i + 2: 2 on page 0, 3 on page
// 1, then 4 on page 0 again. Each round reopens the store, so the number must carry on from the
// file.
TEST(FileFormat, MetaAlternatesAndReopenSeesLastCommit) {
  TempDir dir;
  std::string path = dir.file("a.db");
  for (int i = 0; i < 3; i++) {
    auto db = open_ok(path);
    ASSERT_FALSE(db->Update([&](Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b.ok()) return b.error();
      return b.value()->Put("k", std::to_string(i));
    }));
    std::string f = read_file(path);
    uint64_t t0, t1;
    // Offset 64 is the 16-byte page header plus the txid's offset of 48 in the record.
    std::memcpy(&t0, &f[64], 8);
    std::memcpy(&t1, &f[4096 + 64], 8);
    EXPECT_EQ(std::max(t0, t1), uint64_t(i + 2));
    EXPECT_EQ((i + 2) % 2 == 0 ? t0 : t1, uint64_t(i + 2)) << "txid t goes to page t % 2";
  }
  auto db = open_ok(path);
  db->View([](Tx& tx) {
    EXPECT_EQ(*tx.Bucket("b")->Get("k"), "2");
    return Error();
  });
}

// Damage one meta page of a store with two commits and see which state opens.
TEST(FileFormat, DamagedMetaFallsBackToTheOther) {
  struct Case {
    const char* name;
    int damage_page;     // 0 or 1
    size_t offset;       // byte in that page
    const char* expect;  // value of "k" after reopen, or the Open error
    bool opens;
  };
  // Commits: txid 2 (page 0) puts "one", txid 3 (page 1) puts "two".
  const Case cases[] = {
      {"newest checksum", 1, 72, "one", true},
      {"newest magic", 1, 16, "one", true},
      {"older checksum", 0, 72, "two", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("a.db");
    {
      // The block ends the store's lifetime before the file is read and rewritten.
      auto db = open_ok(path);
      for (const char* v : {"one", "two"}) {
        ASSERT_FALSE(db->Update([&](Tx& tx) {
          auto b = tx.CreateBucketIfNotExists("b");
          return b.ok() ? b.value()->Put("k", v) : b.error();
        }));
      }
    }
    std::string f = read_file(path);
    // Xor with a nonzero mask changes the byte whatever it held, so the damage cannot be a no-op.
    f[size_t(c.damage_page) * 4096 + c.offset] ^= 0x55;
    write_file(path, f);
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    db->View([&](Tx& tx) {
      EXPECT_EQ(*tx.Bucket("b")->Get("k"), c.expect);
      return Error();
    });
    EXPECT_TRUE(testing::check(*db).empty());
  }
}

// The first three cases damage both metas alike; with one left whole, the store would open from it
// and report no error.
TEST(FileFormat, OpenErrorsOfBadFiles) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* error;
  };
  // Within a page, 16 is the magic and 20 the version; adding 4096 reaches the same field of the
  // second meta.
  auto set32 = [](std::string& f, size_t off, uint32_t v) { std::memcpy(&f[off], &v, 4); };
  const Case cases[] = {
      {"both magics wrong", [&](std::string& f) { set32(f, 16, 1), set32(f, 4096 + 16, 1); }, "invalid database"},
      {"both versions wrong", [&](std::string& f) { set32(f, 20, 9), set32(f, 4096 + 20, 9); }, "version mismatch"},
      {"both checksums wrong", [&](std::string& f) { f[72] ^= 1, f[4096 + 72] ^= 1; }, "checksum error"},
      {"one page only", [](std::string& f) { f.resize(4096); }, "file size too small"},
      {"garbage", [](std::string& f) { f.assign(20000, 'x'); }, "invalid database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("a.db");
    // The returned handle is dropped at once; the call serves to create a fresh file to damage.
    open_ok(path);
    std::string f = read_file(path);
    c.damage(f);
    write_file(path, f);
    auto r = DB::Open(path, 0600, testing::with_page_size(4096));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// A checksum only proves a record was written whole: metas with a valid checksum around
// impossible fields are refused too.
TEST(FileFormat, MetaFieldsAreCheckedBeyondChecksum) {
  struct Case {
    const char* name;
    std::function<void(Meta&)> change;
  };
  // A fresh store has root 3, free list 2 and high-water mark 4, which puts 99 out of range. The
  // last case satisfies Meta::Validate(), since root and free list stay below 1000, so its refusal
  // has to come from a further check during opening.
  const Case cases[] = {
      {"page size not a power of two", [](Meta& m) { m.page_size = 4000; }},
      {"root at the high-water mark", [](Meta& m) { m.root.root = m.pgid; }},
      {"root on a meta page", [](Meta& m) { m.root.root = 1; }},
      {"free list above the high-water mark", [](Meta& m) { m.freelist = 99; }},
      {"high-water mark beyond the file", [](Meta& m) { m.pgid = 1000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("a.db");
    open_ok(path);
    std::string f = read_file(path);
    // Both metas get the same change, or opening could fall back to the one left whole.
    for (int i = 0; i < 2; i++) {
      Meta m = Meta::Read(&f[size_t(i) * 4096 + 16]);
      c.change(m);
      // Recomputed so that the record passes the checksum test and the changed field itself is
      // what gets refused.
      m.checksum = m.Sum64();
      m.Encode(&f[size_t(i) * 4096 + 16]);
    }
    write_file(path, f);
    auto r = DB::Open(path, 0600, testing::with_page_size(4096));
    EXPECT_FALSE(r.ok());
  }
}

TEST(FileFormat, PageSizeComesFromTheFile) {
  TempDir dir;
  std::string path = dir.file("a.db");
  {
    // Two commits are needed: txid 2 goes to page 0 and txid 3 to page 1. After one commit, damage
    // to page 0 would leave txid 1, which has no bucket "x".
    auto db = open_ok(path, testing::with_page_size(8192));
    ASSERT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucket("x").error(); }));
    ASSERT_FALSE(db->Update([](Tx& tx) { return tx.Bucket("x")->Put("k", "v"); }));  // meta page 1
  }
  // The option asks for 4096, but the size recorded in the file wins.
  EXPECT_EQ(open_ok(path, testing::with_page_size(4096))->PageSize(), 8192u);
  // With page 0 damaged the probe finds the second meta at 8 KiB.
  std::string f = read_file(path);
  f[16] ^= 0xFF;
  write_file(path, f);
  auto db = open_ok(path, testing::with_page_size(4096));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->PageSize(), 8192u);
  db->View([](Tx& tx) {
    EXPECT_EQ(*tx.Bucket("x")->Get("k"), "v");
    return Error();
  });
}

// The table shows two kinds of rounding. Up to 1 GiB, sizes rise to a power of two of at least 32
// KiB, so 33 KiB gives 64 KiB. Above that they rise to a whole GiB, so 3 GiB less 5 bytes gives 3
// GiB, not 4.
TEST(FileFormat, MmapSizes) {
  const uint64_t G = 1ull << 30;
  struct Case {
    uint64_t in, out;
  } cases[] = {{0, 32768}, {16384, 32768}, {33 * 1024, 65536}, {G, G}, {G + 1, 2 * G}, {3 * G - 5, 3 * G}};
  for (auto c : cases) EXPECT_EQ(MmapSize(c.in, 4096).value(), c.out) << c.in;
  // This input is 2^48 bytes and must return an error, not a size.
  EXPECT_EQ(MmapSize(0x1000000000000ull, 4096).error().text(), "mmap too large");
}

// The header's count has 16 bits, so 0xFFFF marks that the real count fills the first 8 bytes of
// the body. 65534 ids are counted in the header alone; 65535 ids need the extra slot, giving 16 +
// 8 * 65536 = 524304 bytes.
TEST(FileFormat, FreelistPageCountsAndLeadingCount) {
  for (uint64_t n : {0ull, 1ull, 65534ull, 65535ull, 70000ull}) {
    SCOPED_TRACE(n);
    Freelist fl;
    std::vector<pgid_t> ids;
    for (uint64_t i = 0; i < n; i++) ids.push_back(2 + 2 * i);  // no runs: one id each
    // The largest id is 2n, and the second argument, 2n + 3, lies above it.
    ASSERT_FALSE(fl.Reload(ids, 2 + 2 * n + 1));
    uint64_t size = fl.Size();
    EXPECT_EQ(size, 16 + 8 * (n >= 0xFFFF ? n + 1 : n));
    // Rounds up to whole pages: an empty list of 16 bytes still gets one page of 4096.
    std::vector<char> img((size / 4096 + 1) * 4096, 0);
    fl.Write(img.data());
    uint16_t count;
    std::memcpy(&count, &img[10], 2);
    if (n < 0xFFFF) {
      EXPECT_EQ(count, n);
    } else {
      EXPECT_EQ(count, 0xFFFF);
      uint64_t lead;
      std::memcpy(&lead, &img[16], 8);
      EXPECT_EQ(lead, n);
    }
    auto back = Freelist::ReadPage(img.data(), img.size(), 2);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), ids);
  }
}

TEST(FileFormat, HostileFreelistPagesAreRefused) {
  std::vector<char> img(4096, 0);
  uint16_t flags = 0x10, count = 3;
  std::memcpy(&img[8], &flags, 2);
  std::memcpy(&img[10], &count, 2);
  uint64_t ids[3] = {5, 4, 6};  // not ascending
  std::memcpy(&img[16], ids, sizeof ids);
  EXPECT_FALSE(Freelist::ReadPage(img.data(), img.size(), 2).ok());
  // With this count the first body slot is read as the number of ids. A million ids would take
  // 8,000,000 bytes, far more than the 4096 given.
  count = 0xFFFF;
  std::memcpy(&img[10], &count, 2);
  uint64_t lead = 1'000'000;  // more ids than the page holds
  std::memcpy(&img[16], &lead, 8);
  EXPECT_FALSE(Freelist::ReadPage(img.data(), img.size(), 2).ok());
  // A page of the wrong type throws CorruptError, unlike the two bad contents above, which come
  // back as an Error.
  flags = 0x02;
  std::memcpy(&img[8], &flags, 2);
  EXPECT_THROW(Freelist::ReadPage(img.data(), img.size(), 2), CorruptError);
}

}  // namespace
}  // namespace quorbex::pagestore
