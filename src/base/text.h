// Fixed-width text helpers.
//
// Fixed-length texts are held in std::string. Comparisons of blank-padded
// texts ignore trailing blanks (same_text). A text that would be cut to fit
// a fixed field is refused with a message (check_fits), unless the cut is
// plainly harmless (a heading, pad). Names that become part of a file name
// are checked with is_safe_file_component / check_safe_file_component.
//
// "Blank" here means a space, a tab, a carriage return or a line feed.
// Letter case is ASCII only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarsil::base {

// The text without its trailing blanks.
std::string_view trim_right(std::string_view text);
// The text without its leading and trailing blanks.
std::string_view trim(std::string_view text);

// True when a and b are equal once trailing blanks are ignored
// ("NRM" and "NRM     " are the same text; " NRM" is not).
bool same_text(std::string_view a, std::string_view b);

// Copies with the ASCII letters in upper / lower case.
std::string upper(std::string_view text);
std::string lower(std::string_view text);

// The text padded with blanks to exactly width characters. A longer text is
// cut to width: callers for whom a cut is not harmless call check_fits first.
std::string pad(std::string_view text, std::size_t width);

// The system's reason for a failed file operation from the errno it left
// ("No such file or directory", "Permission denied"); a general text when
// it gave none (err 0).
std::string system_reason(int err);

// The text with every tab replaced by one blank: a line of a text file
// whose items are separated by tabs reads as if blanks separated them.
std::string blanks_for_tabs(std::string text);

// True when the text, trailing blanks ignored, has at most width characters.
bool fits(std::string_view text, std::size_t width);

// Stops the run when the text does not fit a field of width characters:
//   <what> "<text>" is longer than the 20 characters allowed
void check_fits(std::string_view text, std::size_t width, std::string_view what);

// True when name may be used as a part of a file name in the working
// directory: not empty, holds no path separator ('/' or '\'), no NUL or
// other control character, and does not begin with a dot.
bool is_safe_file_component(std::string_view name);

// Stops the run when is_safe_file_component(name) is false:
//   <what> "<name>" cannot be part of a file name: it may not be empty, hold
//   "/" or "\" or control characters, or begin with "."
void check_safe_file_component(std::string_view name, std::string_view what);

// True when a line read from a text file holds a carriage return with more
// than blanks after it: the file ends its lines with a carriage return only,
// so that all of it reads as one line.
bool ends_lines_with_cr_only(std::string_view line);

// A real in a printf layout of one double ("%.3g", "%10.4f"), for a
// message line. The layout is the program's own text, never the user's.
std::string printed(const char* layout, double x);

// A real to four significant digits (%.4g), as messages give a limit or a
// value set.
std::string four_digits(double x);

// A message line (trailing blanks ignored) in lines of at most width
// characters, nothing of its text lost: a longer line is broken at the
// last blank that leaves a piece of text within width (that blank
// dropped) and stands outside double quotes, so that a quoted text (an
// example line, a name) stays on one line; at a blank within quotes only
// where a quoted text is longer than a piece; within a word longer than a
// piece takes; each further piece
// begins with the line's own indentation and three blanks more. A line
// within width is one piece as it stands; an empty line is one empty piece.
std::vector<std::string> wrap_line(std::string_view line, std::size_t width);

}  // namespace tarsil::base
