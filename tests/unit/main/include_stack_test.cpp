// The folders of src/ form a stack: a file includes headers of its own
// folder and of folders below it, never of one above (doc/DESIGN.md,
// "Folders"). This reads every source file's quoted includes and checks
// each against that order, so that a cycle between folders cannot come
// back unnoticed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

// The stack from the bottom up, as doc/DESIGN.md lists it.
const std::map<std::string, int>& folder_levels() {
  static const std::map<std::string, int> levels{
      {"base", 1},       {"state", 2},       {"services", 3},   {"linalg", 4},     {"units", 5},
      {"relationships", 6}, {"covariances", 7}, {"randreg", 8}, {"input", 9},      {"equations", 10},
      {"penalties", 11},  {"estimation", 12}, {"solve", 13},     {"output", 14},    {"modes", 15},
      {"main", 16}};
  return levels;
}

// The families of estimation/ in their order; a family may include those
// before it. The driver at the top of the folder (no family) may include
// every family.
int estimation_family(const std::vector<std::string>& parts) {
  static const std::map<std::string, int> families{
      {"likelihood", 1}, {"information", 2}, {"derivatives", 3}, {"step_rules", 4},
      {"maximisers", 5}, {"boundary", 6},    {"em", 7}};
  if (parts.size() < 3) return 8;  // a file directly in estimation/
  const auto f = families.find(parts[1]);
  return f == families.end() ? 0 : f->second;
}

std::vector<std::string> split_path(const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& e : p) parts.push_back(e.string());
  return parts;
}

struct Include {
  std::string file;  // relative to src/
  int line = 0;
  std::string target;
};

std::vector<Include> quoted_includes(const fs::path& src) {
  static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<Include> all;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    std::ifstream in(e.path());
    std::string text;
    int n = 0;
    while (std::getline(in, text)) {
      ++n;
      std::smatch m;
      if (std::regex_search(text, m, include_line))
        all.push_back({fs::relative(e.path(), src).generic_string(), n, m[1].str()});
    }
  }
  return all;
}

TEST(IncludeStack, EveryIncludeGoesToItsOwnFolderOrBelow) {
  const fs::path src = source_path("src");
  const auto includes = quoted_includes(src);
  ASSERT_FALSE(includes.empty()) << "no source files under " << src;
  const auto& levels = folder_levels();
  for (const auto& inc : includes) {
    const auto from = split_path(inc.file);
    const auto to = split_path(inc.target);
    const std::string where = inc.file + ":" + std::to_string(inc.line) + " includes \"" + inc.target + "\"";
    ASSERT_GE(from.size(), 2u) << inc.file << " lies directly in src/";
    EXPECT_TRUE(fs::exists(src / inc.target)) << where << ", which is no header under src/";
    const auto lf = levels.find(from[0]);
    const auto lt = levels.find(to[0]);
    ASSERT_NE(lf, levels.end()) << "folder src/" << from[0] << " has no place in the stack";
    if (lt == levels.end()) {
      ADD_FAILURE() << where << ": src/" << to[0] << " has no place in the stack";
      continue;
    }
    EXPECT_LE(lt->second, lf->second) << where << ": src/" << to[0] << " lies above src/" << from[0];
    if (from[0] == "estimation" && to[0] == "estimation" && to.size() >= 3) {
      const int ff = estimation_family(from);
      const int ft = estimation_family(to);
      EXPECT_NE(ff, 0) << inc.file << " lies in no family of estimation/";
      EXPECT_NE(ft, 0) << where << ": no family of estimation/";
      EXPECT_LE(ft, ff) << where << ": estimation/" << to[1] << " comes after estimation/" << from[1];
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
