// The list of estimates files of subset analyses (SubSetsList), read for
// the iterative-summation and the pooling runs.
#pragma once

namespace tarsil {

// Reads the list file filenames.subsetfile: one estimates file a line, an
// optional weight after its name, "#" lines and blank lines passed over.
// Keeps the files, in list order, in itsum.nfiles, itsum.fnames and
// itsum.weights (1.0 when a line gives none); sets options.weighted when a
// weight differs from 1.0. A line that cannot be read, a name longer than
// itsum.fname_length, a file that does not exist, a weight that is not a
// number of 0 to largest_estimate or a word after the weight stops the run
// with a message naming the list file and the line.
void get_filenames();

}  // namespace tarsil
