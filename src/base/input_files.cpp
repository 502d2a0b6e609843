#include "base/input_files.h"

#include <sys/stat.h>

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

}  // namespace tarsil::base
