// The temporary files in use: noted when a writer names them, done when
// they are put in place or removed; a signal that ends the run removes
// those in use and leaves every result file as it was or whole.
#include "base/temp_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/folder_lock.h"
#include "base/records.h"
#include "base/whole_files.h"
#include "run_tarsil.h"

namespace tarsil::base {
namespace {

using testing::read_file;

std::vector<std::string> temporary_files() {
  std::vector<std::string> t;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    if (entry.path().filename().string().find(".tmp") != std::string::npos) t.push_back(entry.path().string());
  return t;
}

TEST(TempRegistry, WritersNoteTheirFilesUntilTheyAreInPlaceOrRemoved) {
  const int before = temp_files_in_use();
  {
    TextOutFile a("a.out");
    RecordWriter b = RecordWriter::handover("b.bin");
    EXPECT_EQ(temp_files_in_use(), before + 2);
    a << "text\n";
    a.commit();
    EXPECT_EQ(temp_files_in_use(), before + 1);
  }  // b is given up: its file removed
  EXPECT_EQ(temp_files_in_use(), before);
  EXPECT_TRUE(temporary_files().empty());
  // A name noted again takes its entry again; the removal of the files in
  // use removes only those.
  std::ofstream("x.tmp1").flush();
  std::ofstream("y.tmp1").flush();
  note_temp_file("x.tmp1");
  note_temp_file("y.tmp1");
  temp_file_done("y.tmp1");
  note_temp_file("x.tmp1");
  EXPECT_EQ(temp_files_in_use(), before + 1);
  remove_temp_files_in_use();
  EXPECT_FALSE(std::filesystem::exists("x.tmp1"));
  EXPECT_TRUE(std::filesystem::exists("y.tmp1"));
  temp_file_done("x.tmp1");
  EXPECT_EQ(temp_files_in_use(), before);
}

// A run ended by a signal while each kind of writer has its file under
// the temporary name: no temporary file stays, a file put in place before
// stays whole, and an older file that was being replaced stays as it was.
TEST(TempRegistry, ASignalThatEndsTheRunRemovesTheFilesInUse) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    for (const char* f : {"old.out", "done.out", "new.bin", "staged.out", "listing.out", "work.bin"})
      std::filesystem::remove(f);
    std::ofstream("old.out") << "older, whole\n";
    std::ofstream("work.bin") << "older work file";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(signal_number, SIG_DFL);
      FolderLockAttempt lock = take_folder_lock("tarsil x.par");
      if (!lock.lock.held()) ::_exit(10);
      TextOutFile done("done.out");
      done << "put in place\n";
      done.commit();
      TextOutFile old("old.out");
      old << "newer, cut";
      old.flush();
      RecordWriter bin = RecordWriter::handover("new.bin");
      bin.write(std::int32_t{1});
      StagedPart staged("staged.out", StagedStart::fresh);
      staged << "a part";
      staged.close_part();
      TextOutFile listing("listing.out", TextOutFile::Mode::append);
      listing << "a line";
      listing.flush();
      RecordWriter work = RecordWriter::work_file("work.bin");
      work.write(std::int32_t{2});
      if (temporary_files().size() != 5) ::_exit(12);
      ::raise(signal_number);
      ::_exit(11);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(temporary_files(), std::vector<std::string>{});
    EXPECT_EQ(read_file("old.out"), "older, whole\n");
    EXPECT_EQ(read_file("done.out"), "put in place\n");
    // The work file is not left cut: the older one went as its writing
    // started.
    for (const char* f : {"new.bin", "staged.out", "listing.out", "work.bin", folder_lock_name})
      EXPECT_FALSE(std::filesystem::exists(f)) << f;
  }
}

}  // namespace
}  // namespace tarsil::base
