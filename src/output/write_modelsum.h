// The model summary SumModel.out: what the set-up steps found in the data
// for the model (records, means and ranges per trait, pair counts,
// covariables, control variables, effects and their numbers of levels),
// with LaTeX tables of the data structure in model.tex on request.
#pragma once

namespace tarsil {

// Writes SumModel.out. Completes the pair table combinations.pairs on the
// way: its diagonal receives the traits' numbers of records (more than one
// trait) and, with combinations.rrmecovs0, every element is negated. With
// options.texfile it ends by writing model.tex.
void write_modelsum();

// The internal routines of write_modelsum (a function and a namespace of
// the same name cannot stand side by side).
namespace modelsum {

// Writes model.tex: one command per trait, the table of traits and, with
// more than one trait, the pair table as write_modelsum leaves it.
void write_model_tex();

}  // namespace modelsum

}  // namespace tarsil
