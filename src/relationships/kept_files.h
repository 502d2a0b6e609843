// Files of the relationship inverses that the set-up writes but does not
// read until later steps, kept in memory to be written by a thread of
// their own while the next steps run.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarsil {

// One such file: its name and its writing, which holds the values as they
// stood when the file was kept (it reads no state of the run), writes the
// same bytes as writing the file in place would and stops on a write
// error as that would. The writing opens no team when the calling thread
// offers one thread.
struct KeptFile {
  std::string name;
  std::function<void()> write;
};
// The files in the order they came, and the staged files (the pedigree
// summary) that are put in place once they are written, in the caller's
// own thread (base::finish_staged), as when they were written first.
struct KeptFiles {
  std::vector<KeptFile> files;
  std::vector<std::string> staged;
};

}  // namespace tarsil
