#include "base/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/stops.h"
#include "base/text.h"
#include "run_tarsil.h"

namespace base = tarsil::base;
namespace fs = std::filesystem;
using base::RecordReader;
using base::RecordWriter;

namespace {

std::string stop_text(auto&& f) {
  try {
    f();
  } catch (const tarsil::ProgrammedStop& e) {
    return e.text();
  }
  return "(no stop)";
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string marker(std::uint32_t n) {
  std::string m(4, '\0');
  for (int i = 0; i < 4; ++i) m[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return m;
}

// Three records: (int32 3, int64 5e9), (3 doubles), ("abc", float 0.5f).
void write_sample(const std::string& path) {
  RecordWriter out(path);
  out.write(std::int32_t{3}, std::int64_t{5000000000});
  std::vector<double> v{1.5, -2.0, 1e300};
  out.write(v);
  out.write("abc", 0.5f);
  out.commit();
}

}  // namespace

TEST(Records, LayoutIsFramedByLittleEndianLengths) {
  tarsil::testing::TempDir dir;
  const auto path = dir.path() / "r.bin";
  {
    RecordWriter out(path.string());
    out.write(7, 1.5);
    out.write();  // an empty record
    out.commit();
    EXPECT_EQ(out.records_written(), 2);
  }
  double x = 1.5;
  std::string payload(reinterpret_cast<const char*>(&x), 8);
  EXPECT_EQ(bytes_of(path), marker(12) + marker(7) + payload + marker(12) + marker(0) + marker(0));
}

TEST(Records, RoundTripOfEveryFieldKind) {
  tarsil::testing::TempDir dir;
  const std::string path = (dir.path() / "all.bin").string();
  base::Vec<std::int32_t> perm(0, 3, "perm");
  for (int i = 0; i <= 3; ++i) perm(i) = 10 * i;
  base::Mat<double> a(2, 3, "a");
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 2; ++i) a(i, j) = i + 0.1 * j;
  std::vector<float> f{1.25f, -3.5f};
  std::int64_t big = 1LL << 40;
  {
    RecordWriter out(path);
    out.write(std::int32_t{4}, big, perm, base::pad("Cholesky", 10));
    out.write(a, std::span<const float>(f));
    out.write(std::span<const std::int32_t>(perm.ptr(1), 2));
    out.commit();
  }

  RecordReader in(path);
  EXPECT_FALSE(in.at_end());
  EXPECT_EQ(in.next_record_length(), 4 + 8 + 16 + 10);
  std::int32_t n = 0;
  std::int64_t b = 0;
  base::Vec<std::int32_t> perm2(0, 3, "perm2");
  std::string method;
  in.read(n, b, perm2, base::text_field(method, 10));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(b, big);
  EXPECT_EQ(perm2(3), 30);
  EXPECT_EQ(method, "Cholesky  ");
  EXPECT_TRUE(base::same_text(method, "Cholesky"));
  EXPECT_EQ(in.record_number(), 1);

  base::Mat<double> a2(2, 3, "a2");
  std::vector<float> f2(2);
  in.read(a2, std::span<float>(f2));
  EXPECT_EQ(a2(2, 3), 2.3);
  EXPECT_EQ(f2, f);

  std::int32_t pair[2];
  in.read(std::span<std::int32_t>(pair));
  EXPECT_EQ(pair[0], 10);
  EXPECT_EQ(pair[1], 20);
  EXPECT_TRUE(in.at_end());
  EXPECT_EQ(in.next_record_length(), -1);

  // Back to the start; skip a record; a record that does not fit is refused
  // by try_read and leaves the reader before it.
  // A length asked for ahead is held: asked again, taken by skip, and
  // forgotten by rewind and by a read that gives up.
  in.rewind();
  EXPECT_EQ(in.record_number(), 0);
  EXPECT_EQ(in.next_record_length(), 38);
  EXPECT_EQ(in.try_next_record_length(), 38);
  in.rewind();
  EXPECT_EQ(in.next_record_length(), 38);
  in.skip();
  EXPECT_EQ(in.next_record_length(), 56);
  double one = 0;
  EXPECT_FALSE(in.try_read(one));
  EXPECT_EQ(in.problem(),
            "Error reading file \"" + path + "\", record 2: the record holds 56 bytes, 8 were "
            "expected");
  EXPECT_EQ(in.record_number(), 1);
  EXPECT_EQ(in.next_record_length(), 56);
  EXPECT_TRUE(in.try_read(a2, std::span<float>(f2)));
  EXPECT_EQ(in.record_number(), 2);
}

TEST(Records, DamagedFilesStopWithFileAndRecordNamed) {
  tarsil::testing::TempDir dir;
  const std::string good_path = (dir.path() / "good.bin").string();
  write_sample(good_path);
  const std::string good = bytes_of(good_path);
  // Records: 4+12+4 = 20 bytes, 4+24+4 = 32 bytes, 4+7+4 = 15 bytes.
  ASSERT_EQ(good.size(), 67u);

  struct Case {
    const char* what;
    std::function<std::string(std::string)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"cut inside the end marker", [](std::string s) { return s.substr(0, s.size() - 2); },
       "record 3: the file is cut short (the record claims 7 bytes and its end marker, only 9 "
       "bytes are left)"},
      {"cut inside the data", [](std::string s) { return s.substr(0, 20 + 4 + 10); },
       "record 2: the file is cut short (the record claims 24 bytes and its end marker, only 10 "
       "bytes are left)"},
      {"cut inside a leading marker", [](std::string s) { return s.substr(0, 20 + 32 + 2); },
       "record 3: the file is cut short (it ends inside the length marker of the record)"},
      {"end marker changed", [](std::string s) { return s.replace(20 + 4 + 24, 1, 1, char{25}); },
       "record 2: the file is damaged (length markers 24 before and 25 after the record)"},
      {"leading marker changed", [](std::string s) { return s.replace(20, 1, 1, char{28}); },
       "record 2: the file is damaged (length markers 28 before and 7 after the record)"},
      {"marker beyond the layout",
       [](std::string s) { return s.substr(0, 20) + "\xff\xff\xff\xff" + s.substr(24); },
       "record 2: the file is damaged (a length marker of 4294967295 bytes is beyond the 4-byte "
       "layout)"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / "bad.bin").string();
    put_bytes(path, c.damage(good));
    const std::string expected = "Error reading file \"" + path + "\", " + c.message;

    RecordReader in(path);
    EXPECT_EQ(stop_text([&] {
                std::int32_t i;
                std::int64_t l;
                std::vector<double> v(3);
                std::string t;
                float f;
                in.read(i, l);
                in.read(v);
                in.read(base::text_field(t, 3), f);
              }),
              expected)
        << c.what;

    // The same through skip, and try_read reports without stopping.
    RecordReader again(path);
    EXPECT_EQ(stop_text([&] {
                for (int k = 0; k < 3; ++k) again.skip();
              }),
              expected)
        << c.what;
    again.rewind();
    std::int32_t i;
    std::int64_t l;
    ASSERT_TRUE(again.try_read(i, l));
    std::vector<double> v(3);
    std::string t;
    float f;
    const bool ok = again.try_read(v) && again.try_read(base::text_field(t, 3), f);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(again.problem(), expected) << c.what;
  }

  // The length query for stored files that are rebuilt when damaged: -2 and
  // the problem instead of a stop, the reader left before the record.
  {
    const std::string path = (dir.path() / "short.bin").string();
    put_bytes(path, good.substr(0, 20 + 32 + 2));
    RecordReader in(path);
    in.skip();
    EXPECT_EQ(in.try_next_record_length(), 24);
    in.skip();
    EXPECT_EQ(in.try_next_record_length(), -2);
    EXPECT_EQ(in.problem(), "Error reading file \"" + path +
                                "\", record 3: the file is cut short (it ends inside the length "
                                "marker of the record)");
    EXPECT_EQ(in.record_number(), 2);
    EXPECT_EQ(in.try_next_record_length(), -2);
  }

  // Reading past the end and wrong lengths.
  RecordReader in(good_path);
  std::int32_t i;
  EXPECT_EQ(stop_text([&] { in.read(i); }),
            "Error reading file \"" + good_path +
                "\", record 1: the record holds 12 bytes, 4 were expected");
  for (int k = 0; k < 3; ++k) in.skip();
  EXPECT_TRUE(in.at_end());
  EXPECT_EQ(stop_text([&] { in.read(i); }),
            "Error reading file \"" + good_path + "\", record 4: end of file, no record left to read");
  EXPECT_EQ(stop_text([&] { in.skip(); }),
            "Error reading file \"" + good_path + "\", record 4: end of file, no record left to skip");
}

TEST(Records, RecordBeyondFourByteLayoutIsRefused) {
  tarsil::testing::TempDir dir;
  const std::string path = (dir.path() / "huge.bin").string();
  RecordWriter out(path);
  out.write(1);
  // The size alone is refused before any element is touched.
  double x = 0;
  std::span<const double> huge(&x, (std::size_t(1) << 28));  // 2^31 bytes
  EXPECT_EQ(stop_text([&] { out.write(std::int32_t{1}, huge); }),
            "Error writing file \"" + path +
                "\", record 2: a record of 2147483652 bytes is beyond the 4-byte record-length "
                "limit of 2147483647 bytes");
  out.write(2);  // nothing was written of the refused record
  out.commit();
  RecordReader in(path);
  std::int32_t a = 0, b = 0;
  in.read(a);
  in.read(b);
  EXPECT_EQ(b, 2);
  EXPECT_TRUE(in.at_end());
}

TEST(Records, HandoverFileReplacesTheOldOneOnlyOnCommit) {
  tarsil::testing::TempDir dir;
  const std::string path = (dir.path() / "eqnsorder.bin").string();
  const std::string temp = base::handover_temp_name(path);
  EXPECT_EQ(temp.substr(0, path.size() + 4), path + ".tmp");
  write_sample(path);
  const std::string old = bytes_of(path);

  // Interrupted: an error stop unwinds through the writer.
  EXPECT_EQ(stop_text([&] {
              auto out = RecordWriter::handover(path);
              out.write(1, 2.0);
              EXPECT_TRUE(fs::exists(temp));
              throw tarsil::ProgrammedStop("numerical problems");
            }),
            "numerical problems");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(bytes_of(path), old);

  {
    auto out = RecordWriter::handover(path);
    out.write(42);
    EXPECT_EQ(bytes_of(path), old);  // still the old file until commit
    out.commit();
  }
  EXPECT_FALSE(fs::exists(temp));
  RecordReader in(path);
  std::int32_t v = 0;
  in.read(v);
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(in.at_end());

  // Nothing else lies in the folder.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(Records, HandoverTextFile) {
  tarsil::testing::TempDir dir;
  const auto path = dir.write("BestPoint", "old best point\n");
  const std::string temp = base::handover_temp_name(path.string());
  {
    base::HandoverTextFile bp(path.string());
    bp << " " << 3 << " " << 1.5 << '\n';
    bp.out() << "unfinished";
    EXPECT_TRUE(fs::exists(temp));
  }  // destroyed without commit
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(dir.read("BestPoint"), "old best point\n");

  {
    base::HandoverTextFile bp(path.string());
    bp << " " << 3 << " " << 1.5 << '\n';
    bp.commit();
    EXPECT_EQ(stop_text([&] { bp.commit(); }),
              "Error writing file \"" + path.string() + "\": the file is already closed");
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(dir.read("BestPoint"), " 3 1.5\n");
}

TEST(Records, OpenFailuresNameTheFile) {
  tarsil::testing::TempDir dir;
  const std::string missing = (dir.path() / "missing.bin").string();
  EXPECT_EQ(stop_text([&] { RecordReader in(missing); }),
            "Error opening file \"" + missing + "\" for reading: No such file or directory");
  const std::string nowhere = (dir.path() / "no_such_folder" / "x.bin").string();
  EXPECT_EQ(stop_text([&] { RecordWriter out(nowhere); }),
            "Error opening file \"" + nowhere + "\" for writing: No such file or directory");
  EXPECT_EQ(stop_text([&] { auto out = RecordWriter::handover(nowhere); }),
            "Error opening file \"" + nowhere + "\" for writing: No such file or directory");
  EXPECT_EQ(stop_text([&] { base::HandoverTextFile t(nowhere); }),
            "Error opening file \"" + nowhere + "\" for writing: No such file or directory");

  // A write after commit is refused rather than lost.
  RecordWriter out((dir.path() / "c.bin").string());
  out.commit();
  EXPECT_EQ(stop_text([&] { out.write(1); }),
            "Error writing file \"" + (dir.path() / "c.bin").string() +
                "\": the file is already closed");
}

// A hand-over file ends in its checksum record, out of sight of the reads:
// an intact file passes the check and reads as written; a changed byte of
// a value, a file without the record (a plain record file, or an older
// one) or a cut one fails it, with the reason.
TEST(Records, HandoverFilesCarryAChecksumOfEveryRecord) {
  tarsil::testing::TempDir dir;
  const std::string path = (dir.path() / "nrminvers1.bin").string();
  auto write_handover = [&] {
    auto out = RecordWriter::handover(path);
    out.write(std::int32_t{3}, std::int64_t{5000000000});
    out.write(std::vector<double>{1.5, -2.0, 1e300});
    out.write("abc", 0.5f);  // a record whose length is no multiple of 8
    out.commit();
    EXPECT_EQ(out.records_written(), 3);
  };
  write_handover();
  const std::string intact = bytes_of(path);
  {
    RecordReader in(path);
    std::string why;
    EXPECT_TRUE(in.verify_checksum(why)) << why;
    std::int32_t a = 0;
    std::int64_t b = 0;
    in.read(a, b);
    std::vector<double> v(3);
    in.read(v);
    std::string t;
    float f = 0;
    in.read(base::text_field(t, 3), f);
    EXPECT_EQ(v[2], 1e300);
    EXPECT_TRUE(in.at_end());
    EXPECT_EQ(in.next_record_length(), -1);
  }
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string why;
  };
  const std::size_t value_byte = 4 + 12 + 4 + 4 + 8 + 2;  // inside -2.0 of record 2
  const Case cases[] = {
      {"a byte of a value changed",
       [&] {
         std::string b = intact;
         b[value_byte] ^= 0x10;
         put_bytes(path, b);
       },
       "checksum does not match the records"},
      {"two records swapped in place of one another",
       [&] {
         RecordWriter out(path);  // same records, checksum of the others
         out.write(std::int32_t{3}, std::int64_t{5000000000});
         out.write(std::vector<double>{-2.0, 1.5, 1e300});
         out.write("abc", 0.5f);
         out.commit();
         put_bytes(path, bytes_of(path) + intact.substr(intact.size() - 24));
       },
       "checksum does not match the records"},
      {"no checksum record", [&] { write_sample(path); }, "no checksum record"},
      {"checksum record cut off", [&] { put_bytes(path, intact.substr(0, intact.size() - 24)); },
       "no checksum record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    RecordReader in(path);
    std::string why;
    EXPECT_FALSE(in.verify_checksum(why));
    EXPECT_EQ(why, c.why);
    std::int32_t a = 0;
    std::int64_t b = 0;
    in.read(a, b);  // the reader stands at the first record again
    EXPECT_EQ(a, 3);
  }
}

// Records of every length about the size that is written and read in one
// piece with its markers, each of several fields: read back as written,
// and the checksum of the writer is that of the reader over the raw bytes.
TEST(Records, RecordsOfEveryLengthAboutTheOnePieceSize) {
  tarsil::testing::TempDir dir;
  const std::string path = (dir.path() / "sizes.bin").string();
  auto record = [](int n) {  // n doubles after a 4-byte count and before a 2-byte text
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) v[static_cast<std::size_t>(k)] = n + 0.25 * k;
    return v;
  };
  {
    auto out = RecordWriter::handover(path);
    for (int n = 0; n <= 40; ++n) out.write(std::int32_t{n}, record(n), "xy");
    out.commit();
  }
  RecordReader in(path);
  std::string why;
  EXPECT_TRUE(in.verify_checksum(why)) << why;
  for (int n = 0; n <= 40; ++n) {
    EXPECT_EQ(in.next_record_length(), 4 + 8 * n + 2);
    std::int32_t count = -1;
    std::vector<double> v(static_cast<std::size_t>(n));
    std::string t;
    in.read(count, v, base::text_field(t, 2));
    EXPECT_EQ(count, n);
    EXPECT_EQ(v, record(n));
    EXPECT_EQ(t, "xy");
  }
  EXPECT_TRUE(in.at_end());
}

// A reader put at a place of the file with its buffer bounded (as the
// threads of a team read their parts of a file): the records from there on
// are the same whatever the bound, before, at or inside a record, and the
// records beyond the bound are read whole; rewind lifts the bound.
TEST(Records, ReadAheadBoundKeepsEveryRecordWhole) {
  tarsil::testing::TempDir dir;
  const std::string path = (dir.path() / "parts.bin").string();
  auto record = [](int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) v[static_cast<std::size_t>(k)] = n - 0.5 * k;
    return v;
  };
  constexpr int count = 60;
  {
    auto out = RecordWriter::handover(path);
    for (int n = 0; n < count; ++n) out.write(std::int32_t{n}, record(3 * n));
    out.commit();
  }
  std::vector<RecordReader::Place> at;
  {
    RecordReader in(path);
    for (int n = 0; n < count; ++n) {
      at.push_back(in.place());
      std::int32_t k = -1;
      std::vector<double> v(static_cast<std::size_t>(3 * n));
      in.read(k, v);
    }
    at.push_back(in.place());
  }
  auto read_from = [&](RecordReader& in, int first) {
    for (int n = first; n < count; ++n) {
      std::int32_t k = -1;
      std::vector<double> v(static_cast<std::size_t>(3 * n));
      in.read(k, v);
      ASSERT_EQ(k, n);
      ASSERT_EQ(v, record(3 * n)) << "record " << n;
    }
    EXPECT_TRUE(in.at_end());
  };
  RecordReader in(path);
  for (const int first : {0, 7, 31, 59})
    for (const std::int64_t end : {std::int64_t{-1}, at[static_cast<std::size_t>(first)].byte,
                                   at[static_cast<std::size_t>(first) + 1].byte,
                                   at[static_cast<std::size_t>(first) + 1].byte - 3,
                                   at[static_cast<std::size_t>(first)].byte + 2, at.back().byte}) {
      SCOPED_TRACE("from record " + std::to_string(first) + ", bound at byte " + std::to_string(end));
      in.go_to(at[static_cast<std::size_t>(first)]);
      in.read_ahead_to(end);
      read_from(in, first);
    }
  in.go_to(at[5]);
  in.read_ahead_to(at[6].byte);
  in.rewind();
  read_from(in, 0);
}

// A reader whose buffer is smaller than the file and than some of its
// records (the least it takes, 4 KB, as the threads of a team read with
// buffers of their own): every record read as written, from the start, from
// a place with its buffer bounded there, and after a rewind, and the
// checksum found.
TEST(Records, ReaderWithASmallBufferReadsEveryRecordWhole) {
  tarsil::testing::TempDir dir;
  const std::string path = (dir.path() / "small.bin").string();
  // Doubles per record: below, at and above the buffer's 512, and short ones
  // between them.
  const std::vector<int> sizes{0, 1, 510, 511, 512, 513, 3, 1024, 2000, 7, 509, 4097, 2};
  auto record = [](int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) v[static_cast<std::size_t>(k)] = n + 0.125 * k;
    return v;
  };
  {
    auto out = RecordWriter::handover(path);
    for (const int n : sizes) out.write(std::int32_t{n}, record(n));
    out.commit();
  }
  RecordReader in(path, 100);  // taken as 4 KB
  auto read_from = [&](std::size_t first) {
    for (std::size_t i = first; i < sizes.size(); ++i) {
      const int n = sizes[i];
      ASSERT_EQ(in.next_record_length(), 4 + 8 * n) << "record " << i;
      std::int32_t k = -1;
      std::vector<double> v(static_cast<std::size_t>(n));
      in.read(k, v);
      ASSERT_EQ(k, n);
      ASSERT_EQ(v, record(n)) << "record " << i;
    }
    EXPECT_TRUE(in.at_end());
  };
  std::vector<RecordReader::Place> at;
  for (const int n : sizes) {
    at.push_back(in.place());
    std::int32_t k = -1;
    std::vector<double> v(static_cast<std::size_t>(n));
    in.read(k, v);
  }
  in.rewind();
  read_from(0);
  in.go_to(at[5]);
  in.read_ahead_to(at[8].byte + 5);
  read_from(5);
  in.rewind();
  read_from(0);
  std::string why;
  EXPECT_TRUE(in.verify_checksum(why)) << why;
}

// Checked text output: a result file appears under its own name only when
// it is complete; a write that fails (a full device) or a file that cannot
// be opened stops with the file named; a link to a file is followed.
TEST(Records, TextOutFileIsPutInPlaceWholeAndChecked) {
  tarsil::testing::TempDir dir;
  const std::string path = (dir.path() / "Residuals.dat").string();
  const std::string temp = base::handover_temp_name(path);
  {
    base::TextOutFile out(path);
    out << "   1.0   2.0\n";
    out.check();
    EXPECT_FALSE(fs::exists(path));  // not before it is complete
    EXPECT_TRUE(fs::exists(temp));
    out.commit();
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(dir.read("Residuals.dat"), "   1.0   2.0\n");

  // Interrupted: the older complete file stays.
  EXPECT_EQ(stop_text([&] {
              base::TextOutFile out(path);
              out << std::string(100000, 'x');
              throw tarsil::ProgrammedStop("exit");
            }),
            "exit");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(dir.read("Residuals.dat"), "   1.0   2.0\n");

  // A full device: the write error names the file, at a check or at the end.
  const std::string full = (dir.path() / "SumEstimates.out").string();
  fs::create_symlink("/dev/full", full);
  for (bool check : {true, false}) {
    SCOPED_TRACE(check ? "check" : "commit");
    EXPECT_EQ(stop_text([&] {
                base::TextOutFile out(full);
                out << std::string(1 << 20, 'x');
                if (check) out.check();
                out.commit();
              }),
              "Error writing file \"" + full + "\": No space left on device");
  }
  EXPECT_TRUE(fs::is_symlink(full));

  // A folder of the name cannot be written.
  fs::create_directory(dir.path() / "FixSolutions.out");
  const std::string folder = (dir.path() / "FixSolutions.out").string();
  EXPECT_EQ(stop_text([&] { base::TextOutFile out(folder); }),
            "Error opening file \"" + folder + "\" for writing: Is a directory");

  // A link to a file: the file is replaced, the link stays.
  const std::string link = (dir.path() / "RnSoln_animal.dat").string();
  dir.write("elsewhere.dat", "old\n");
  fs::create_symlink(dir.path() / "elsewhere.dat", link);
  {
    base::TextOutFile out(link);
    out << "new\n";
    out.commit();
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(dir.read("elsewhere.dat"), "new\n");

  // Appended: written at the end, in place.
  {
    base::TextOutFile out(path, base::TextOutFile::Mode::append);
    out << "   3.0   4.0\n";
    out.commit();
  }
  EXPECT_EQ(dir.read("Residuals.dat"), "   1.0   2.0\n   3.0   4.0\n");
}

// A work file whose name is a link to a file (a recoded file kept on
// another disc) is written through the link: the file it names holds the
// new records, the link stays, and no plain file takes the link's place.
TEST(Records, WorkFileThroughALinkReplacesTheFileItNames) {
  tarsil::testing::TempDir dir;
  const std::string link = (dir.path() / "recoded1.bin").string();
  const std::string target = (dir.path() / "elsewhere.bin").string();
  dir.write("elsewhere.bin", "old");
  fs::create_symlink(target, link);
  {
    auto out = RecordWriter::work_file(link);
    out.write(std::int32_t{3}, 2.5);
    out.commit();
  }
  EXPECT_TRUE(fs::is_symlink(link));
  ASSERT_TRUE(fs::exists(target));
  std::int32_t i = 0;
  double x = 0;
  RecordReader in(target);
  in.read(i, x);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(x, 2.5);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"elsewhere.bin", "recoded1.bin"}));
}

// Many records read at once give what reading them one by one gives: the
// same values and record numbers, and at a damaged record the same stop,
// after the records before it (across the reads of the file).
TEST(Records, ManyRecordsAtOnceAsOneByOne) {
  tarsil::testing::TempDir dir;
  const std::string good_path = (dir.path() / "elements.bin").string();
  constexpr std::int32_t n = 400000;  // more than two reads of the file
  auto value = [](std::int32_t e) { return 0.25 * e - 7.0; };
  {
    RecordWriter out(good_path);
    for (std::int32_t e = 1; e <= n; ++e) out.write(e % 1000 + 1, e, value(e));
    out.write(std::int32_t{-5});
    out.commit();
  }
  const std::string good = bytes_of(good_path);
  auto at = [](std::int64_t record) { return static_cast<std::size_t>(record - 1) * 24; };

  struct Taken {
    std::vector<std::int32_t> c, r;
    std::vector<double> v;
    std::vector<std::int64_t> record;
  };
  auto take_into = [](Taken& t) {
    return [&t](const unsigned char* p, std::int64_t record) {
      std::int32_t c, r;
      double v;
      std::memcpy(&c, p, 4);
      std::memcpy(&r, p + 4, 4);
      std::memcpy(&v, p + 8, 8);
      t.c.push_back(c);
      t.r.push_back(r);
      t.v.push_back(v);
      t.record.push_back(record);
    };
  };
  // One by one: what read() gives, and its stop.
  auto one_by_one = [](const std::string& path, std::int64_t count, Taken& t) {
    RecordReader in(path);
    return stop_text([&] {
      for (std::int64_t e = 0; e < count; ++e) {
        std::int32_t c, r;
        double v;
        in.read(c, r, v);
        t.c.push_back(c);
        t.r.push_back(r);
        t.v.push_back(v);
        t.record.push_back(in.record_number());
      }
    });
  };

  {
    // Three records alone, a marker read ahead, the rest at once, then the
    // last record of another layout.
    RecordReader in(good_path);
    Taken t;
    std::int32_t c, r;
    double v;
    for (int e = 1; e <= 3; ++e) in.read(c, r, v);
    ASSERT_EQ(in.next_record_length(), 16);
    in.read_records(n - 3, 16, take_into(t));
    ASSERT_EQ(t.v.size(), static_cast<std::size_t>(n - 3));
    for (std::int32_t e = 4; e <= n; ++e) {
      const auto k = static_cast<std::size_t>(e - 4);
      ASSERT_EQ(t.c[k], e % 1000 + 1);
      ASSERT_EQ(t.r[k], e);
      ASSERT_EQ(t.v[k], value(e));
      ASSERT_EQ(t.record[k], e);
    }
    std::int32_t last = 0;
    in.read(last);
    EXPECT_EQ(last, -5);
    EXPECT_TRUE(in.at_end());
  }

  struct Case {
    const char* what;
    std::function<std::string(std::string)> damage;
    std::int64_t count;
  };
  const Case cases[] = {
      {"a record of another length", [&](std::string s) { return s.substr(0, at(250001)) + marker(8) +
                                                                 std::string(8, '\1') + marker(8) +
                                                                 s.substr(at(250002)); },
       n},
      {"an end marker changed", [&](std::string s) { return s.replace(at(174763) + 20, 1, 1, char{17}); }, n},
      {"a leading marker changed", [&](std::string s) { return s.replace(at(2), 1, 1, char{15}); }, n},
      {"cut inside a record", [&](std::string s) { return s.substr(0, at(399990) + 9); }, n},
      {"more records asked for than there are", [](std::string s) { return s; }, n + 2},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / "bad.bin").string();
    put_bytes(path, c.damage(good));
    Taken expected, got;
    const std::string stop = one_by_one(path, c.count, expected);
    ASSERT_NE(stop, "(no stop)") << c.what;
    RecordReader in(path);
    EXPECT_EQ(stop_text([&] { in.read_records(c.count, 16, take_into(got)); }), stop) << c.what;
    EXPECT_EQ(got.v.size(), expected.v.size()) << c.what;
    EXPECT_TRUE(got.c == expected.c && got.r == expected.r && got.v == expected.v && got.record == expected.record)
        << c.what;
  }
}
