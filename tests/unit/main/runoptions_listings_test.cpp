// Run options: the help and limits listings, and the option table against
// the manual's chapter on run options.
#include "runoptions_fixture.h"

namespace tarsil {
namespace {

namespace fs = std::filesystem;
namespace ro = runopts;
using runoptions_testing::RunOptionsTest;

// ---- Listings

// The help listing: the usage first, then a line for every option the
// reader knows, taken from the reader's own table, each with its form (the
// values written behind it) from column 2 and its text from column 28.
TEST(RunOptionsListings, HelpListsEveryOptionTheReaderKnows) {
  std::vector<std::string> lines;
  std::istringstream in(runopts_listing());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], " Usage: tarsil [options] <parameter file>");
  EXPECT_NE(lines[2].find("tarsil --batch [options] <parameter file>"), std::string::npos);
  const std::string heading =
      std::string(19, '*') + "  Run time options recognised by TARSIL  " + std::string(19, '*');
  const auto top = std::find(lines.begin(), lines.end(), heading);
  ASSERT_NE(top, lines.end());
  const auto bottom = std::find(top, lines.end(), std::string(72, '*'));
  ASSERT_NE(bottom, lines.end());
  // The option lines: form from column 2, text from column 28; a form that
  // reaches column 27 has its text on the next line.
  std::vector<std::pair<std::string, std::string>> listed;  // form, text
  for (auto l = top + 2; l != bottom; ++l) {
    ASSERT_GE(l->size(), 2u) << *l;
    EXPECT_EQ((*l)[0], ' ') << *l;
    if ((*l)[1] == ' ') {
      ASSERT_GE(l->size(), 28u) << *l;
      EXPECT_EQ(l->find_first_not_of(' '), 27u) << *l;
      if (!listed.empty() && listed.back().second.empty()) {
        listed.back().second = l->substr(27);
      } else {
        listed.emplace_back("", l->substr(27));  // a second line of an option
      }
      continue;
    }
    const std::size_t end = l->find("  ", 1);
    const std::string form = l->substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (end == std::string::npos) {
      listed.emplace_back(form, "");
    } else {
      EXPECT_EQ(l->find_first_not_of(' ', end), 27u) << *l;
      listed.emplace_back(form, l->substr(27));
    }
  }
  for (const auto& [form, text] : listed) EXPECT_FALSE(text.empty()) << form;
  std::size_t options_known = 0;
  for (const runopts::KnownOption& o : runopts::known_options()) {
    if (o.match == runopts::KnownOption::Match::parameter_file) continue;
    ++options_known;
    SCOPED_TRACE(std::string(o.name));
    ASSERT_FALSE(o.help.empty()) << "an option without help";
    // Every help line of the option is listed, and the first one shows the
    // letters that the reader matches.
    EXPECT_EQ(std::string(o.help[0].form).rfind(std::string(o.name), 0), 0u) << o.help[0].form;
    for (const runopts::OptionHelp& h : o.help) {
      const bool there = std::find(listed.begin(), listed.end(),
                                   std::pair<std::string, std::string>(std::string(h.form), std::string(h.text))) !=
                         listed.end();
      EXPECT_TRUE(there) << "not listed: " << h.form;
    }
  }
  EXPECT_GE(listed.size(), options_known);
  // The options a user looked for in vain, with their values.
  for (const char* form : {"--fixseeds", "--solvmax<n>", "--invlap <file>", "--norecon", "--readai", "--reconst",
                           "--aireml[<n>[,<c>]]", "--pivot<v>", "--simul[<n>]", "--subset[<n>]", "--solvit[<e>]",
                           "--nonly<n>", "-c", "-v"}) {
    SCOPED_TRACE(form);
    const auto at = std::find_if(listed.begin(), listed.end(), [&](const auto& f) { return f.first == form; });
    EXPECT_NE(at, listed.end());
  }
}

// ---- The option table against the manual's chapter on run options

namespace manual_walk {

using testing::read_file;
using testing::source_path;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The option as written in a help form, without its values.
std::string name_of_form(std::string_view form) { return std::string(form.substr(0, form.find_first_of("<[ ,"))); }

// The help lines of the table, a continuation line joined to its form.
std::vector<std::pair<std::string, std::string>> help_entries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const runopts::KnownOption& o : runopts::known_options())
    for (const runopts::OptionHelp& h : o.help) {
      if (h.form.empty() && !entries.empty()) {
        entries.back().second.push_back(' ');
        entries.back().second.append(h.text);
      } else {
        entries.emplace_back(std::string(h.form), std::string(h.text));
      }
    }
  return entries;
}

// The spans between backticks in text.
std::vector<std::string> code_spans(const std::string& text) {
  std::vector<std::string> spans;
  for (std::size_t a = text.find('`'); a != std::string::npos; a = text.find('`', a + 1)) {
    const std::size_t b = text.find('`', a + 1);
    if (b == std::string::npos) break;
    spans.push_back(text.substr(a + 1, b - a - 1));
    a = b;
  }
  return spans;
}

// The manual's chapter 6: the rows of its tables (the first cell, the
// whole row) and the whole text.
struct Chapter {
  std::string text;
  std::vector<std::pair<std::string, std::string>> rows;
};

Chapter chapter_six() {
  const std::string manual = read_file(source_path("doc/MANUAL.md"));
  const std::size_t a = manual.find("\n## 6. Run options\n");
  const std::size_t b = manual.find("\n## 7.", a + 1);
  Chapter c;
  if (a == std::string::npos || b == std::string::npos) return c;
  c.text = manual.substr(a, b - a);
  std::istringstream in(c.text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    // The first cell ends at the first bar outside backticks.
    bool code = false;
    std::size_t end = 1;
    for (; end < line.size(); ++end) {
      if (line[end] == '`') code = !code;
      if (line[end] == '|' && !code) break;
    }
    c.rows.emplace_back(line.substr(1, end - 1), line);
  }
  return c;
}

}  // namespace manual_walk

// Every option of the table stands in the manual's chapter on run options
// in the form that --help lists, every form of the chapter's tables is one
// of the table, and where the help line states a behaviour (a value, a
// file, another option it works with, something this version does not do)
// the manual's row says the same.
TEST(RunOptionsListings, HelpAndManualDescribeTheSameOptions) {
  using namespace manual_walk;
  const Chapter chapter = chapter_six();
  ASSERT_FALSE(chapter.rows.empty()) << "no tables in chapter 6 of doc/MANUAL.md";
  const auto entries = help_entries();
  std::set<std::string> forms, names;
  for (const auto& [form, text] : entries) {
    forms.insert(form);
    names.insert(lower(name_of_form(form)));
  }
  for (const runopts::KnownOption& o : runopts::known_options())
    if (o.match != runopts::KnownOption::Match::parameter_file) names.insert(std::string(o.name));

  // Forms of the manual's first cells.
  std::map<std::string, std::string> row_of;  // form -> row
  for (const auto& [cell, row] : chapter.rows)
    for (const std::string& f : code_spans(cell)) {
      if (f.empty() || f[0] != '-') continue;
      EXPECT_TRUE(forms.count(f)) << "the manual lists \"" << f << "\", which --help does not";
      row_of[f] = row;
    }

  const std::regex number(R"([0-9]+(\.[0-9]+)?(e-[0-9]+)?)");
  const std::regex option(R"((^|[^A-Za-z0-9-])(--?[a-z][a-z0-9]*))");
  const std::regex quoted("\"([^\"]+)\"");
  const char* const phrases[] = {"not carried out", "changes nothing", "not available", "not in this version",
                                 "no imputation",   "only with",       "no more output"};
  for (const auto& [form, text] : entries) {
    SCOPED_TRACE(form + "  " + text);
    const auto at = row_of.find(form);
    if (at == row_of.end()) {
      ADD_FAILURE() << "the manual's chapter 6 has no row for \"" << form << "\"";
      continue;
    }
    const std::string row = lower(at->second);
    for (std::sregex_iterator m(text.begin(), text.end(), number), e; m != e; ++m)
      EXPECT_NE(row.find(m->str()), std::string::npos) << "value " << m->str();
    for (std::sregex_iterator m(text.begin(), text.end(), option), e; m != e; ++m) {
      if (!names.count((*m)[2].str())) continue;
      EXPECT_NE(row.find((*m)[2].str()), std::string::npos) << "option " << (*m)[2].str();
    }
    for (std::sregex_iterator m(text.begin(), text.end(), quoted), e; m != e; ++m)
      EXPECT_NE(row.find(lower((*m)[1].str())), std::string::npos) << "name " << (*m)[1].str();
    for (const char* p : phrases) {
      if (lower(text).find(p) == std::string::npos) continue;
      EXPECT_NE(row.find(p), std::string::npos) << p;
    }
  }

  // Options written anywhere in the chapter are options the reader knows.
  for (const std::string& span : code_spans(chapter.text)) {
    if (span.size() < 2 || span[0] != '-' || !std::isalpha(static_cast<unsigned char>(span[span[1] == '-' ? 2 : 1])))
      continue;
    const std::string word = lower(span.substr(0, span.find(' ')));
    const bool known = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return word.rfind(n, 0) == 0; });
    EXPECT_TRUE(known) << "the manual names \"" << span << "\"";
  }
}

// A message that names a run option names it as --help lists it (with its
// values, when it has any), or by the letters the reader matches.
TEST(RunOptionsListings, MessagesNameOptionsAsTheHelpListsThem) {
  using namespace manual_walk;
  std::set<std::string> names;
  for (const auto& entry : help_entries()) names.insert(lower(name_of_form(entry.first)));
  for (const runopts::KnownOption& o : runopts::known_options()) names.insert(std::string(o.name));
  const std::regex literal(R"("([^"\\\n]|\\.)*")");
  const std::regex option(R"((^|[^A-Za-z0-9-])(--[A-Za-z][A-Za-z0-9]*))");
  std::size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(source_path("src"))) {
    const std::string ext = f.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    // The reader itself matches options on their leading letters.
    const std::string file = f.path().filename().string();
    if (file.rfind("runoptions", 0) == 0 || file == "print_runopts.cpp") continue;
    ++files;
    const std::string code = read_file(f.path());
    for (std::sregex_iterator l(code.begin(), code.end(), literal), e; l != e; ++l) {
      const std::string text = l->str();
      for (std::sregex_iterator m(text.begin(), text.end(), option), e2; m != e2; ++m) {
        std::string word = lower((*m)[2].str());
        const bool known = names.count(word) || names.count(word.substr(0, word.find_last_not_of("0123456789") + 1));
        EXPECT_TRUE(known) << f.path().filename() << ": " << text;
      }
    }
  }
  EXPECT_GT(files, 100u);
}

TEST(RunOptionsListings, LimitsListing) {
  std::vector<std::string> lines;
  std::istringstream in(param_limits_listing());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "*********  Hard-coded program limits for \"TARSIL\"     ************");
  EXPECT_EQ(lines[0].size(), 66u);
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(lines[i].size(), 66u) << lines[i];
    EXPECT_EQ(lines[i][53], '=') << lines[i];
  }
  EXPECT_EQ(lines[1], " Maximum number of traits                            =          42");
  EXPECT_EQ(lines[7], " Maximum order of fit of RR effects (x traits)       =       32767");
  EXPECT_EQ(lines[13].substr(54), "  2112345678");
  EXPECT_EQ(lines[16], " Maximum number of additional covariance components  =          40");
  EXPECT_EQ(lines[17], " Maximum number of additional genetic parameters     =         120");
  EXPECT_EQ(lines[21], "");
  EXPECT_EQ(lines[22], " All other limits on variables are set dynamically & essentially");
  EXPECT_EQ(lines[24], std::string(66, '*'));
}

// A run that only prints a listing writes nothing into the folder: no log,
// no Iterates.
TEST_F(RunOptionsTest, ListingsWriteNothingIntoTheFolder) {
  for (const char* text : {"--help", "--limit", "--lemon"}) {
    SCOPED_TRACE(text);
    tarsil_startup();
    const auto r = testing::capture([&] { apply(text); });
    EXPECT_TRUE(r.normal_end);
    EXPECT_NE(r.out.find(" Total time used (secs): CPU ="), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_empty(fs::current_path())) << text;
  }
  // Written to before the listing, the log gets the closing lines as well
  // (Iterates still nothing).
  tarsil_startup();
  log_note("a message");
  EXPECT_TRUE(testing::capture([] { apply("--help"); }).normal_end);
  EXPECT_NE(dir_.read("TARSIL.log").find(" \"TARSIL\" has finished !"), std::string::npos);
  EXPECT_FALSE(dir_.exists("Iterates"));
}

TEST_F(RunOptionsTest, ListingsEndTheRunNormally) {
  for (const char* text : {"--help", "--HELP", "--limit", "--lemon"}) {
    SCOPED_TRACE(text);
    std::string out;
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(apply(text), NormalEnd);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(out.empty());
  }
}
}  // namespace
}  // namespace tarsil
