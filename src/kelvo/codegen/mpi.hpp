#pragma once

// Distributed programs: the pieces that turn the program of one process into a program for MPI.
// The schedule's distributed dimension (see `kelvo_schedule::distribute`) is split into one block
// per rank; each rank runs the instances in its block, on storage that covers only the points of
// each variable it touches (the bounding box of its footprint, offsets computed at run time),
// reading its box of each input file. After each iteration of the loops outside that dimension an
// exchange statement sends the values that other ranks read later, packed by loops isl scans from
// the exchanged sets; at the end every rank sends the output points whose final value it holds to
// rank 0, or, when the program is run with --distributed, writes them to files of its own. A `main`
// reads the parameters, runs the function and writes the outputs.

#include "kelvo/codegen/expr.hpp"
#include "kelvo/codegen/interface.hpp"
#include "kelvo/codegen/program.hpp"
#include "kelvo/codegen/simplec.hpp"
#include "kelvo/isl/ast.hpp"
#include "kelvo/schedule/distribute.hpp"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelvo_codegen {

class MpiGeneration {
  public:
    // The distribution `distribution` of the program whose names and C parameters `gen` holds;
    // `parameters` is the parameter set every loop nest is built in (C names).
    static Result<MpiGeneration> make(Gen& gen, const kelvo_transform::System& system,
                                      kelvo_schedule::Distribution distribution,
                                      isl::Set parameters);

    MpiGeneration(MpiGeneration&&) = default;

    // The schedule dimensions the scanned schedule gains: 1 when values cross between ranks (the
    // dimension that runs the exchange after the statements of an outer iteration), else 0.
    unsigned added_dimensions() const { return exchanges() ? 1 : 0; }
    // `schedule` (the scanned maps, C parameters) restricted to the rank's block, with the
    // exchange statement after each outer iteration.
    Result<isl::UnionMap> distribute(isl::UnionMap schedule);
    // The points of each local that this rank touches (C parameter names; see
    // `LayoutInput::footprints`).
    const std::map<std::string, isl::Set>& footprints() const { return footprints_; }
    // The statements that read the part of each input the rank reads, after the allocation.
    std::vector<simplec::Stmt> load(const ProgramInterface& interface) const;
    // The statements that start the distribution, before the locals are allocated.
    Result<std::vector<simplec::Stmt>> setup() const;
    // The statements that send each output point to rank 0 from the rank that holds its final
    // value (or, in a distributed run, write the points each rank holds to its files), and end the
    // distribution; before the locals are freed.
    Result<std::vector<simplec::Stmt>> finish(const ProgramInterface& interface);
    // The file-scope helpers of the program (after the includes and macros).
    std::string runtime() const;
    // The program's `main`, which calls the function `interface` describes.
    Result<std::string> main_function(const ProgramInterface& interface) const;

  private:
    MpiGeneration(Gen& gen, const kelvo_transform::System& system,
                  kelvo_schedule::Distribution distribution, isl::Set parameters);

    bool exchanges() const {
        return distribution_.dimension > 0 && !distribution_.exchanged.empty();
    }
    // What the loops over a set of points do at each point.
    enum class Transfer {
        // Pack into a message buffer or unpack from it.
        Exchange,
        // The same, and unpack (or copy) into the caller's array of an output.
        Gather,
        // Mark the point in the mask `_kelvo_held` of the variable's box.
        Mark,
    };
    // The loop nests that run `transfer` over the points `points`, one nest per variable.
    Result<std::vector<isl::AstNode>>
    transfer_nests(const std::vector<kelvo_schedule::VariablePoints>& points, Transfer transfer);
    // The statements that gather every output point to rank 0.
    Result<std::vector<simplec::Stmt>> gather();
    // The statements with which each rank writes the output points it holds to files of its own.
    Result<std::vector<simplec::Stmt>> keep(const ProgramInterface& interface);
    // The C statements of `nests`, with their iterators declared first.
    Result<std::vector<simplec::Stmt>> walk(const std::vector<isl::AstNode>& nests) const;
    // The exchange after the outer iteration `coordinates`.
    Result<std::vector<simplec::Stmt>> exchange(std::vector<simplec::Expr> coordinates) const;

    Gen* gen_;
    const kelvo_transform::System* system_;
    kelvo_schedule::Distribution distribution_;
    isl::Set parameters_;
    // The tags of the scanned maps that are no statements, and their actions.
    std::deque<ScannedAction> actions_;
    std::deque<ScannedStatement> tags_;
    std::vector<isl::AstNode> exchange_nests_;
    std::map<std::string, isl::Set> footprints_;
};

} // namespace kelvo_codegen
