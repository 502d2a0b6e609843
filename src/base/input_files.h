// Input files are regular files, read as the text they hold.
//
// The program reads its input files from disk, several of them more than
// once (the data file once per pass) and some by their length: a named pipe
// would never end or would be read once only, and a device such as
// /dev/zero would be read until the memory runs out. Every input file the
// program opens by name is therefore checked first (a link is followed to
// what it names); a path that names nothing is left to the opening, which
// says so with the system's reason.
//
// A text file may begin with a byte-order mark, which editors put before
// the first line when they save "UTF-8 with BOM". Every reader of text
// files opens them through this layer (FreeReader, TextLines and
// TextInputFile), which takes the mark of UTF-8 (the bytes EF BB BF) as
// no part of the text, the same for every file, so that the first line
// reads as the user sees it. The marks of UTF-16 and UTF-32 text (FF FE,
// FE FF, FF FE 00 00, 00 00 FE FF) are refused, naming the file and the
// mark: such text holds two or four bytes a character, which no reader
// of the program takes.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace tarsil::base {

// What path names when that is not a regular file ("a directory", "a
// named pipe", "a character device", ...); empty for a regular file or a
// path that names nothing.
std::string not_a_regular_file(const std::string& path);

// The refusal of such a path, one line:
//   Input file "/dev/zero" is a character device, not a regular file: give a regular file (input files are read from disk, some more than once)
std::string not_regular_text(const std::string& path, const std::string& kind);

// Stops the run (ProgrammedStop) with that refusal when path names
// something other than a regular file.
void require_regular_file(const std::string& path);

// The bytes at the start of a file that decide its mark.
inline constexpr std::size_t byte_order_mark_look = 4;

// The length of the byte-order mark that head (the first bytes of the
// file path, up to byte_order_mark_look of them) begins with: 3 for the
// mark of UTF-8, 0 for none. Stops the run (ProgrammedStop) at the mark
// of UTF-16 or UTF-32 text:
//   Input file "gryphon.dat" begins with the byte-order mark FF FE of UTF-16 text (two bytes a character), which is not read: save it as plain text (ASCII or UTF-8)
std::size_t byte_order_mark(std::string_view head, const std::string& path);

// An input text file opened by name for the readers that take it as a
// stream (line by line with std::getline), past its byte-order mark. A
// file that cannot be opened leaves the stream failed, as std::ifstream
// does (errno says why), for the caller's own message.
class TextInputFile : public std::ifstream {
 public:
  explicit TextInputFile(const std::string& path);
};

}  // namespace tarsil::base
