// Random mutations of valid parameter files: every one is either read or
// refused with a programmed stop; none crashes, trips a sanitizer or hangs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <random>

#include "parfile_fixture.h"

namespace tarsil::testing {
namespace {

// The text has to be valid as it stands: if a seed were already refused, its mutations would
// mostly repeat that one refusal. SeedsAreValid reads each seed unchanged, with the same pool
// setting.
struct Seed {
  const char* text;
  bool pool;  // read in a pooling run
};

// The cases take the seeds in turn, so with eight seeds and 1500 cases each is mutated 187 or 188
// times. Adding a seed shifts which random changes the others get.
const Seed kSeeds[] = {
    {R"(COM fuzz
DAT d.dat
animal
herd 40
y
END
PED p.ped +INBR +SEX0.5
ANA UNI
MOD
FIX herd
FIX herd*year
COV age(2)
RAN animal NRM
RAN pe
TR y -99
END
VAR animal 1
1.0
VAR pe 1 DIA
0.5
VAR residual 1
2.0
ZER
herd 3
END
PSE 10
animal 12
END
SE+
SUM tot 1 2(0.5) 3
VRA h2 1 3
COR r 1 2 3
END
FIXVAR
pe all
END
SPECIAL
COVZER age(2) IGN
RPTCOV ALIGNED
INCORE DAT
SAMPLEAI animal TRUNC
DENSEROWS herd
THRESH
END
)", false},
    {R"(DAT d.dat
TR1 id
TR1 herd
TR1 y1
TR2 id
TR2herd 12
COLy2
END
PED p.ped SIRE+MGD
ANA MUV PC 2
MOD
FIX herd 2 1
COV age(1) 1
RAN animal NRM
RAN maternal NRM 1
RAN pe IDE 2
TR y1 1 -9
TR y2 "7"->2
EXT e 1
SUB id
MU x 2
END
VAR animal+maternal 3 3
1 0.1 0.2 +
1 0
1
VAR pe 1 1 DIAG1
0.3
VAR residual 2
1 0.2 1
)", false},
    {R"(ANA MRR 2
DAT d.dat GRP
TRN 1 2
id
t 10
NAMES y1 y2
END
MOD
FIX herd
RAN ani(2,LEG) IDE 1 2
RRC t(1-300)
TR a 1
TR b 2
END
VAR residual HET 2 t
1 150 1 0 1
151 300 2 0 +
2
VAR ani 4
1 0 0 0 1 0 0 1 0 1
)", false},
    {R"(DAT d.dat
id
dim
y
END
PED p.ped
ANA RR
MOD
FIX herd
COV dim(3,LEG)
RAN animal(3,LEG) NRM
RRC dim
TR y
END
VAR residual IND 2 me.txt
1.0
2.0
VAR animal 3 IDE
)", false},
    {R"(DAT d.dat
animal
mother
herd 40
w
age
y
END
PED p.ped
ANA UNI
MOD
FIX herd
COV age(1)
RAN animal NRM
RAN mother IDE
TR y -99
END
VAR animal 1
1.0
VAR mother 1
0.5
VAR residual 1
2.0
SPECIAL
WEIGHT w design
GIBBS 20000 5000 10
GIBBS dump 100
KERNEL animal 2.5
S1STEP POLYGENIC animal
s2step impute partial
S1STEP INCORE h22add
S1STEP CENTER gw
HINV SNP 1000 800
HINV OUT grminv
HINV A22 indirect
PENALTY COVARM PHENV animal mother 0.5
PENALTY EIGRANGE 0.9 0.1
END
POOL
SMALL 0.001
PSEUPED F11 30
DIRADD animal
MATPE mother
END
)", false},
    {R"(DAT d.dat
animal
y
END
ANA UNI
MOD
RAN animal IDE
TR y -99
END
VAR animal 1
1.0
VAR residual 1
2.0
SPECIAL
PENALTY CORREL KLDIV residual animal 3
0 0.5 1
METAFOU 0.1
END
)", false},
    {R"(ANALYSIS MUV 3
VAR animal 3 NOSTART
VAR dam 3 NOSTART
VAR residual 3 NOSTART
POOL
MINPAR
PENALTY COVAR MAKETAR -3
0.5 1 2
PSEUPED BON 40
MATADD dam
DIRADD animal
END
)", true},
    {R"(ANALYSIS MUV 2
VAR animal 2 NOSTART
VAR dam 2 NOSTART
VAR residual 2 NOSTART
POOL
MINPAR
DELTAL 1e-6
PSEUPED USR 2 50
animal
1 0.5 +
1
dam
1 0 1
END
)", true},
};

// One character is drawn at a time, so the capitals at the end supply letters of keywords, not
// whole keywords; A, N and R stand there twice and are drawn twice as often. A drawn newline
// splits a line in two.
const std::string kChars = "0123456789abcXYZ()+-.#*,/\"> \t\nENDVARRAN";

// Works on its own copy and makes one to four changes, each on the result of the one before, so
// later steps must cope with text that is already damaged or empty. All choices come from rng.
std::string mutate(std::string s, std::mt19937& rng) {
  // Gives 0 to n - 1, and 0 for n = 0, where the remainder would be undefined. Callers that index
  // or erase a character still have to check for an empty string.
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t(0) : std::size_t(rng() % n); };
  int nmut = 1 + int(rng() % 4);
  for (int k = 0; k < nmut; ++k) {
    // The labels cover 0 to 7 and 9, so the default branch is reached by 8 alone.
    switch (rng() % 10) {
      case 9: {  // a line of the language at a random line start
        static const char* lines[] = {
            "SPECIAL\n", "END\n", "VAR a 2\n", "VAR res 1\n", "ZER\n", "FIXVAR\n", "SE+\n", "PSE 1\n",
            "STA s.v\n", "+\n", "TR y \"3\"->1\n", "RRC dim(1-5)\n", "PED p.ped +GGRP 3\n", "ANA MUV 42\n",
            "COV a(1,PSP) IDE\n", "MOD EQ\n", "RAN a(2,LEG) NRM 1 2\n", "GGROUP animal\n",
            "GENGROUPS animal 2\n", "COVZER age(2) FIT\n", "VAR residual HET 2\n", "1 2 3 4 5 6 7\n",
            "VAR animal+pe 2 DIA\n", "DAT d GRP\n", "TRN 1 2\n", "NAMES a b\n", "INCORE HIN\n",
            "SUM s 1(2) 3(\n", "animal all\n", "METAFOU 3\n", "DENSEROWS herd\n", "ANA RR PC\n",
            "SOCIAL animal herd 12 0.5 NUSR 2\n", "QTLEFF age(1) NAMES\n", "MARKER animal 1000 3\n",
            "PENALTY KANEIG 50 LOG\n", "PENALTY SPLITB 3 2\n", "PENALTY PACOR animal 2.0\n",
            "PENALTY CANEIG BET LOG 0.5\n", "POOL\n", "MINPAR\n", "PSEUPED USR 2 3\n",
            "PSEUPED HFS 10 5 4\n", "WEIGHT w MACE animal\n", "HINV LAM 0.5\n", "S1STEP GENOM animal\n"};
        // Searches back from a random place to the newline before it; the line starts one further
        // on. Without such a newline the place is in the first line, which starts at 0.
        std::size_t a = s.rfind('\n', pick(s.size()));
        a = a == std::string::npos ? 0 : a + 1;
        // The count is worked out from the array, so lines can be added to the list without a
        // change here.
        s.insert(a, lines[pick(sizeof lines / sizeof *lines)]);
        break;
      }
      case 0:  // delete a character
        if (!s.empty()) s.erase(pick(s.size()), 1);
        break;
      case 1:  // insert a character
        // The + 1 lets the new character also go after the last one, and makes the insertion work
        // on empty text.
        s.insert(pick(s.size() + 1), 1, kChars[pick(kChars.size())]);
        break;
      case 2:  // replace a character
        if (!s.empty()) s[pick(s.size())] = kChars[pick(kChars.size())];
        break;
      case 3: {  // duplicate a line
        std::size_t a = s.rfind('\n', pick(s.size()));
        a = a == std::string::npos ? 0 : a + 1;
        std::size_t b = s.find('\n', a);
        // A last line without a newline is left alone, since its copy would run into it instead of
        // forming a second line.
        if (b != std::string::npos) s.insert(a, s.substr(a, b - a + 1));
        break;
      }
      case 4: {  // delete a line
        std::size_t a = s.rfind('\n', pick(s.size()));
        a = a == std::string::npos ? 0 : a + 1;
        std::size_t b = s.find('\n', a);
        s.erase(a, b == std::string::npos ? std::string::npos : b - a + 1);
        break;
      }
      case 5:  // cut the file
        // The new length is 0 to the present size, so the text never grows and may become empty.
        s.resize(pick(s.size() + 1));
        break;
      case 6: {  // a number becomes an extreme one
        // The list includes the largest 32-bit signed integer and the nearest values outside that
        // range on either side.
        static const char* nums[] = {"0", "-1", "99", "2147483647", "2147483648", "-2147483649", "1e308", "42", "43", "50", "500"};
        std::size_t p = s.find_first_of("0123456789", pick(s.size()));
        if (p != std::string::npos) {
          std::size_t e = s.find_first_not_of("0123456789.", p);
          // The search may begin inside a number, and then only its tail is replaced: 20000
          // entered at its third digit becomes 2099 with 99. The 11 must equal the number of
          // entries in nums.
          s.replace(p, (e == std::string::npos ? s.size() : e) - p, nums[pick(11)]);
        }
        break;
      }
      case 7: {  // a long line
        std::size_t p = s.find('\n', pick(s.size()));
        // Adds 60 to 99 letters just before the newline, so the line gets longer but stays one
        // line.
        if (p != std::string::npos) s.insert(p, std::string(60 + pick(40), 'w'));
        break;
      }
      default: {  // swap the cases of a keyword-like stretch
        std::size_t p = pick(s.size());
        // Flipping bit 0x20 changes the case of an ASCII letter, V (0x56) to v (0x76). Other
        // characters are left out because the flip would turn them into different ones.
        for (std::size_t i = p; i < s.size() && i < p + 3; ++i)
          if (std::isalpha(static_cast<unsigned char>(s[i]))) s[i] ^= 0x20;
        break;
      }
    }
  }
  return s;
}

TEST(ReadParfileFuzz, MutatedFilesAreReadOrRefused) {
  // TARSIL_FUZZ_CASES and TARSIL_FUZZ_SEED allow a longer search by hand.
  const char* env_n = std::getenv("TARSIL_FUZZ_CASES");
  const char* env_s = std::getenv("TARSIL_FUZZ_SEED");
  // Text that is not a number gives 0 cases, and then the two counts at the end fail. They need at
  // least 222 cases, 21 read and 201 refused.
  int cases = env_n ? std::atoi(env_n) : 1500;
  // The fixed default seed gives a build the same files on every run, so a failure can be
  // repeated.
  std::mt19937 rng(env_s ? unsigned(std::atol(env_s)) : 20261217u);
  int read = 0, refused = 0;
  for (int n = 0; n < cases; ++n) {
    const Seed& seed = kSeeds[std::size_t(n) % std::size(kSeeds)];
    std::string par = mutate(seed.text, rng);
    // Puts the whole mutated file into the failure message, so that the case can be rerun by
    // itself.
    SCOPED_TRACE(par);
    ReadResult r;
    try {
      // Some run options change what the reader accepts: a few at random.
      unsigned flags = (n % 3 == 0) ? unsigned(rng()) : 0u;
      // The two small files are there for the names me.txt, used by a seed, and s.v, used by an
      // inserted line. Flags are drawn for every third case; as 3 and 8 share no factor, each seed
      // gets its turn with them, which would not hold for nine seeds.
      r = read_par_with(par, {{"me.txt", "1\n2\n"}, {"s.v", "1\n2 3\n"}}, [flags, &seed] {
        // A pooling seed keeps its option whatever the flags say; the others get it only by bit 1.
        options.poolcovs = seed.pool || (flags & 1);
        options.snipit = flags & 256;
        options.quorl = flags & 2;
        options.solvitonly = flags & 4;
        // Needs both bits 8 and 16, so it is on in about a quarter of the flagged cases, against
        // half for a single bit.
        options.minpar = (flags & 24) == 24;
        options.nologdiags = flags & 32;
        options.snpblup = options.bluponly = flags & 64;
        options.daredevil = flags & 128;
      });
    } catch (const std::exception& e) {
      // The failure is recorded and the loop goes on, so one run can show several bad files. Such
      // a case enters neither count.
      ADD_FAILURE() << "escaped exception: " << e.what();
      continue;
    }
    // Bound, allocation and cannot-happen faults also end the run: they are
    // faults of the reader, not refusals of the file.
    if (r.internal_fault) {
      ADD_FAILURE() << "internal fault: " << r.stop_text;
      continue;
    }
    (r.stopped ? refused : read) += 1;
  }
  std::cout << "mutated files read: " << read << ", refused: " << refused << "\n";
  // The mutations must leave some files readable, or the test proves little.
  EXPECT_GT(read, 20);
  // The reverse limit: with hardly any refusals the changes would be too mild to reach the
  // reader's error paths.
  EXPECT_GT(refused, 200);
}

TEST(ReadParfileFuzz, SeedsAreValid) {
  for (const Seed& s : kSeeds) {
    // Only the pooling option is set, and no side files are passed, so a seed has to be readable
    // without the random flags.
    ReadResult r = read_par_with(s.text, {}, [&s] { options.poolcovs = s.pool; });
    EXPECT_FALSE(r.stopped) << s.text << r.out;
  }
}

}  // namespace
}  // namespace tarsil::testing
