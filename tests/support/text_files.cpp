/*
 * Turns result files into strings, words and numbers for comparison; the functions share no state,
 * and each parser works on text already in memory.
 */
#include "text_files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarsil::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // For an empty or unopened file this inserts nothing and sets only the stream's fail state, so
  // the result is an empty string, not an exception.
  s << in.rdbuf();
  return s.str();
}

std::vector<std::vector<std::string>> words_by_line(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    lines.push_back(w);
  }
  return lines;
}

std::vector<double> numbers_in(std::string text) {
  std::vector<double> v;
  for (char& c : text)
    if (std::string(",():\"\n").find(c) != std::string::npos) c = ' ';
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    char* stop = nullptr;
    const double x = std::strtod(w.c_str(), &stop);
    // The word counts only if strtod consumed all of it: "(1.5, 2x)" becomes the words 1.5 and 2x,
    // and gives 1.5 alone.
    if (stop != w.c_str() && *stop == '\0') v.push_back(x);
  }
  return v;
}

std::vector<std::vector<double>> numbers_by_line(const std::string& text) {
  std::vector<std::vector<double>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::vector<double> v;
    double x = 0;
    while (l >> x) v.push_back(x);
    // Skipped lines leave no entry, so an index here is not a line number, unlike in
    // words_by_line.
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

std::string without_closing_line(const std::string& text) {
  const std::size_t closing = text.rfind("======== end of file");
  return closing == std::string::npos ? text : text.substr(0, closing);
}

std::string as_one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  // Leading blanks vanish but a trailing run stays as one: " a \n b\n" gives "a b ".
  if (blank && !out.empty()) out += ' ';
  return out;
}

}  // namespace tarsil::testing
