// The estimates summary says which maximiser found its point, beside the
// ranks of the matrices at it: the road's own maximiser, or AI-REML where
// the check of a derivative-free or EM road went on from that road's best
// point, with the gain the screen and Iterates give for that check. The
// worked example of the gryphon's birth weights, with the records as given
// and in grams (times 1000, the starting values times 1e6): the same
// maximiser and the same words in both units.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The worked example in dir, its birth weights (data word 5) and starting
// values times unit and unit squared.
void write_example(const TempDir& dir, double unit) {
  std::ostringstream dat;
  dat.precision(17);
  for (const auto& w : words_by_line(read_file(source_path("examples/gryphon.dat").string()))) {
    for (std::size_t k = 0; k < w.size(); ++k)
      dat << (k ? " " : "") << (k == 4 && w[k] != "-99" ? std::to_string(std::stod(w[k]) * unit) : w[k]);
    dat << "\n";
  }
  dir.write("gryphon.dat", dat.str());
  dir.write("gryphon.ped", read_file(source_path("examples/gryphon.ped").string()));
  std::ostringstream par;
  par << "DATA gryphon.dat\nanimal\nmother\nbyear 34\nsex 2\nbwt\ntarsus\nEND\nPEDS gryphon.ped\nANALYSIS UNI\n"
      << "MODEL\nFIX sex\nFIX byear\nRAN animal NRM\nTRAIT bwt -99\nEND MODEL\nVAR animal 1\n"
      << 3.0 * unit * unit << "\nVAR ERROR 1\n" << 4.0 * unit * unit << "\n";
  dir.write("m.par", par.str());
}

// The line of the summary's head that names the maximiser ("" if none).
std::string maximiser_line(const std::string& summary) {
  std::istringstream in(summary);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(" Maximiser of this point: ", 0) == 0) return line;
  return "";
}

// The words of a line with its numbers left out.
std::string words_of(const std::string& line) {
  std::istringstream in(line);
  std::string out;
  for (std::string w; in >> w;) {
    bool number = true;
    try {
      std::size_t used = 0;
      (void)std::stod(w.substr(0, w.find_first_of(",)")), &used);
    } catch (const std::exception&) {
      number = false;
    }
    out += (out.empty() ? "" : " ") + (number ? std::string("#") : w);
  }
  return out;
}

struct Road {
  const char* option;
  const char* named;  // the summary's line up to its numbers
  // The check by AI-REML: the words of the screen's line whose gain the
  // summary gives ("" where no check ran).
  const char* check;
};

TEST(MaximiserLine, SummaryNamesTheMaximiserThatFoundItsPoint) {
  const std::vector<Road> roads = {
      {"--aireml", " Maximiser of this point: AI-REML", ""},
      {"--powell", " Maximiser of this point: Powell's search; AI-REML from its best point gains", "from its best point gains"},
      {"--simplex", " Maximiser of this point: the simplex search; AI-REML from its best point gains",
       "from its best point gains"},
      {"--pxem", " Maximiser of this point: AI-REML, from the best point of PX-EM,", "met its own criterion"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.option);
    std::string words_at_one;
    for (const double unit : {1.0, 1000.0}) {
      SCOPED_TRACE(unit);
      TempDir dir;
      write_example(dir, unit);
      const RunResult r = run_tarsil(dir.path(), {road.option, "--batch", "m.par"});
      ASSERT_EQ(r.status, 0) << r.out;
      const std::string summary = dir.read("SumEstimates.out");
      const std::string line = maximiser_line(summary);
      ASSERT_EQ(line.rfind(road.named, 0), 0u) << "\"" << line << "\"\n" << summary.substr(0, 800);
      // In the head, before the files of the run.
      EXPECT_LT(summary.find(line), summary.find("Analysis type")) << summary.substr(0, 800);
      if (*road.check) {
        // The gain is the one the screen and Iterates give for the check.
        std::string said;
        std::istringstream screen(r.out);
        for (std::string l; std::getline(screen, l);)
          if (l.find(road.check) != std::string::npos) said = l;
        ASSERT_FALSE(said.empty()) << r.out;
        std::istringstream w(said.substr(said.find(road.check) + std::string(road.check).size()));
        std::string gain;
        w >> gain;
        EXPECT_NE(line.find(" " + gain + " "), std::string::npos) << line << "\n" << said;
        EXPECT_NE(dir.read("Iterates").find(said), std::string::npos) << said;
      } else {
        EXPECT_EQ(line, road.named);
      }
      if (words_at_one.empty())
        words_at_one = words_of(line);
      else
        EXPECT_EQ(words_of(line), words_at_one);
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
