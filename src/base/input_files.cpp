/*
 * Tests what a path names and how a text file begins before its content is read. The kind check
 * turns the mode from stat into a phrase, and a non-empty phrase becomes the thrown refusal. The
 * stream class peeks at the first bytes, then seeks to the offset the mark check returns.
 */
#include "base/input_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/stops.h"

namespace tarsil::base {

std::string not_a_regular_file(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a file";
}

std::string not_regular_text(const std::string& path, const std::string& kind) {
  return "Input file \"" + path + "\" is " + kind +
         ", not a regular file: give a regular file (input files are read from disk, some more than once)";
}

void require_regular_file(const std::string& path) {
  const std::string kind = not_a_regular_file(path);
  if (!kind.empty()) throw ProgrammedStop(not_regular_text(path, kind));
}

std::size_t byte_order_mark(std::string_view head, const std::string& path) {
  if (head.starts_with("\xEF\xBB\xBF")) return 3;
  const char* mark = nullptr;
  const char* text = nullptr;
  // The length is given because the literal begins with a zero byte: without it the view would be
  // empty and match every head.
  if (head.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) {
    mark = "00 00 FE FF";
    text = "UTF-32 text (four bytes a character)";
  } else if (head.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) {
    mark = "FF FE 00 00";
    text = "UTF-32 text (four bytes a character)";
  } else if (head.starts_with("\xFF\xFE")) {
    mark = "FF FE";
    text = "UTF-16 text (two bytes a character)";
  } else if (head.starts_with("\xFE\xFF")) {
    mark = "FE FF";
    text = "UTF-16 text (two bytes a character)";
  }
  if (mark == nullptr) return 0;
  throw ProgrammedStop("Input file \"" + path + "\" begins with the byte-order mark " + mark + " of " + text +
                       ", which is not read: save it as plain text (ASCII or UTF-8)");
}

TextInputFile::TextInputFile(const std::string& path) : std::ifstream(path, std::ios::in | std::ios::binary) {
  if (!*this) return;
  const int opened_errno = errno;
  char head[byte_order_mark_look];
  read(head, static_cast<std::streamsize>(sizeof head));
  const std::size_t got = static_cast<std::size_t>(gcount());
  // A file under four bytes leaves eofbit and failbit set, and with failbit the seek would fail.
  clear();
  seekg(static_cast<std::streamoff>(byte_order_mark(std::string_view(head, got), path)));
  errno = opened_errno;
}

}  // namespace tarsil::base
