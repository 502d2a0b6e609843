// Plain helpers on text files and their lines, of the standard library
// alone: the dense reference reads the program's result files through them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarsil::testing {

// The whole content of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// The whitespace-separated words of each line of text (an empty line gives
// an empty list).
std::vector<std::vector<std::string>> words_by_line(const std::string& text);

// The leading numbers of each line of text, one list per line that starts
// with a number (other lines are left out).
std::vector<std::vector<double>> numbers_by_line(const std::string& text);

// The numbers of a text, in their order: the words that read whole as
// numbers once commas, brackets, colons, quotes and line ends are blanks.
std::vector<double> numbers_in(std::string text);

// The text with every run of blanks, tabs and line ends as one blank: a
// message found whole however the screen wrapped it (a line longer than
// its width goes on to further lines at a blank).
std::string as_one_line(const std::string& text);

// The text of a result file without the line that closes its frame with
// the date and the time of the run ("======== end of file" and what
// follows): two runs of one analysis give the same text in any minute.
std::string without_closing_line(const std::string& text);

}  // namespace tarsil::testing
