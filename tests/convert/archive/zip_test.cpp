/*
 * Builds archives in memory with a test writer and reads them back through the archive reader, by
 * name and by index. The writer can also give an entry a false size or damage it, which separates
 * the two stages of failure: opening rejects input whose structure cannot be read, while a bad
 * entry is reported only when it is read. Reads return a kind of error that tells missing,
 * oversized and corrupt entries apart.
 */
#include "convert/archive/zip.hpp"

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vellumark::convert {
namespace {

using testing::ZipWriter;

TEST(Zip, ReadsEveryMethodByNameAndIndex) {
  const std::string text(50000, 'q');
  ZipWriter w;
  w.add("stored.txt", "plain", ZipWriter::Method::Stored);
  w.add("deflate.txt", text, ZipWriter::Method::Deflate);
  w.add("dir/bzip2.xml", text + "b", ZipWriter::Method::Bzip2);
  w.add("dir/zstd.xml", text + "z", ZipWriter::Method::Zstd);
  auto zip = ZipArchive::open_memory(w.finish());
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->size(), 4u);
  EXPECT_EQ(zip->names(), (std::vector<std::string>{"stored.txt", "deflate.txt", "dir/bzip2.xml",
                                                    "dir/zstd.xml"}));
  EXPECT_EQ(zip->read("stored.txt").value(), "plain");
  EXPECT_EQ(zip->read(1).value(), text);
  EXPECT_EQ(zip->read("dir/bzip2.xml").value(), text + "b");
  EXPECT_EQ(zip->read("dir/zstd.xml").value(), text + "z");
  // The second argument makes the lookup ignore case. Without it the name must match exactly, as
  // the next line shows.
  EXPECT_EQ(zip->index_of("DIR/ZSTD.XML", true), 3u);
  EXPECT_FALSE(zip->index_of("DIR/ZSTD.XML"));
  EXPECT_EQ(zip->read("missing").error().kind, ZipError::Kind::NotFound);
  EXPECT_EQ(zip->read(9).error().kind, ZipError::Kind::NotFound);
}

TEST(Zip, CapStopsEntriesThatInflateTooFar) {
  // At 1 MiB the content is 256 times the cap of 4096 used below, yet it compresses to very
  // little.
  const std::string big(1 << 20, 'a');
  for (auto method :
       {ZipWriter::Method::Deflate, ZipWriter::Method::Zstd, ZipWriter::Method::Bzip2}) {
    // Honest header: refused before inflating.
    ZipWriter honest;
    honest.add("bomb", big, method);
    auto a = ZipArchive::open_memory(honest.finish());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->read("bomb", 4096).error().kind, ZipError::Kind::TooLarge);
    // A header that claims a small size: stopped while inflating, or refused as damaged.
    ZipWriter liar;
    // The header claims 10 bytes, which is below the cap, so a check of the header alone would let
    // the entry through.
    liar.add("bomb", big, {method, 10, false});
    auto b = ZipArchive::open_memory(liar.finish());
    ASSERT_TRUE(b);
    const auto r = b->read("bomb", 4096);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().kind == ZipError::Kind::TooLarge ||
                r.error().kind == ZipError::Kind::Corrupt);
  }
}

TEST(Zip, DamagedInputIsAnErrorNotACrash) {
  EXPECT_FALSE(ZipArchive::open_memory("not a zip at all"));
  EXPECT_FALSE(ZipArchive::open_memory(""));
  ZipWriter w;
  w.add("a.txt", std::string(10000, 'x'));
  const std::string whole = w.finish();
  // A zip file keeps its directory of entries at the end, so the first half alone cannot be
  // opened.
  EXPECT_FALSE(ZipArchive::open_memory(whole.substr(0, whole.size() / 2)));

  for (auto method : {ZipWriter::Method::Stored, ZipWriter::Method::Zstd}) {
    ZipWriter bad;
    bad.add("a.txt", "hello", {method, std::nullopt, true});
    auto zip = ZipArchive::open_memory(bad.finish());
    // Opening succeeds because the directory is intact; the damage shows only once the entry's
    // content is read.
    ASSERT_TRUE(zip);
    const auto r = zip->read("a.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZipError::Kind::Corrupt);
  }

  testing::TempDir dir;
  EXPECT_FALSE(ZipArchive::open_file(dir / "missing.zip"));
  EXPECT_FALSE(ZipArchive::open_file(dir.write("empty.zip", "")));
  // A FIFO without a writer is refused, not waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  const auto fifo = ZipArchive::open_file(dir / "pipe.zip");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Not a regular file");
  auto f = ZipArchive::open_file(dir.write("ok.zip", whole));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->read("a.txt").value(), std::string(10000, 'x'));
}

} // namespace
} // namespace vellumark::convert
