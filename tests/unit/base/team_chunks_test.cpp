// The passes that a team of threads takes chunk by chunk: the lines of a
// text read whole, texts made by chunks, and records laid out by the team
// or in memory and appended. Each gives what the one-thread reading or
// writing gives, byte for byte, at any number of threads and any chunk size.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <string>
#include <vector>

#include "base/freereader.h"
#include "base/team_chunks.h"
#include "base/records.h"
#include "base/text_lines.h"
#include "run_tarsil.h"

namespace base = tarsil::base;

namespace {

std::string bytes_of(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const std::string& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The lines the reader gives one after the other.
std::vector<std::string> reader_lines(const std::string& text) {
  base::FreeReader in = base::FreeReader::from_text(text, "t");
  std::vector<std::string> lines;
  std::string_view line;
  while (in.read_line(line)) lines.emplace_back(line);
  return lines;
}

// Every number of threads and chunk size the tests take.
template <class F>
void at_every_team(F&& f) {
  const int threads = omp_get_max_threads();
  for (const int t : {1, 2, 5, 16})
    for (const std::int64_t chunk : {std::int64_t{3}, std::int64_t{16384}}) {
      SCOPED_TRACE("threads " + std::to_string(t) + ", chunk size " + std::to_string(chunk));
      omp_set_num_threads(t);
      base::set_parallel_chunk_size(chunk);
      f();
    }
  omp_set_num_threads(threads);
  base::set_parallel_chunk_size(16384);
}

}  // namespace

TEST(TeamChunks, CoverEveryUnitOnceInOrder) {
  at_every_team([] {
    for (const std::int64_t n : {0, 1, 2, 7, 100, 40000}) {
      const std::int64_t p = base::parallel_chunks(n);
      ASSERT_GE(p, 1);
      EXPECT_EQ(base::chunk_begin(0, p, n), 0);
      EXPECT_EQ(base::chunk_begin(p, p, n), n);
      for (std::int64_t k = 0; k < p; ++k) EXPECT_LE(base::chunk_begin(k, p, n), base::chunk_begin(k + 1, p, n));
      if (n <= base::parallel_chunk_size()) {
        EXPECT_EQ(p, 1);
      }
    }
    // The text of items made chunk by chunk comes in the order of the items.
    std::string all;
    base::text_by_chunks(
        1000, [](std::int64_t i, std::string& t) { t += std::to_string(i) + ","; },
        [&](const std::string& t) { all += t; });
    std::string want;
    for (int i = 0; i < 1000; ++i) want += std::to_string(i) + ",";
    EXPECT_EQ(all, want);
  });
}

// The lines of a text read whole are those the reader gives: line feeds
// end lines, a carriage return before one is left out (one inside a line
// stays), empty lines count, a last line may lack its line feed.
TEST(TextLines, AreTheLinesOfTheReader) {
  const std::string texts[] = {
      "",
      "\n",
      "\n\n\n",
      "one",
      "one\n",
      "one\ntwo",
      "a b c\r\n\r\nd e\r\n",
      "x\ry\rz\n\r\n\r",
      "  \t \n#head\n1 2 3\n\n4 5 6",
      std::string("nul\0inside\nline", 15),
  };
  tarsil::testing::TempDir dir;
  const std::string path = (dir.path() / "lines.txt").string();
  at_every_team([&] {
    for (const std::string& text : texts) {
      SCOPED_TRACE("text \"" + text + "\"");
      const std::vector<std::string> want = reader_lines(text);
      put_bytes(path, text);
      const base::TextLines in_memory = base::TextLines::of_text(text), from_file(path);
      for (const base::TextLines* got : {&in_memory, &from_file}) {
        ASSERT_EQ(got->size(), static_cast<std::int64_t>(want.size()));
        EXPECT_EQ(got->bytes(), static_cast<std::int64_t>(text.size()));
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got->line(static_cast<std::int64_t>(i)), want[i]) << i;
      }
    }
  });
  // Many lines, split by chunks far smaller than the text.
  std::string big;
  for (int i = 0; i < 5000; ++i) big += std::to_string(i * 7) + (i % 3 ? " x\n" : "\r\n") + (i % 11 ? "" : "\n");
  const std::vector<std::string> want = reader_lines(big);
  at_every_team([&] {
    const base::TextLines got = base::TextLines::of_text(big);
    ASSERT_EQ(got.size(), static_cast<std::int64_t>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got.line(static_cast<std::int64_t>(i)), want[i]) << i;
  });
}

TEST(TextLines, MissingFileStopsWithItsName) {
  try {
    base::TextLines t("nosuch.txt");
    FAIL() << "no stop";
  } catch (const tarsil::ProgrammedStop& e) {
    EXPECT_EQ(e.text(), "Error opening file \"nosuch.txt\" for reading: No such file or directory");
  }
}

// Records laid out by the team (write_records), or in memory and appended
// (append_records), give the file, and the checksum of a hand-over file,
// that writing them one by one gives.
TEST(Records, ByTheTeamAndAppendedAsWrittenOneByOne) {
  tarsil::testing::TempDir dir;
  const std::string one = (dir.path() / "one.bin").string(), team = (dir.path() / "team.bin").string();
  const std::int64_t n = 3001;
  const auto element = [](std::int64_t e, std::int32_t& c, std::int32_t& r, double& v) {
    c = static_cast<std::int32_t>(e % 97 + 1);
    r = static_cast<std::int32_t>(e / 3 + 1);
    v = 0.1 * static_cast<double>(e) - 7.0 / static_cast<double>(e + 3);
  };
  for (const bool handover : {false, true}) {
    SCOPED_TRACE(handover ? "hand-over file" : "plain file");
    {
      base::RecordWriter out = handover ? base::RecordWriter::handover(one) : base::RecordWriter(one);
      out.write(std::int32_t{5}, 2.5);
      for (std::int64_t e = 0; e < n; ++e) {
        std::int32_t c, r;
        double v;
        element(e, c, r, v);
        out.write(c, r, v);
      }
      out.write(std::vector<double>{1.0, 2.0, 3.0});
      out.commit();
    }
    const std::string want = bytes_of(one);
    at_every_team([&] {
      {
        base::RecordWriter out = handover ? base::RecordWriter::handover(team) : base::RecordWriter(team);
        out.write(std::int32_t{5}, 2.5);
        out.write_records(n, 16, [&](std::int64_t e, unsigned char* to) {
          std::int32_t c, r;
          double v;
          element(e, c, r, v);
          std::memcpy(to, &c, 4);
          std::memcpy(to + 4, &r, 4);
          std::memcpy(to + 8, &v, 8);
        });
        EXPECT_EQ(out.records_written(), n + 1);
        out.write(std::vector<double>{1.0, 2.0, 3.0});
        out.commit();
      }
      EXPECT_EQ(bytes_of(team), want);
      {
        // The same records in two writers in memory, appended in turn.
        base::RecordWriter first = base::RecordWriter::in_memory("first"), second = base::RecordWriter::in_memory("second");
        first.write(std::int32_t{5}, 2.5);
        for (std::int64_t e = 0; e < n; ++e) {
          std::int32_t c, r;
          double v;
          element(e, c, r, v);
          (e < n / 2 ? first : second).write(c, r, v);
        }
        second.write(std::vector<double>{1.0, 2.0, 3.0});
        base::RecordWriter out = handover ? base::RecordWriter::handover(team) : base::RecordWriter(team);
        for (base::RecordWriter* m : {&first, &second}) {
          const std::span<char> b = m->memory_bytes();
          out.append_records(std::string_view(b.data(), b.size()), m->records_written());
          m->clear_memory();
          EXPECT_EQ(m->records_written(), 0);
          EXPECT_TRUE(m->memory_bytes().empty());
        }
        EXPECT_EQ(out.records_written(), n + 2);
        EXPECT_EQ(out.bytes_written(), static_cast<std::int64_t>(want.size()) - (handover ? 24 : 0));
        out.commit();
      }
      EXPECT_EQ(bytes_of(team), want);
    });
    if (handover) {
      base::RecordReader in(team);
      std::string why;
      EXPECT_TRUE(in.verify_checksum(why)) << why;
    }
  }
}

// The team of a pass made again and again is a function of its work
// alone (records, subjects, the elements of their blocks): by its records
// where the blocks are not counted yet or not small, by its subjects where
// they are small (fewer than small_block_elements a subject), never above
// the threads of the run, one thread inside a parallel region, and every
// thread where a per-thread count is 0. Asked again with the same work,
// it gives the same team.
TEST(TeamChunks, TeamOfAPassIsAFunctionOfItsWork) {
  struct Case {
    const char* what;
    base::PassWork work;
    int threads, team;
  };
  const std::int64_t k = 1000;
  const std::vector<Case> cases = {
      {"blocks not counted yet: by the records", {100 * k, 0, 0}, 16, 16},
      {"large blocks: by the records", {58 * k, 16 * k, 100 * 16 * k}, 16, 11},
      {"blocks of exactly the bound are not small", {58 * k, 16 * k, 32 * 16 * k}, 16, 11},
      {"small blocks of 81,000 subjects: one thread", {100 * k, 81 * k, 6 * 81 * k}, 16, 1},
      {"small blocks of 810,000 subjects: every thread", {1000 * k, 810 * k, 6 * 810 * k}, 16, 16},
      {"small blocks of 120,000 subjects: two threads", {100 * k, 120 * k, 6 * 120 * k}, 16, 2},
      {"fewer records than one thread's", {4 * k, 4 * k, 400 * k}, 16, 1},
      {"never more than the threads of the run", {200 * k, 16 * k, 300 * 16 * k}, 4, 4},
  };
  const int before = omp_get_max_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    omp_set_num_threads(c.threads);
    EXPECT_EQ(base::team_by_work(c.work, 5000, 50000), c.team);
    EXPECT_EQ(base::team_by_work(c.work, 5000, 50000), c.team);
    EXPECT_EQ(base::team_by_work(c.work, 0, 0), c.threads);
    int inside = 0;
#pragma omp parallel num_threads(2)
    {
#pragma omp single
      inside = base::team_by_work(c.work, 0, 0);
    }
    EXPECT_EQ(inside, 1);
  }
  omp_set_num_threads(before);
}
