// A dense reference of the mixed model that the manual describes, built
// from a small description that a test fills: traits and their missing
// values, fixed factors and their interactions, covariables (plain about
// their mean, nested, Legendre), random effects with their structures
// (a pedigree's relationships by the tabular method, the sire and
// maternal-grandsire recursion, X-linked relationships, identity, a matrix
// given by the user, a permanent environment carried with the residual),
// joint matrices of two effects, social effects of group mates, genetic groups (levels treated as fixed,
// or an explicit effect), random regressions on a control variable,
// covariance matrices full, diagonal on the log scale, of reduced rank or
// held at their values, and residuals homogeneous (a full or a diagonal
// matrix), by class of the control variable or with weights. It forms X, Z, G and R densely from the data
// lines and the pedigree (nothing of the program's mapping, recoding or
// equations), and gives the REML log L with the manual's constant, its
// gradient, the average information, its own maximum, BLUE with their
// standard errors, BLUP with prediction-error variances and accuracies,
// and the residuals and fitted values of every record.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tarsil::testing::reference {

// A dense matrix by columns, indices from 0.
struct Dense {
  int rows = 0, cols = 0;
  std::vector<double> a;
  Dense() = default;
  Dense(int r, int c) : rows(r), cols(c), a(static_cast<std::size_t>(r) * static_cast<std::size_t>(c), 0.0) {}
  double& operator()(int i, int j) { return a[static_cast<std::size_t>(j) * rows + i]; }
  double operator()(int i, int j) const { return a[static_cast<std::size_t>(j) * rows + i]; }
};

// A symmetric matrix from its upper triangle by rows, and back.
// The normalised Legendre polynomial of order k at x in [-1, 1].
double legendre_normalised(int k, double x);
Dense from_upper(int order, const std::vector<double>& upper);
std::vector<double> upper_of(const Dense& m);

// ---------------------------------------------------------------------------
// The description.

// One line of the pedigree file: the animal, its sire and its dam (in a sire
// model the maternal grandsire), the sex (1 male, 2 female; 0 not given)
// and the proportions of genes from each genetic group (explicit groups).
struct PedigreeLine {
  long id = 0, sire = 0, dam = 0;
  long granddam = 0;  // a sire model's maternal granddam (Description::granddams)
  int sex = 0;
  std::vector<double> groups;
  PedigreeLine() = default;
  PedigreeLine(long i, long s, long d, int x = 0, std::vector<double> g = {})
      : id(i), sire(s), dam(d), sex(x), groups(std::move(g)) {}
};

enum class PedigreeKind { animal, sire };

// A data column: its name and, for a classification, its bound of levels.
struct Column {
  std::string name;
  int levels = 0;
};

// A data line: its values in the order of the columns, and in the
// trait-number layout the trait it holds (0 in the layout of all traits on
// one line).
struct DataLine {
  int trait = 0;
  std::vector<double> values;
};

// A fixed effect, or the interaction a*b of two columns; traits from 1,
// empty for all.
struct FixedTerm {
  std::string a, b;
  std::vector<int> traits;
};

// The basis of a random regression or covariable: powers, normalised
// Legendre polynomials, the constant, or (random regressions) a table of
// values given for each value of the control variable.
enum class Basis { pol, leg, one, table };

// A covariable: order n (powers 1..n of the deviation from the mean, the
// normalised Legendre polynomials of orders 1..n of the values scaled to
// -1..1 by their range, or a user's functions 1..n given as a table at each
// value of the covariable), nested within a fixed or extra effect when nest
// is given.
struct CovariableTerm {
  std::string column;
  int order = 1;
  Basis basis = Basis::pol;
  std::string nest;
  std::vector<int> traits;
  // Basis::table: the order values at each value of the covariable.
  std::map<double, std::vector<double>> table = {};
  std::string name() const;  // as the COV line and FixSolutions.out write it
};

enum class Structure { nrm, identity, xlinked, user, peq, groups };

// A random effect: the column of its codes, its covariance structure, its
// traits, and for random regressions its order of fit and basis (of the
// control variable of the description).
struct RandomTerm {
  std::string column;
  Structure structure = Structure::identity;
  std::vector<int> traits;
  int rr_order = 0;
  Basis basis = Basis::leg;
  // Basis::table: the rr_order basis values at each value of the control
  // variable.
  std::map<double, std::vector<double>> table = {};
  std::string option() const;  // the word of the RAN line
};

// A covariance matrix: the effects it covers (one, or the pair of a joint
// matrix, indices into the random terms), its values, how it is fitted.
struct CovarianceMatrix {
  std::vector<int> effects;
  Dense value;       // the point
  bool diagonal = false;  // DIA: estimated on the log scale of its variances
  int rank = 0;           // below the order: reduced rank (PC analyses)
  bool held = false;      // FIXVAR
  int order() const { return value.rows; }
};

// A class of the residual: a range of the control variable (random
// regressions with HET residuals) and its matrix.
struct ResidualClass {
  double low = 0, high = 0;
  Dense value;
  bool held = false;
  // DIA: the variances alone (covariances 0), estimated on their log
  // scale; one class, or every class of a random regression's residual
  // by classes (HET).
  bool diagonal = false;
};

struct Description {
  std::string title = "reference case";
  int ntraits = 1;
  bool random_regression = false;
  bool reduced_rank = false;   // ANALYSIS ... PC
  bool traits_on_one_line = true;  // MODEL EQ: all traits of a record on its line
  std::vector<Column> columns;
  std::vector<std::string> trait_columns;  // the column of each trait
  std::vector<long> missing;               // the missing-value code of each trait
  std::vector<DataLine> lines;
  PedigreeKind pedigree_kind = PedigreeKind::animal;
  // A sire model with maternal granddams (SIRE+MGD): a quarter of each
  // sire's granddam beside the quarter of his grandsire.
  bool granddams = false;
  std::vector<PedigreeLine> pedigree;  // empty: no pedigree
  int ngroups = 0;                     // proportions of explicit groups on the pedigree lines
  double group_scale = 1000.0;
  std::vector<long> pseudofix;         // pedigree codes of levels treated as fixed (groups)
  Dense user_matrix;                   // the relationship matrix of a GIN effect
  std::vector<long> user_codes;        // its levels, in the order of its rows
  std::vector<FixedTerm> fixed;
  std::vector<CovariableTerm> covariables;
  std::vector<RandomTerm> randoms;
  std::vector<CovarianceMatrix> matrices;  // the random effects' matrices, in the order of their VAR lines
  std::vector<ResidualClass> residual;     // one class, or the classes of a HET residual
  // IND: the class (from 0) of each value of the control variable, read
  // by the program from a file (MEVariances); empty: each class is the
  // range of its ResidualClass (HET).
  std::map<long, int> residual_class_of;
  std::string control;                     // the control variable of random regressions
  std::string weight;                      // a weight column (WEIGHT ... RESIDUAL: var(e) = w s2)
  // The weights on the design (WEIGHT ... DESIGN) in place of the
  // residual: a record's rows of X and Z (the basis values of a random
  // regression too) w times the unweighted ones, the record taken raw (not
  // about its trait's mean: w times a constant is not a column of X).
  bool weight_on_design = false;
  std::string time;                        // RPTCOV TSELECT column of repeated records of several traits
  std::string group_effect;                // name of the explicit group effect (GENGROUPS)
  bool rrcrpt0 = false;                    // SPECIAL RRCRPT0
  // SPECIAL MECOVS0: a random regression's residual of several traits
  // written whole, each class with its covariances 0, under the option
  // that holds them at zero; the model is that of its classes diagonal
  // (ResidualClass::diagonal, which the residual's classes must hold).
  bool mecovs0 = false;
  std::string subject;                     // SUBJ: the column of the individual (default: the first NRM effect's)
  struct Zeroed {
    std::string effect;
    long code;
    int trait;
  };
  std::vector<Zeroed> zeroout;             // ZEROOUT: levels of fixed effects set to zero
  // SOCIAL: the random effect whose records carry the effects of the other
  // members of their group (a column whose levels are the groups), each
  // member once, times (1 / (n - 1))^dilution for a group of n members;
  // the members of a group are the codes of the effect's column in its
  // records.
  struct Social {
    std::string effect, group;
    double dilution = 0;
  };
  Social social;
  // The unit of the records (1000 for records in grams of traits of the
  // order of 1 kg): sampling errors are bounded in parameters free of it.
  double unit = 1.0;

  int column(const std::string& name) const;  // index of a column; -1 when there is none
  double value(const DataLine& line, const std::string& name) const;
  // The residual class (from 0) of a record at a value of the control
  // variable: by the classes' file (IND) or their ranges (HET); -1 where
  // no class holds it.
  int residual_class(double control_value) const;
  bool fitted_for(const std::vector<int>& traits, int t) const;  // traits empty: all
};

// ---------------------------------------------------------------------------
// The dense model and what it gives.

// One observation: the data line, the trait, the value (about the trait
// mean) and the raw value.
struct Observation {
  int line = 0, trait = 0;
  double y = 0, raw = 0;
};

// The equations of the fixed part (and of levels treated as fixed): for
// each column of X its name, as the result files show it.
struct FixedColumn {
  int trait = 0;
  std::string effect;  // fixed effect ("sex", "a*b"), covariable ("age(2)") or random effect of a group level
  std::string code;    // code of the level ("3", "2*3"), or the coefficient number of a covariable
  std::string nest;    // level of the nesting effect of a nested covariable
  bool kept = true;    // false: dependent or set to zero
};

// A level of a random effect and one of its rows (trait or coefficient).
struct RandomLevel {
  int term = 0;       // index into description.randoms
  long code = 0;
  int row = 0;        // from 1, within the effect (trait, or coefficient)
  double prior = 1;   // diagonal of the relationship matrix
  double inbreeding = 0;
  bool fixed_level = false;  // a level treated as fixed (a group)
};

struct Solution {
  double value = 0, se = 0, pev = 0, accuracy = 0;
  // A level of a random effect: the prediction error covariances with
  // each row of the same level (by row, from 1; its own is pev).
  std::vector<double> pev_rows;
  // A level of a random effect: the terms of its outlier statistic, G^-1 u
  // = (Z'Py) and the diagonal of its covariance matrix G^-1 - G^-1 C G^-1 =
  // (Z'PZ), both defined at a singular G too.
  double zpy = 0, zpz = 0;
};

struct Fit {
  double residual = 0, fitted = 0, observation = 0;
  // The terms of the record's outlier statistic: P_ii and (Py)_i = (R^-1 e)_i.
  double p_ii = 0, py = 0;
};

class Reference {
 public:
  explicit Reference(Description d);

  const Description& description() const { return d_; }
  const std::vector<Observation>& observations() const { return obs_; }
  // The levels of the fixed part, and of the random effects.
  const std::vector<FixedColumn>& fixed_columns() const { return fixed_cols_; }
  const std::vector<RandomLevel>& random_levels() const { return levels_; }
  // The reference decides the rank of X itself: the levels of the ZEROOUT
  // lines are set to zero, then every column that depends on those before
  // it is dropped (its own elimination, in the order of the columns). A
  // caller may name further levels to set to zero first, another choice
  // among the dependent columns (never a change of rank: see
  // take_zeroed_levels).
  void set_zero(const std::vector<std::pair<int, std::string>>& trait_and_name);
  // The rank of X (the columns kept).
  int rank() const { return p_; }
  // Explicit genetic groups (GENGROUPS) that the fixed effects absorb: each
  // group (and row of the groups' matrix, from 1) that depends on the kept
  // columns of X and the groups before it, by its own elimination in that
  // order. log L is that of the whole model, formed in the basis of the
  // null space of [X groups] and its complement (no difference of large
  // numbers however large the groups' variance); the solutions, P and what
  // derives from them are those of the whole model, or, with
  // leave_out_groups(true), those of the equations without these groups
  // (their solutions 0), as the program solves groups that act as fixed
  // effects.
  std::vector<std::pair<int, int>> absorbed_groups() const;
  void leave_out_groups(bool leave);
  // Explicit groups as a random effect of V: V = V0 + Q (I x G) Q' for the
  // records' proportions Q and the groups' matrix G, the groups out of the
  // fixed part, so that no inverse of G is formed and a groups' matrix of
  // lower rank has its log L (REML of the same model as the groups with
  // their prior G^-1 in the equations). log L, P, the slopes and the
  // average information hold; the solutions of the groups are not formed
  // (solve() refuses).
  void carry_groups_in_v(bool in_v) {
    groups_in_v_ = in_v;
    ok_ = have_p_ = false;
  }

  // The covariance matrices as one list: the residual classes first, then
  // the random effects' matrices; set_point and the parameters follow it.
  std::vector<Dense> point() const;
  void set_point(const std::vector<Dense>& matrices);

  // log L at the point (the manual's constant), or -inf where V is not
  // positive definite.
  double logl();
  // The free covariance components (the elements of the matrices not
  // held, upper triangles, diagonal matrices their variances), their
  // first derivatives and the average information at the point.
  struct Component {
    int matrix, row, col;
  };
  const std::vector<Component>& components() const { return comps_; }
  std::vector<double> gradient();
  std::vector<std::vector<double>> average_information();
  // The gain that a Newton step on the average information promises,
  // 1/2 g' AI^-1 g.
  double promised_gain();
  // log L as a function of the free components (central differences).
  std::vector<double> gradient_by_differences(double relative_step = 1e-4);

  // A penalty on covariance matrices towards a target T (penalised REML):
  // for each matrix M named, P(M) = tr(M^-1 T) + weight log|M|, and the
  // penalised log L is log L - factor x scale / 2 x sum_M P(M). A factor of
  // 0 is none. While one is set, maximise() climbs the penalised log L.
  struct Penalty {
    std::vector<int> matrices;  // indices into point()
    Dense target;
    double factor = 0, scale = 1, weight = 1;
  };
  void set_penalty(const Penalty& p);
  // The penalty on the spread of the canonical eigenvalues on their own
  // scale (CANEIG ORG): lambda_1..lambda_q the roots of
  // |A - lambda (A + B)| = 0 for the matrices first (A) and second (B) of
  // point(), both of order q (outside random regressions the first random
  // effect's matrix against the residual's, in them the first random
  // effect's against the second's); its term of the penalised log L is
  // -factor / (2 q) sum_i (lambda_i - mean lambda)^2. A factor of 0 is
  // none. maximise() does not climb it: maximise_by_factors() does.
  struct CanonicalPenalty {
    int first = 0, second = 0;
    double factor = 0;
  };
  void set_canonical_penalty(const CanonicalPenalty& p) { canonical_ = p; }
  // The roots lambda of |A - lambda (A + B)| = 0, ascending (the symmetric
  // generalised eigenproblem A x = lambda (A + B) x); empty where A + B is
  // not positive definite.
  static std::vector<double> canonical_eigenvalues(const Dense& a, const Dense& b);
  // The maximum of the penalised log L (both penalties) over the matrices
  // not held, each as L L' with L lower trapezoidal of the rank given (one
  // rank per matrix of point(); below 0: its order), from the current
  // point cut to those ranks (the leading eigenvectors): Newton steps in
  // the elements of the factors, each halved until the penalised log L
  // rises, until none does (or promises a gain of 1e-12). Where every
  // element of the matrices factored is a free component, the steps take
  // the slopes of slopes_by_factors() and the curvature J' AI J - sum_c g_c
  // d2G_c (AI the average information in the components, J = dG / dL, the
  // penalties' part by central differences), at most 10 x iterates of
  // them; else the slopes and curvature of the penalised log L by central
  // differences, at most iterates. Returns the penalised log L there, where
  // the point is left.
  double maximise_by_factors(const std::vector<int>& ranks, int iterates = 40);
  // The slopes of the penalised log L in the elements of the factors L of
  // the current point cut to the ranks given, as maximise_by_factors()
  // holds them (places: matrix, row, column of each element of L; values
  // their values): the chain rule on the analytic gradient in the
  // components, dG_ij / dL_ak = [i = a] L_jk + [j = a] L_ik, and the
  // penalties' terms by central differences. Slopes empty where a matrix
  // factored has an element that is not a free component (a diagonal
  // matrix) or the point gives no finite log L. The point stays.
  struct FactorSlopes {
    std::vector<Component> places;
    std::vector<double> values, slopes;
  };
  FactorSlopes slopes_by_factors(const std::vector<int>& ranks);
  // Pivots of the Cholesky factors (the index of a matrix in point(), its
  // row from 0) that maximise() keeps where they stand: the variances an
  // estimation holds at its limit for small pivots.
  void hold_pivots(const std::vector<std::pair<int, int>>& pivots) { held_pivots_ = pivots; }
  // The penalty's term of log L at the point (0 without a penalty; -inf
  // where a matrix named is not positive definite), and log L with it.
  double penalty_term() const;
  double penalised_logl();

  // The REML maximum from the current point, by Newton steps on the
  // average information in the parameters of each matrix (Cholesky
  // factor; logarithms of a diagonal matrix; factor of the given rank),
  // with step halving; returns log L there (the penalised log L where a
  // penalty is set).
  double maximise(int max_iterates = 60);
  // The REML maximum over the semi-definite matrices: every random effect's
  // matrix that maximise() estimates (not held, not diagonal) at each rank
  // from its rank of fit (its order, or the rank of a PC analysis) down to
  // 0, all combinations of the ranks of the matrices, each maximised from
  // the current point cut to that rank
  // (its leading eigenvectors, a hundredth of its mean variance added to
  // its diagonal); the best point is kept and its log L returned. (At full
  // rank maximise() holds a matrix positive definite, and a maximum on the
  // boundary lies at a lower rank.)
  double maximise_semidefinite(int max_iterates = 60);
  // How far log L rises at the point into the semi-definite matrices from
  // the directions of the matrices at lower rank: for each free matrix, the
  // largest eigenvalue of D = dlog L / dG on the null space of the matrix
  // (its eigenvalues below relative_zero of its largest), largest over the
  // matrices; 0 or below at the maximum over them (-inf where no matrix has
  // a null space). Scaled, each eigenvalue is times the largest eigenvalue
  // of its matrix: the rise of log L as a direction of that size opens,
  // free of the units.
  double slope_into_semidefinite(double relative_zero = 1e-6, bool scaled = false);

  // Records drawn from the model at the point: the fixed levels (and
  // levels treated as fixed) with normal effects of s.d. fixed_sd, the
  // random effects and residuals from V; one value per observation, about
  // the trait means. uniform gives numbers in [0, 1).
  template <class Rng>
  std::vector<double> draw(Rng& rng, double fixed_sd) {
    return draw_from([&rng]() { return rng.normal(); }, fixed_sd);
  }

  // Solutions at the point.
  void solve();
  const std::vector<Solution>& fixed_solutions() const { return fixed_sol_; }
  const std::vector<Solution>& random_solutions() const { return random_sol_; }
  const std::vector<Fit>& fits() const { return fits_; }
  // The prediction error covariance matrix among the rows (traits or
  // regression coefficients) of one level of a random term, G_l - T P T'
  // (solve() forms it for the terms of a matrix of their own, without
  // genetic groups); an empty matrix for any other.
  Dense prediction_error_block(int term, long code) const;
  // The sampling errors of the free components (inverse of the average
  // information).
  std::vector<double> sampling_errors();
  // The approximate sampling covariances of the free components: the
  // inverse of the average information, carried through the parameters of
  // each matrix of reduced rank (J (J' AI J)^-1 J', J the derivatives of
  // the components in the elements of a lower-trapezoidal factor). Where
  // the matrix to invert is singular, its eigenvalues below 1e-12 of the
  // largest are left out; smallest is its smallest eigenvalue over its
  // largest.
  struct SamplingCovariances {
    std::vector<std::vector<double>> h;
    double smallest = 1;
  };
  SamplingCovariances sampling_covariances();
  // The same from an average information given (of the free components).
  SamplingCovariances sampling_covariances(const std::vector<std::vector<double>>& ai);
  // The rank matrix m (an index into point()) is fitted at: its order, or
  // the rank of a PC analysis. A matrix an estimation ends with at lower
  // rank takes that rank for the sampling covariances (and maximise()).
  int fitted_rank(int m) const { return rank_[static_cast<std::size_t>(m)]; }
  void set_fitted_rank(int m, int r) { rank_[static_cast<std::size_t>(m)] = r; }
  // Variances of diagonal matrices (matrix, row from 0) held at zero: the
  // sampling covariances leave them out.
  void hold_variances_at_zero(const std::vector<std::pair<int, int>>& rows) { zero_variances_ = rows; }

  // The basis of random term k (a random regression) at the value x of the
  // control variable: its rr_order functions.
  std::vector<double> basis(int term, double x) const;
  // The factor of a record's design rows: its weight under weights on the
  // design, else 1.
  double design_weight(const DataLine& line) const { return d_.weight_on_design ? d_.value(line, d_.weight) : 1.0; }

  // The relationship matrix of a random term among its levels (the
  // order of its levels in random_levels).
  const Dense& relationship(int term) const;
  std::vector<long> level_codes(int term) const;

 private:
  // The matrices not held as factors L (lower trapezoidal of the ranks
  // given) of the current point cut to those ranks: the place of each
  // element (matrix, row, column of L), its value, the root of its
  // matrix's mean variance; the point with those matrices at zero.
  struct Factors {
    std::vector<Component> places;
    std::vector<double> x, scale;
    std::vector<Dense> start;
  };
  Factors factors_of_point(const std::vector<int>& ranks) const;
  // The point of the factors' elements y (each matrix sum_k L_k L_k').
  void set_factors(const Factors& f, const std::vector<double>& y);
  // The slopes g of the penalised log L at y and, given hess, the
  // curvature -H (by rows); the penalties' differences at steps h. False
  // where they do not stand (see slopes_by_factors()).
  bool factor_slopes(const Factors& f, const std::vector<double>& y, const std::vector<double>& h, std::vector<double>& g,
                     std::vector<double>* hess);
  struct Entry {
    int obs, level, row;
    double z;
  };
  // A term of V0: residual class or random effect, its matrix in the point.
  struct VTerm {
    int matrix;  // index into point()
    int nlevels;
    bool identity;
    const Dense* a;
    std::vector<Entry> entries;
    int random = -1;  // the first random term of the matrix, -1 for the residual
    int row_offset = 0;
    // The rows of a joint matrix: the random term of each row and its row
    // within that term (from 0).
    std::vector<int> term_of_row, row_in_term;
  };
  void build();
  void build_relationships();
  void build_fixed();
  void build_random();
  void build_residual();
  void components_of_point();
  std::vector<std::pair<int, std::string>> own_zero() const;
  std::vector<double> form_v0() const;
  // The other members of the group of each observation's record under
  // SOCIAL, each with its factor (reference_social.cpp).
  std::vector<std::vector<std::pair<long, double>>> social_mates() const;
  template <class F>
  std::vector<double> draw_from(F normal, double fixed_sd) {
    std::vector<double> z(static_cast<std::size_t>(n_));
    for (double& x : z) x = normal();
    std::vector<double> fx;
    for (std::size_t c = 0; c < xcols_.size(); ++c) fx.push_back(fixed_sd * normal());
    return draw_with(z, fx);
  }
  std::vector<double> draw_with(const std::vector<double>& z, const std::vector<double>& fixed_effects) const;
  bool evaluate(bool with_p);
  // The penalty's first derivatives (added to g) and its curvature (added
  // to the information) in the free components.
  void add_penalty_derivatives(std::vector<double>& g, std::vector<std::vector<double>>& info) const;
  Penalty penalty_;
  CanonicalPenalty canonical_;
  double canonical_term() const;
  std::vector<std::pair<int, int>> held_pivots_;
  Dense effective(int m) const;  // the covariance matrix m as it enters V

  Description d_;
  std::vector<Observation> obs_;
  std::vector<FixedColumn> fixed_cols_;
  std::vector<std::vector<double>> xcols_;  // the columns of X (and of group levels)
  std::vector<RandomLevel> levels_;
  std::vector<std::vector<long>> codes_;      // levels of each random term
  std::vector<Dense> rel_;                    // relationship of each random term
  std::vector<std::vector<double>> diag_, inbr_;
  std::vector<VTerm> vterms_;
  std::vector<Dense> mats_;  // the point
  std::vector<bool> held_;
  std::vector<bool> diagonal_;
  std::vector<int> rank_;
  std::vector<std::pair<int, int>> zero_variances_;
  std::vector<Component> comps_;
  std::map<long, int> ped_at_;                        // pedigree code -> animal index
  std::vector<std::vector<double>> group_q_;          // group proportions of each animal
  std::vector<int> group_index_;                      // animal index -> group number (0: an animal)
  int explicit_group_term_ = -1;
  bool groups_in_v_ = false;
  double control_low_ = 0, control_high_ = 0;  // the range of the control variable over the records
  // Levels treated as fixed of a matrix of reduced rank: the columns of one
  // group (index into xcols_ by row of the matrix), whose effects lie in
  // the space of the matrix's leading principal components, as the animals'
  // do. The evaluation then takes X* T, T (p x pe, by columns) from the
  // unknowns in that space to the columns of X*, built from the point;
  // kept for the gradient: M and r in the columns of X*, M^-1 and the
  // solutions in that space.
  struct GroupColumns {
    int matrix;
    std::vector<int> cols;
  };
  std::vector<GroupColumns> group_cols_;
  // Explicit groups: their design columns (group by group, the rows of the
  // matrix within), the columns left out (0-based among them), and log|M|,
  // r'M^-1 r of the whole model with M^-1 in m (reduced where groups are
  // left out); false where [X groups] has full rank.
  std::vector<std::vector<double>> group_columns() const;
  int group_matrix() const;  // the index of the groups' matrix in the point
  std::vector<int> groups_left_out_;
  bool absorbed_limit(int p, int ngcols, const std::vector<double>& x, const std::vector<double>& m0,
                      const std::vector<double>& dg, const std::vector<double>& r, std::vector<double>& m,
                      double& logdet_m, double& rmr);
  int pe_ = 0;
  std::vector<double> t_, mfull_, rfull_, meff_inv_, beta_eff_;
  std::vector<std::vector<double>> group_fit_moves_;  // per component: X* dT b_e
  // Explicit groups whose matrix is estimated: they stand in the model as a
  // random effect of covariance I x G (G their matrix), V + Q (I x G) Q'
  // with Q their design columns, whose P the evaluation forms. Into g the
  // slopes of log L by the components of G, into wv (where given) their
  // dV P y, as the other random effects' terms give them.
  void add_estimated_group_terms(std::vector<double>* g, std::vector<std::vector<double>>* wv);
  bool group_space(int p);
  std::vector<double> group_space_gradient();
  // Evaluation.
  int n_ = 0, p_ = 0;
  std::vector<int> kept_;  // the columns of X kept
  double logl_ = 0;
  bool ok_ = false, have_p_ = false;
  std::vector<double> vinv_, p_full_, py_, beta_, xvx_inv_, vinvx_;
  double m_logdet_abs_ = 0;
  std::vector<Solution> fixed_sol_, random_sol_;
  std::vector<Fit> fits_;
  std::map<std::pair<int, long>, Dense> pev_blocks_;  // (term, code) -> block
};

}  // namespace tarsil::testing::reference
