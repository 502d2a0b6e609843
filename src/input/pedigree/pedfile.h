// Access to the pedigree file: opening past its header lines, the one-time
// check of its identity columns, rewinding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/freereader.h"
#include "base/text_lines.h"

namespace tarsil {

// Opens the file named in filenames.pedfile and leaves the next read at the
// first line after its header lines ("#" in column 1, blank lines passed).
// The first opening of a file (pedigreelist.pheadset false) counts the
// header lines into pedigreelist.nskip_precs and checks the file. Every
// failure stops the run. The unit number is that of the callers (1); only
// one pedigree file is open at a time.
void open_pedfile(std::int32_t unit);

// Returns the open pedigree file to the first line after the header lines.
void rewind_pedfile(std::int32_t unit);

// Closes the pedigree file (nothing happens when it is not open).
void close_pedfile(std::int32_t unit);

// The open pedigree file; stops when none is open.
base::FreeReader& pedfile_unit();

// Checks that the first three values of every record read as 4-byte
// integers, from the first record to the first blank line; the first
// record that fails stops the run with a diagnosis. Called by open_pedfile.
void check_pedfile(std::int32_t unit);

// Where a record of the pedigree file is, for a message: "\"<file>\", line
// <n>" of the file the user gave. When the run reads the reduced copy it
// wrote, the record of the copy on that line is found again in the user's
// file by its animal (the animal's first line there), so that the message
// names the line the user can mend.
std::string pedigree_record_place(std::int64_t line, std::int32_t animal);

// The first record of the pedigree file the user gave whose item k (1 the
// animal, 2 the sire, ...) is value: its line and its animal (line 0 when
// there is none). The file is read again for a message only.
struct UserPedigreeRecord {
  std::int64_t line = 0;
  std::int32_t animal = 0;
};
UserPedigreeRecord user_pedigree_record(std::int32_t value, int k);
// The name of the pedigree file the user gave.
const std::string& user_pedigree_file();

namespace pedfile {

// The leading values of a record that the analysis reads: the identities,
// the integer columns after them, then the inbreeding coefficient (and a
// sex code after it) or the group proportions.
std::int32_t columns_read();

// A free-format message line: a blank, the text, and each integer
// right-aligned in 12 characters.
std::string free_line(std::string_view text, std::initializer_list<long long> values = {});

// The records of the pedigree file read whole, for the passes that read
// each record's leading integer values one after the other (the checking
// pass of the reduction, the first pass of the identity list): the file is
// read and its records split and converted by a team of threads, and each
// record then answers as the reader of the file would, with the same
// values and the same messages (file, line, item) for a record that cannot
// be read. The records are the lines that are not blank after the header
// lines; "#" lines among them are records.
class PedRecords {
 public:
  // One record, as the reader stands at it.
  class Record {
   public:
    Record(const PedRecords& all, std::int64_t q);
    std::int64_t line_number() const { return line_; }
    // As base::FreeReader::require_items and item_int32.
    void require_items(int n);
    std::int32_t item_int32(int k);

   private:
    base::FreeReader& general();
    const PedRecords& all_;
    std::int64_t q_;
    std::int64_t line_;
    std::optional<base::FreeReader> reader_;
  };

  std::int64_t size() const { return static_cast<std::int64_t>(line_.size()); }
  Record at(std::int64_t q) const { return Record(*this, q); }

 private:
  friend PedRecords read_pedfile_records(std::int32_t width);
  friend void hand_over_pedfile(const std::string& name, std::int32_t width, std::vector<std::int32_t> values);
  std::string name_;
  std::string version_;  // of the file handed over: its size, time and inode
  std::int32_t width_ = 0;
  std::shared_ptr<const base::TextLines> text_;  // none for records handed over
  std::vector<std::int64_t> line_;               // the line (0-based) of each record
  std::vector<std::uint8_t> plain_;              // the first width items are plain integers
  std::vector<std::int32_t> values_;             // width per record
};

// Opens the pedigree file as open_pedfile does (the first opening counts
// the header lines and checks the identity columns, with its messages) and
// reads its records, width leading values each; the file is closed again.
// Records handed over for the file (hand_over_pedfile) are taken instead.
PedRecords read_pedfile_records(std::int32_t width);

// The records of a pedigree file the run has just written (the reduced
// pedigree, integer values only, width per record, line r for record r),
// for the next read_pedfile_records of that file: they need not be read
// back. Taken once; a new hand-over replaces the last.
void hand_over_pedfile(const std::string& name, std::int32_t width, std::vector<std::int32_t> values);
// Drops records handed over and not taken.
void forget_handed_over();

}  // namespace pedfile

}  // namespace tarsil
