/*
 * Generates the C code that runs a scheduled system over MPI ranks. It splits one schedule
 * dimension into one block of iterations per rank, adds an exchange of values between ranks after
 * each outer iteration, gathers the outputs or keeps them on the ranks at the end, and writes the
 * C runtime and `main` that the generated code calls. `make` must run first: it renames the
 * distribution's sets and builds the exchange nests that `exchange` later walks. Transfers are isl
 * AST nests over a variable's points; their leaves run closures stored in `actions_` and reached
 * through `tags_`, and each closure emits statements that count, pack, unpack, copy or mark points
 * depending on the generated `_kelvo_mode`. All generated code shares one `_kelvo_mpi_state`,
 * whose block bounds limit each rank's statements.
 */
#include "kelvo/codegen/mpi.hpp"

#include "kelvo/codegen/isl_expr.hpp"
#include "kelvo/codegen/layout.hpp"
#include "kelvo/codegen/names.hpp"
#include "kelvo/internal_error.hpp"
#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/space.hpp"
#include "kelvo/support/text.hpp"

#include <algorithm>

namespace kelvo_codegen {

using kelvo_schedule::Distribution;
using kelvo_schedule::VariablePoints;

namespace {

// Builds an isl tuple of numbered names: tuple("c", 0, 3) gives "[c0, c1, c2]", and a count of 0
// gives "[]".
std::string tuple(std::string_view prefix, unsigned first, unsigned count) {
    std::vector<std::string> names;
    for (unsigned k = first; k < first + count; ++k) {
        names.push_back(std::string(prefix) + std::to_string(k));
    }
    return "[" + kelvo::text::join(names, ", ") + "]";
}

// Wraps each line of C text as a raw statement, keeping their order.
std::vector<simplec::Stmt> raw_lines(std::initializer_list<std::string> lines) {
    std::vector<simplec::Stmt> out;
    for (const std::string& line : lines) {
        out.push_back(simplec::Stmt::raw(line));
    }
    return out;
}

// Groups statements into a braced block so the names they declare stay local to it; several
// transfers declare the same _kelvo_ names side by side.
simplec::Stmt block(std::vector<simplec::Stmt> body) {
    return simplec::Stmt{simplec::Stmt::Block{std::move(body)}};
}

// The names of the iterators of the transfer loops.
constexpr std::string_view transfer_iterator = "_kelvo_e";
// Transfer nests over more point dimensions than this are refused, which bounds the iterators
// _kelvo_e0, _kelvo_e1, ... that a nest needs.
constexpr unsigned max_transfer_iterators = 64;

// The MPI datatype of the element type.
std::string mpi_type(ElementType type) {
    // Only Double maps to MPI_DOUBLE; every other element type is sent as MPI_FLOAT.
    return type == ElementType::Double ? "MPI_DOUBLE" : "MPI_FLOAT";
}

} // namespace

// Keeps pointers to `gen` and `system`, so both must outlive the generation.
MpiGeneration::MpiGeneration(Gen& gen, const kelvo_transform::System& system,
                             Distribution distribution, isl::Set parameters)
    : gen_(&gen), system_(&system), distribution_(std::move(distribution)),
      parameters_(std::move(parameters)) {}

// Renames the distribution's sets into C parameter names, moves the footprints into a map keyed by
// variable and builds the exchange nests once, so later `exchange` calls only walk them. The first
// isl failure along the way is returned as the error.
Result<MpiGeneration> MpiGeneration::make(Gen& gen, const kelvo_transform::System& system,
                                          Distribution distribution, isl::Set parameters) {
    // Every set in C names; only the outputs are gathered.
    auto renamed = gen.with_c_params(std::move(distribution.times));
    if (!renamed) {
        return failed(renamed);
    }
    distribution.times = std::move(*renamed);
    // The exchanged and owned point sets are renamed in place, so the nests built from them use
    // the same parameter names as the generated code.
    for (auto* group : {&distribution.exchanged, &distribution.owned}) {
        for (VariablePoints& entry : *group) {
            auto named = gen.with_c_params(std::move(entry.points));
            if (!named) {
                return failed(named);
            }
            entry.points = std::move(*named);
        }
    }
    std::map<std::string, isl::Set> footprints;
    // The footprint list is emptied once its sets have moved into the map; the rest of the
    // generation consults `footprints_` only.
    for (VariablePoints& entry : distribution.footprint) {
        auto named = gen.with_c_params(std::move(entry.points));
        if (!named) {
            return failed(named);
        }
        footprints.emplace(entry.variable, std::move(*named));
    }
    distribution.footprint.clear();
    // Owned points of a variable that is not an output are dropped, so `gather` and `keep` deal
    // with outputs only.
    std::erase_if(distribution.owned, [&](const VariablePoints& entry) {
        return std::none_of(system.outputs.begin(), system.outputs.end(),
                            [&](const auto& output) { return output.name == entry.variable; });
    });
    MpiGeneration made(gen, system, std::move(distribution), std::move(parameters));
    made.footprints_ = std::move(footprints);
    // The exchange nests are built only when `exchanges()` holds; otherwise `exchange_nests_`
    // stays empty.
    if (made.exchanges()) {
        auto nests = made.transfer_nests(made.distribution_.exchanged, Transfer::Exchange);
        if (!nests) {
            return failed(nests);
        }
        made.exchange_nests_ = std::move(*nests);
    }
    return made;
}

// For each variable's points, in the order given, registers an action that emits the per-point
// statements of `transfer` and generates one isl AST nest that scans those points under the
// parameter context. Each nest refers to its tag by address, so earlier elements of `tags_` and
// `actions_` must not move while the nests are in use.
Result<std::vector<isl::AstNode>>
MpiGeneration::transfer_nests(const std::vector<VariablePoints>& points, Transfer transfer) {
    std::vector<isl::AstNode> nests;
    for (const VariablePoints& entry : points) {
        const unsigned dims = entry.points.dim(isl::DimType::Out);
        // A variable with more dimensions than the iterator limit is reported as unsupported
        // instead of being generated.
        if (dims > max_transfer_iterators) {
            return std::unexpected(CodegenError::not_supported(
                "a variable of more than " + std::to_string(max_transfer_iterators) +
                " dimensions cannot be exchanged between ranks"));
        }
        // `name` is the variable's C name, which is also its access macro; `target` differs from
        // it only for gathered outputs that live in a box.
        const std::string name = gen_->names().variable(entry.variable);
        // Gathered outputs go to the caller's array (their storage on each rank is a box).
        const std::string target =
            transfer == Transfer::Gather && footprints_.contains(entry.variable)
                ? boxed_output_array_macro(name)
                : name;
        // The closure captures by value, so it stays valid after this loop. `coordinates` are the
        // C expressions of the point's indices at the leaf, joined into a macro call such as "(i,
        // j)".
        actions_.push_back([name, target, transfer](std::vector<simplec::Expr> coordinates)
                               -> Result<std::vector<simplec::Stmt>> {
            std::vector<std::string> texts;
            for (const simplec::Expr& coordinate : coordinates) {
                texts.push_back(coordinate.to_string());
            }
            const std::string at = "(" + kelvo::text::join(texts, ", ") + ")";
            // Mark sets the point's byte in the mask `_kelvo_held`. The difference of the two
            // element addresses is the point's element offset in the box, for example 7 for its
            // eighth element.
            if (transfer == Transfer::Mark) {
                // The point's place in the box: its address there less the box's.
                return raw_lines(
                    {"_kelvo_held[&" + name + at + " - " + boxed_array_name(name) + "] = 1;"});
            }
            // Mode 0 matches no branch and only advances `_kelvo_n`, so a count pass and a pack
            // pass number the points alike. Mode 1 packs the point into `_kelvo_buf`, and mode 2
            // unpacks it into `target`.
            std::vector<simplec::Stmt> out =
                raw_lines({"if (_kelvo_mode == 1) {", "\t_kelvo_buf[_kelvo_n] = " + name + at + ";",
                           "} else if (_kelvo_mode == 2) {",
                           "\t" + target + at + " = _kelvo_buf[_kelvo_n];"});
            // Only gathers have mode 3, which copies a value from rank 0's own storage straight
            // into the caller's array.
            if (transfer == Transfer::Gather) {
                out.push_back(simplec::Stmt::raw("} else if (_kelvo_mode == 3) {"));
                out.push_back(simplec::Stmt::raw("\t" + target + at + " = " + name + at + ";"));
            }
            out.push_back(simplec::Stmt::raw("}"));
            out.push_back(simplec::Stmt::raw("++_kelvo_n;"));
            return out;
        });
        // The tag pairs the action with the nest, so walking the nest's leaves reaches the action
        // that emits each point's statements.
        tags_.push_back(ScannedStatement{nullptr, nullptr, &actions_.back()});
        // The identity map on the points, with an unnamed range, makes the nest scan every point
        // in the lexicographic order of its indices. The domain tuple is renamed "_kelvo_<name>"
        // and carries the action's tag.
        Result<isl::Map> map = lift(entry.points.copy().identity());
        if (map) {
            map = lift(std::move(*map).reset_tuple_name(isl::DimType::Out));
        }
        if (map) {
            map = lift(
                std::move(*map).set_tuple_tag(isl::DimType::In, "_kelvo_" + name, &tags_.back()));
        }
        if (!map) {
            return failed(map);
        }
        // One iterator per point dimension, _kelvo_e0 up to _kelvo_e{dims-1}.
        std::vector<std::string> iterators;
        for (unsigned k = 0; k < dims; ++k) {
            iterators.push_back(std::string(transfer_iterator) + std::to_string(k));
        }
        // The build's context is `parameters_`, so the nest may leave out conditions that the
        // parameters already imply.
        auto build = lift(isl::AstBuild::from_context(parameters_.copy()));
        if (build) {
            build = lift(std::move(*build).with_iterators(iterators));
        }
        // Each step runs only when the one before it succeeded, and the first failure is the one
        // returned.
        auto all = build ? lift(isl::UnionMap::from_map(std::move(*map)))
                         : Result<isl::UnionMap>(failed(build));
        auto nest =
            all ? lift(build->generate(std::move(*all))) : Result<isl::AstNode>(failed(all));
        if (!nest) {
            return failed(nest);
        }
        nests.push_back(std::move(*nest));
    }
    return nests;
}

// Turns the nests into statements in order. Every iterator any nest uses is declared as `long`
// once, ahead of all loops, so nests that share _kelvo_e0 share one declaration; the declarations
// follow the set's sorted order.
Result<std::vector<simplec::Stmt>>
MpiGeneration::walk(const std::vector<isl::AstNode>& nests) const {
    std::set<std::string> iterators;
    std::vector<simplec::Stmt> loops;
    for (const isl::AstNode& nest : nests) {
        auto walked = walk_node(*gen_, nest, iterators);
        if (!walked) {
            return walked;
        }
        std::move(walked->begin(), walked->end(), std::back_inserter(loops));
    }
    std::vector<simplec::Stmt> out;
    for (const std::string& iterator : iterators) {
        out.push_back(
            simplec::Stmt{simplec::Stmt::Decl{simplec::CType::long_(), std::nullopt, iterator}});
    }
    std::move(loops.begin(), loops.end(), std::back_inserter(out));
    return out;
}

// Restricts each statement's schedule map to the times whose dimension d lies in [block_lo,
// block_hi]. When exchanging, it inserts a new output dimension fixed to 0 at d, so an exchange
// placed at 1 there sorts after every statement with the same outer prefix.
Result<isl::UnionMap> MpiGeneration::distribute(isl::UnionMap schedule) {
    const unsigned width = distribution_.times.dim(isl::DimType::Out);
    const unsigned d = distribution_.dimension;
    // With width 3 and d 1 this reads "[lo, hi] -> { [c0, c1, c2] : lo <= c1 <= hi }", using the
    // block parameter names.
    auto mine = lift(isl::Set::read_from_str(
        gen_->context(),
        "[" + std::string(kelvo_schedule::block_lo_param) + ", " +
            std::string(kelvo_schedule::block_hi_param) + "] -> { " + tuple("c", 0, width) + " : " +
            std::string(kelvo_schedule::block_lo_param) + " <= c" + std::to_string(d) +
            " <= " + std::string(kelvo_schedule::block_hi_param) + " }"));
    if (!mine) {
        return failed(mine);
    }
    // `result` starts as an empty union map in the same context and collects each restricted map.
    Result<isl::UnionMap> none = lift(isl::UnionMap::empty(gen_->context()));
    if (!none) {
        return none;
    }
    isl::UnionMap result = std::move(*none);
    // The callback of `for_each_map` cannot return a Result, so the first error is kept here and
    // the maps after it are skipped.
    std::optional<CodegenError> error;
    auto visited = lift(schedule.for_each_map([&](isl::Map map) {
        if (error) {
            return;
        }
        Result<isl::Map> kept = lift(std::move(map).intersect_range(mine->copy()));
        if (kept && exchanges()) {
            // With d 1, a time (c0, c1, c2) becomes (c0, 0, c1, c2).
            kept = lift(std::move(*kept).insert_dims(isl::DimType::Out, d, 1));
            if (kept) {
                kept = lift(std::move(*kept).fix_si(isl::DimType::Out, d, 0));
            }
        }
        Result<isl::UnionMap> joined = kept ? lift(std::move(result).add_map(std::move(*kept)))
                                            : Result<isl::UnionMap>(failed(kept));
        if (!joined) {
            // `result` is spent; with the error set, nothing reads it again.
            error = std::move(joined.error());
            return;
        }
        result = std::move(*joined);
    }));
    if (!visited) {
        return failed(visited);
    }
    if (error) {
        return std::unexpected(std::move(*error));
    }
    // Without exchanges, the restricted schedule is already complete.
    if (!exchanges()) {
        return result;
    }
    // The exchange runs after every statement of an outer iteration (p0, ..., p{d-1}), before the
    // next iteration: at time (p0, ..., p{d-1}, 1, 0, ...).
    std::string image = tuple("p", 0, d);
    // With d 1 and width 3 the image is "[p0, 1, 0, 0]": the prefix, then 1 at the inserted
    // dimension, then width - d zeros, width + 1 dimensions in all.
    image.pop_back();
    image += ", 1";
    for (unsigned k = d; k < width; ++k) {
        image += ", 0";
    }
    image += "]";
    // `prefix` projects a time onto its first d dimensions; with d 1 it is "{ [c0, c1, c2] -> [c0]
    // }".
    auto prefix = lift(isl::Map::read_from_str(
        gen_->context(), "{ " + tuple("c", 0, width) + " -> " + tuple("c", 0, d) + " }"));
    // `steps` holds the outer prefixes of all times, not only those of this rank's block, so every
    // rank reaches the exchange of each outer iteration.
    auto steps = prefix ? lift(distribution_.times.copy().apply(std::move(*prefix)))
                        : Result<isl::Set>(failed(prefix));
    auto at = steps ? lift(isl::Map::read_from_str(gen_->context(),
                                                   "{ " + tuple("p", 0, d) + " -> " + image + " }"))
                    : Result<isl::Map>(failed(steps));
    if (at) {
        at = lift(std::move(*at).intersect_domain(std::move(*steps)));
    }
    if (!at) {
        return failed(at);
    }
    // The exchange action captures `this`, so the MpiGeneration must stay at its address while the
    // tree is walked.
    actions_.push_back([this](std::vector<simplec::Expr> coordinates) {
        return exchange(std::move(coordinates));
    });
    tags_.push_back(ScannedStatement{nullptr, nullptr, &actions_.back()});
    auto tagged =
        lift(std::move(*at).set_tuple_tag(isl::DimType::In, "_kelvo_exchange", &tags_.back()));
    auto joined = tagged ? lift(std::move(result).add_map(std::move(*tagged)))
                         : Result<isl::UnionMap>(failed(tagged));
    if (!joined) {
        return failed(joined);
    }
    return std::move(*joined);
}

// Binds each outer coordinate to the constant outer_step_param(k), which the exchange nests may
// read, and then runs three steps over every message slot. After step 0 counts each message,
// buffers are allocated and receives posted. In step 1 the send slots are packed, then the sends
// are posted and all requests awaited. In step 2 the receive slots are unpacked and the buffers
// freed.
Result<std::vector<simplec::Stmt>>
MpiGeneration::exchange(std::vector<simplec::Expr> coordinates) const {
    std::vector<simplec::Stmt> body;
    body.push_back(simplec::Stmt::raw("// Send the values other ranks read later; receive those "
                                      "this rank reads."));
    for (std::size_t k = 0; k < coordinates.size(); ++k) {
        const std::string name = kelvo_schedule::outer_step_param(static_cast<unsigned>(k));
        body.push_back(
            simplec::Stmt::raw("const long " + name + " = " + coordinates[k].to_string() + ";"));
        // The cast keeps the C compiler from warning when no nest reads the constant.
        body.push_back(simplec::Stmt::raw("(void)" + name + ";"));
    }
    // The same nests are walked for every slot; the slot's constants _kelvo_from_* and _kelvo_to_*
    // are in scope for them.
    auto nests = walk(exchange_nests_);
    if (!nests) {
        return nests;
    }
    // A sender p's slot 2q and the receiver q's slot 2p + 1 both see p as from and q as to, so
    // they count and walk the same points in the same order. The receiver therefore knows the
    // message length without a separate size message.
    std::vector<simplec::Stmt> slot = raw_lines({
        "if (!_kelvo_mpi_active(&_kelvo_mpi, _kelvo_step, _kelvo_slot)) {",
        "\tcontinue;",
        "}",
        "const long _kelvo_from_lo = _kelvo_mpi_from(&_kelvo_mpi, _kelvo_slot, 0);",
        "const long _kelvo_from_hi = _kelvo_mpi_from(&_kelvo_mpi, _kelvo_slot, 1);",
        "const long _kelvo_to_lo = _kelvo_mpi_to(&_kelvo_mpi, _kelvo_slot, 0);",
        "const long _kelvo_to_hi = _kelvo_mpi_to(&_kelvo_mpi, _kelvo_slot, 1);",
        "const int _kelvo_mode = _kelvo_step;",
        std::string(c_type_name(gen_->element_type())) +
            "* const _kelvo_buf = _kelvo_mpi.buffer[_kelvo_slot];",
        "long _kelvo_n = 0;",
        "(void)_kelvo_from_lo; (void)_kelvo_from_hi; (void)_kelvo_to_lo; (void)_kelvo_to_hi;",
        "(void)_kelvo_mode; (void)_kelvo_buf;",
    });
    slot.push_back(block(std::move(*nests)));
    // Step 0's count sizes the buffer and the receive posted after it; in steps 1 and 2, active
    // slots walk the same points and store the same count again.
    slot.push_back(simplec::Stmt::raw("_kelvo_mpi.count[_kelvo_slot] = _kelvo_n;"));
    std::vector<simplec::Stmt> step;
    step.push_back(
        simplec::Stmt{simplec::Stmt::For{"_kelvo_slot", simplec::Expr::raw("0"),
                                         simplec::Expr::raw("_kelvo_slot < 2 * _kelvo_mpi.ranks"),
                                         simplec::Expr::raw("1"), std::move(slot), ""}});
    // Runs after every slot of the step, so the sends go out only after all of their buffers are
    // packed.
    step.push_back(simplec::Stmt::raw("_kelvo_mpi_after(&_kelvo_mpi, _kelvo_step);"));
    body.push_back(simplec::Stmt::raw("int _kelvo_slot;"));
    body.push_back(simplec::Stmt::raw("int _kelvo_step;"));
    body.push_back(simplec::Stmt::raw(
        "// Step 0 counts every message, step 1 packs and sends, step 2 unpacks."));
    // `seconds` accumulates the wall time of all exchanges, while `sent` and `received` restart at
    // each exchange and are counted in elements.
    body.push_back(simplec::Stmt::raw("const double _kelvo_started = MPI_Wtime();"));
    body.push_back(simplec::Stmt::raw("_kelvo_mpi.sent = 0;"));
    body.push_back(simplec::Stmt::raw("_kelvo_mpi.received = 0;"));
    body.push_back(simplec::Stmt{simplec::Stmt::For{"_kelvo_step", simplec::Expr::raw("0"),
                                                    simplec::Expr::raw("_kelvo_step < 3"),
                                                    simplec::Expr::raw("1"), std::move(step), ""}});
    body.push_back(simplec::Stmt::raw("_kelvo_mpi.seconds += MPI_Wtime() - _kelvo_started;"));
    // With two outer coordinates the report reads "kelvo-mpi rank %d step %ld,%ld sent %ld
    // received %ld\n".
    std::string format = "kelvo-mpi rank %d step";
    std::string values;
    for (std::size_t k = 0; k < coordinates.size(); ++k) {
        format += k == 0 ? " %ld" : ",%ld";
        values += ", " + kelvo_schedule::outer_step_param(static_cast<unsigned>(k));
    }
    body.push_back(simplec::Stmt::raw("if (_kelvo_mpi.stats) {"));
    body.push_back(simplec::Stmt::raw("	fprintf(stderr, \"" + format +
                                      " sent %ld received %ld\\n\", _kelvo_mpi.rank" + values +
                                      ", _kelvo_mpi.sent, _kelvo_mpi.received);"));
    body.push_back(simplec::Stmt::raw("}"));
    std::vector<simplec::Stmt> out;
    out.push_back(block(std::move(body)));
    return out;
}

// Emits, for each input that has a footprint, a block that reads its box from the input's file on
// this rank; inputs without a footprint are read whole by main. `k` counts every input, boxed or
// not, matching the index main uses for _kelvo_mpi_input_files.
std::vector<simplec::Stmt> MpiGeneration::load(const ProgramInterface& interface) const {
    std::vector<simplec::Stmt> out;
    std::size_t input = 0;
    for (const InterfaceArray& array : interface.arrays) {
        if (array.role != ArrayRole::Input) {
            continue;
        }
        const std::size_t k = input++;
        if (!footprints_.contains(array.name)) {
            continue;
        }
        const std::string box = boxed_array_name(array.c_name);
        // The first extent is a placeholder "0" because an offset in the row-major file never
        // needs the extent of dimension 0; the others come from the array's {c_name}_size{i}
        // variables.
        std::vector<std::string> extent{"0"};
        std::vector<std::string> min;
        std::vector<std::string> size;
        for (std::uint32_t i = 0; i < array.dims; ++i) {
            if (i > 0) {
                extent.push_back(array.c_name + "_size" + std::to_string(i));
            }
            min.push_back(box + "_min" + std::to_string(i));
            size.push_back(box + "_size" + std::to_string(i));
        }
        // A scalar is read as a box of one element at offset 0, and these entries keep the C
        // arrays non-empty.
        if (array.dims == 0) {
            min.push_back("0");
            size.push_back("1");
        }
        // A failed open or short read stops the whole run through _kelvo_mpi_fail.
        out.push_back(block(raw_lines({
            "const long _kelvo_extent[] = {" + kelvo::text::join(extent, ", ") + "};",
            "const long _kelvo_min[] = {" + kelvo::text::join(min, ", ") + "};",
            "const long _kelvo_size[] = {" + kelvo::text::join(size, ", ") + "};",
            "if (!_kelvo_mpi_read_box(_kelvo_mpi_input_files[" + std::to_string(k) + "], " + box +
                ", " + std::to_string(array.dims) + ", _kelvo_extent, _kelvo_min, _kelvo_size)) {",
            "\t_kelvo_mpi_fail(\"cannot read the input " + array.name + "\");",
            "}",
        })));
    }
    // The heading is added only when at least one input is read in part.
    if (!out.empty()) {
        out.insert(out.begin(),
                   simplec::Stmt::raw("// Read the part of each input this rank reads."));
    }
    return out;
}

// Starts the MPI state over the bounds of dimension d across all times and binds this rank's block
// bounds, which limit the schedule that `distribute` produced. If the state cannot be allocated,
// the function returns AllocationFailed.
Result<std::vector<simplec::Stmt>> MpiGeneration::setup() const {
    auto bounds = FlatBounds::compute(distribution_.times);
    if (!bounds) {
        return failed(bounds);
    }
    const unsigned d = distribution_.dimension;
    std::vector<simplec::Stmt> out = raw_lines({
        "// The iterations of schedule dimension " + std::to_string(d) +
            " are split into one block per rank.",
        "_kelvo_mpi_state _kelvo_mpi;",
        "if (!_kelvo_mpi_start(&_kelvo_mpi, " + bounds->mins[d] + ", " + bounds->maxs[d] + ")) {",
        "\treturn " + std::to_string(static_cast<int>(RunStatus::AllocationFailed)) + ";",
        "}",
        "const long " + std::string(kelvo_schedule::block_lo_param) +
            " = _kelvo_mpi_lo(&_kelvo_mpi, _kelvo_mpi.rank);",
        "const long " + std::string(kelvo_schedule::block_hi_param) +
            " = _kelvo_mpi_hi(&_kelvo_mpi, _kelvo_mpi.rank);",
        "(void)" + std::string(kelvo_schedule::block_lo_param) + "; (void)" +
            std::string(kelvo_schedule::block_hi_param) + ";",
    });
    return out;
}

// For each rank q, rank 0 collects q's owned output points in modes 0 to 2: both ranks count, q
// packs and sends, and rank 0 receives and unpacks. For q 0, only mode 3 runs, copying rank 0's
// own points. Every other rank skips q, and nothing is emitted when no output is owned.
Result<std::vector<simplec::Stmt>> MpiGeneration::gather() {
    std::vector<simplec::Stmt> out;
    if (!distribution_.owned.empty()) {
        auto nests = transfer_nests(distribution_.owned, Transfer::Gather);
        auto walked = nests ? walk(*nests) : Result<std::vector<simplec::Stmt>>(failed(nests));
        if (!walked) {
            return walked;
        }
        std::vector<simplec::Stmt> mode = raw_lines({
            "if (!_kelvo_mpi_gathering(&_kelvo_mpi, _kelvo_q, _kelvo_mode, _kelvo_total, "
            "&_kelvo_buf)) {",
            "\tcontinue;",
            "}",
            "long _kelvo_n = 0;",
        });
        mode.push_back(block(std::move(*walked)));
        // Both rank 0 and rank q count in mode 0, so the receive of mode 2 knows its length.
        // `_kelvo_mpi_gathered` then sends in mode 1 and frees the buffer in every mode, which is
        // NULL where none was allocated.
        mode.push_back(simplec::Stmt::raw("_kelvo_total = _kelvo_n;"));
        mode.push_back(simplec::Stmt::raw(
            "_kelvo_mpi_gathered(&_kelvo_mpi, _kelvo_q, _kelvo_mode, _kelvo_total, &_kelvo_buf);"));
        // _kelvo_from_lo and _kelvo_from_hi are q's block, in scope for the gather nests.
        std::vector<simplec::Stmt> rank = raw_lines({
            "if (_kelvo_mpi.rank != 0 && _kelvo_mpi.rank != _kelvo_q) {",
            "\tcontinue;",
            "}",
            "const long _kelvo_from_lo = _kelvo_mpi_lo(&_kelvo_mpi, _kelvo_q);",
            "const long _kelvo_from_hi = _kelvo_mpi_hi(&_kelvo_mpi, _kelvo_q);",
            "long _kelvo_total = 0;",
            std::string(c_type_name(gen_->element_type())) + "* _kelvo_buf = NULL;",
            "int _kelvo_mode;",
            "(void)_kelvo_from_lo; (void)_kelvo_from_hi;",
            "// Mode 0 counts the points rank q holds, 1 packs and sends them there, 2 receives "
            "and unpacks them on rank 0; 3 copies rank 0's own.",
        });
        // For q 0 the loop runs mode 3 alone; for any other q it runs modes 0, 1 and 2.
        rank.push_back(simplec::Stmt{
            simplec::Stmt::For{"_kelvo_mode", simplec::Expr::raw("_kelvo_q == 0 ? 3 : 0"),
                               simplec::Expr::raw("_kelvo_mode < (_kelvo_q == 0 ? 4 : 3)"),
                               simplec::Expr::raw("1"), std::move(mode), ""}});
        out.push_back(simplec::Stmt::raw(
            "// Rank 0 gathers every output point from the rank that holds its final value."));
        out.push_back(simplec::Stmt::raw("int _kelvo_q;"));
        out.push_back(simplec::Stmt{simplec::Stmt::For{
            "_kelvo_q", simplec::Expr::raw("0"), simplec::Expr::raw("_kelvo_q < _kelvo_mpi.ranks"),
            simplec::Expr::raw("1"), std::move(rank), ""}});
    }
    return out;
}

// Emits, for each output, the write of this rank's part of it in a distributed run: the box,
// together with a mask of the points this rank owns. An output with no footprint writes an empty
// part. The file index counts every output, as main does when it fills _kelvo_mpi_output_files.
Result<std::vector<simplec::Stmt>> MpiGeneration::keep(const ProgramInterface& interface) {
    std::vector<simplec::Stmt> out;
    std::size_t output = 0;
    for (const InterfaceArray& array : interface.arrays) {
        if (array.role != ArrayRole::Output) {
            continue;
        }
        const std::string file = "_kelvo_mpi_output_files[" + std::to_string(output++) + "]";
        const std::string box = boxed_array_name(array.c_name);
        if (!footprints_.contains(array.name)) {
            // No point of it is computed anywhere: an empty part.
            out.push_back(block(raw_lines({
                "const long _kelvo_none[] = {0};",
                "_kelvo_mpi_write_part(&_kelvo_mpi, " + file + ", NULL, NULL, " +
                    std::to_string(array.dims) + ", _kelvo_none, _kelvo_none);",
            })));
            continue;
        }
        // For a scalar, min and size each hold one placeholder and the count stays 1; write_part
        // reads neither array when dims is 0.
        std::vector<std::string> min{"0"};
        std::vector<std::string> size{"0"};
        std::string count = "(size_t)1";
        if (array.dims > 0) {
            min.clear();
            size.clear();
        }
        for (std::uint32_t i = 0; i < array.dims; ++i) {
            min.push_back(box + "_min" + std::to_string(i));
            size.push_back(box + "_size" + std::to_string(i));
            count += " * (size_t)" + size.back();
        }
        // The mask starts all zero, and calloc is asked for at least one byte, so an empty box
        // still gets a pointer and is not taken for a failed allocation.
        std::vector<simplec::Stmt> part = raw_lines({
            "const long _kelvo_from_lo = _kelvo_lo;",
            "const long _kelvo_from_hi = _kelvo_hi;",
            "(void)_kelvo_from_lo; (void)_kelvo_from_hi;",
            "const long _kelvo_min[] = {" + kelvo::text::join(min, ", ") + "};",
            "const long _kelvo_size[] = {" + kelvo::text::join(size, ", ") + "};",
            "const size_t _kelvo_count = " + count + ";",
            "unsigned char* const _kelvo_held = (unsigned char*)calloc(_kelvo_count > 0 ? "
            "_kelvo_count : 1, 1);",
            "if (_kelvo_held == NULL) {",
            "\t_kelvo_mpi_fail(\"cannot allocate the mask of the output " + array.name + "\");",
            "}",
        });
        // Only an output with owned points gets a Mark nest; without one, every point stays
        // unmarked and is written as 0.
        const auto owned =
            std::find_if(distribution_.owned.begin(), distribution_.owned.end(),
                         [&](const VariablePoints& entry) { return entry.variable == array.name; });
        if (owned != distribution_.owned.end()) {
            std::vector<VariablePoints> points;
            points.push_back(VariablePoints{owned->variable, owned->points.copy()});
            auto nests = transfer_nests(points, Transfer::Mark);
            auto walked = nests ? walk(*nests) : Result<std::vector<simplec::Stmt>>(failed(nests));
            if (!walked) {
                return walked;
            }
            part.push_back(block(std::move(*walked)));
        }
        // write_part zeroes the unmarked values in the box itself before writing it. It also
        // writes the mask and a text file with the box's bounds.
        part.push_back(simplec::Stmt::raw("_kelvo_mpi_write_part(&_kelvo_mpi, " + file + ", " +
                                          box + ", _kelvo_held, " + std::to_string(array.dims) +
                                          ", _kelvo_min, _kelvo_size);"));
        part.push_back(simplec::Stmt::raw("free(_kelvo_held);"));
        out.push_back(block(std::move(part)));
    }
    return out;
}

// Emits the end of the function. At run time `_kelvo_mpi_distributed` chooses between the per-rank
// writes from `keep` and the gather from `gather`. Then, with stats on, each rank reports the
// values it stores for each footprinted variable and its exchange time, and the state is freed.
Result<std::vector<simplec::Stmt>> MpiGeneration::finish(const ProgramInterface& interface) {
    auto gathered = gather();
    if (!gathered) {
        return gathered;
    }
    auto kept = keep(interface);
    if (!kept) {
        return kept;
    }
    std::vector<simplec::Stmt> out;
    out.push_back(simplec::Stmt::raw(
        "// In a distributed run each rank writes the output points whose final value it holds."));
    out.push_back(simplec::Stmt{simplec::Stmt::If{std::move(*kept), std::move(*gathered),
                                                  simplec::Expr::raw("_kelvo_mpi_distributed")}});
    // A footprinted variable that is not a local is an input or an output, whose storage is its
    // box. Its element count for two dimensions reads "1L * X_size0 * X_size1".
    for (const auto& [local, points] : footprints_) {
        // Inputs and outputs live in boxes apart from the caller's arrays.
        const bool array = std::none_of(system_->locals.begin(), system_->locals.end(),
                                        [&](const auto& l) { return l.name == local; });
        const std::string name =
            array ? boxed_array_name(gen_->names().variable(local)) : gen_->names().variable(local);
        std::string count = "1L";
        for (unsigned k = 0; k < points.dim(isl::DimType::Out); ++k) {
            count += " * " + name + "_size" + std::to_string(k);
        }
        out.push_back(simplec::Stmt::raw("if (_kelvo_mpi.stats) {"));
        out.push_back(
            simplec::Stmt::raw("\tfprintf(stderr, \"kelvo-mpi rank %d stores %ld values of " +
                               local + "\\n\", _kelvo_mpi.rank, (long)(" + count + "));"));
        out.push_back(simplec::Stmt::raw("}"));
    }
    out.push_back(simplec::Stmt::raw("if (_kelvo_mpi.stats) {"));
    out.push_back(simplec::Stmt::raw("\tfprintf(stderr, \"kelvo-mpi rank %d exchanged for %.6f "
                                     "s\\n\", _kelvo_mpi.rank, _kelvo_mpi.seconds);"));
    out.push_back(simplec::Stmt::raw("}"));
    // _kelvo_mpi_end frees only the state's three arrays; the message buffers were freed by the
    // last exchange step or gather mode.
    out.push_back(simplec::Stmt::raw("_kelvo_mpi_end(&_kelvo_mpi);"));
    return out;
}

// Returns the C runtime of the distribution, with the element type and its MPI datatype spliced
// in. With first 0, last 9 and 4 ranks, n is 10 and block is 3, so rank 3 gets 9..11, past the
// last iteration. With n 0, block is 0 and every block is empty (hi = lo - 1).
std::string MpiGeneration::runtime() const {
    // The tables of input and output files in the runtime have at least one entry, since a C array
    // may not have zero length.
    const std::string e = c_type_name(gen_->element_type());
    const std::string t = mpi_type(gen_->element_type());
    // _kelvo_mpi_read_box copies one innermost row at a time. With dims 2, extent {_, 10}, min {2,
    // 3} and size {4, 5}, row 1 starts at element (2 + 1) * 10 + 3 = 33 of the file and lands at
    // box + 5. Any size not above 0 returns success without opening the file.
    return R"(// Distribution over MPI ranks
// Rank q runs the iterations [first + q * block, first + (q + 1) * block - 1] of the distributed
// dimension. A message slot 2 * q + 0 holds what this rank sends to rank q, 2 * q + 1 what it
// receives from rank q.
typedef struct {
	int rank;
	int ranks;
	long first;
	long block;
	int pending;
	// Set by the environment variable KELVO_MPI_STATS: each rank reports on standard error what
	// it sends and receives at each exchange and how much storage it holds.
	int stats;
	long sent;
	long received;
	// The time spent in exchanges.
	double seconds;
	long* count;
	)" +
           e + R"(** buffer;
	MPI_Request* requests;
} _kelvo_mpi_state;

static inline void _kelvo_mpi_fail(const char* what) {
	fprintf(stderr, "kelvo: %s\n", what);
	MPI_Abort(MPI_COMM_WORLD, 1);
}

static inline int _kelvo_mpi_start(_kelvo_mpi_state* s, long first, long last) {
	MPI_Comm_rank(MPI_COMM_WORLD, &s->rank);
	MPI_Comm_size(MPI_COMM_WORLD, &s->ranks);
	const long n = last >= first ? last - first + 1 : 0;
	s->first = first;
	s->block = (n + s->ranks - 1) / s->ranks;
	s->pending = 0;
	s->stats = getenv("KELVO_MPI_STATS") != NULL && getenv("KELVO_MPI_STATS")[0] != '\0';
	s->sent = 0;
	s->received = 0;
	s->seconds = 0;
	s->count = (long*)calloc(2 * (size_t)s->ranks, sizeof(long));
	s->buffer = ()" +
           e + R"(**)calloc(2 * (size_t)s->ranks, sizeof()" + e + R"(*));
	s->requests = (MPI_Request*)calloc(2 * (size_t)s->ranks, sizeof(MPI_Request));
	if (s->count == NULL || s->buffer == NULL || s->requests == NULL) {
		free(s->count);
		free(s->buffer);
		free(s->requests);
		return 0;
	}
	return 1;
}

static inline long _kelvo_mpi_lo(const _kelvo_mpi_state* s, int q) {
	return s->first + (long)q * s->block;
}

static inline long _kelvo_mpi_hi(const _kelvo_mpi_state* s, int q) {
	return s->first + (long)(q + 1) * s->block - 1;
}

// The block of the rank that sends (or receives) the message of `slot`: its first iteration with
// `hi` 0, its last with `hi` 1.
static inline long _kelvo_mpi_from(const _kelvo_mpi_state* s, int slot, int hi) {
	const int q = slot % 2 == 0 ? s->rank : slot / 2;
	return hi ? _kelvo_mpi_hi(s, q) : _kelvo_mpi_lo(s, q);
}

static inline long _kelvo_mpi_to(const _kelvo_mpi_state* s, int slot, int hi) {
	const int q = slot % 2 == 0 ? slot / 2 : s->rank;
	return hi ? _kelvo_mpi_hi(s, q) : _kelvo_mpi_lo(s, q);
}

static inline int _kelvo_mpi_active(const _kelvo_mpi_state* s, int step, int slot) {
	if (slot / 2 == s->rank) {
		return 0;
	}
	if (step == 0) {
		return 1;
	}
	return s->count[slot] > 0 && slot % 2 == (step == 1 ? 0 : 1);
}

// After step 0 every buffer is allocated and every receive posted; after step 1 every send is
// posted and all of them complete; after step 2 the buffers are freed.
static inline void _kelvo_mpi_after(_kelvo_mpi_state* s, int step) {
	int slot;
	for (slot = 0; slot < 2 * s->ranks; ++slot) {
		if (slot / 2 == s->rank || s->count[slot] == 0) {
			continue;
		}
		if (step == 0) {
			if (slot % 2 == 0) {
				s->sent += s->count[slot];
			} else {
				s->received += s->count[slot];
			}
			if (s->count[slot] > INT_MAX) {
				_kelvo_mpi_fail("a message between two ranks is too large");
			}
			s->buffer[slot] = ()" +
           e + R"(*)malloc(sizeof()" + e + R"() * (size_t)s->count[slot]);
			if (s->buffer[slot] == NULL) {
				_kelvo_mpi_fail("cannot allocate a message buffer");
			}
			if (slot % 2 == 1) {
				MPI_Irecv(s->buffer[slot], (int)s->count[slot], )" +
           t + R"(, slot / 2, 0, MPI_COMM_WORLD, &s->requests[s->pending++]);
			}
		} else if (step == 1 && slot % 2 == 0) {
			MPI_Isend(s->buffer[slot], (int)s->count[slot], )" +
           t + R"(, slot / 2, 0, MPI_COMM_WORLD, &s->requests[s->pending++]);
		} else if (step == 2) {
			free(s->buffer[slot]);
			s->buffer[slot] = NULL;
			s->count[slot] = 0;
		}
	}
	if (step == 1) {
		MPI_Waitall(s->pending, s->requests, MPI_STATUSES_IGNORE);
		s->pending = 0;
	}
}

// Whether the gathering of rank q's points runs `mode` on this rank (0 counts, 1 packs on rank
// q, 2 unpacks on rank 0, 3 copies rank 0's points on rank 0); allocates the buffer of the total
// count, and receives into it first.
static inline int _kelvo_mpi_gathering(_kelvo_mpi_state* s, int q, int mode, long total, )" +
           e + R"(** buffer) {
	if (mode == 0) {
		return 1;
	}
	if (mode == 3) {
		return s->rank == 0;
	}
	if (total == 0 || (mode == 1 && s->rank != q) || (mode == 2 && s->rank != 0)) {
		return 0;
	}
	if (total > INT_MAX) {
		_kelvo_mpi_fail("a message between two ranks is too large");
	}
	*buffer = ()" +
           e + R"(*)malloc(sizeof()" + e + R"() * (size_t)total);
	if (*buffer == NULL) {
		_kelvo_mpi_fail("cannot allocate a message buffer");
	}
	if (mode == 2) {
		MPI_Recv(*buffer, (int)total, )" +
           t + R"(, q, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
	}
	return 1;
}

static inline void _kelvo_mpi_gathered(_kelvo_mpi_state* s, int q, int mode, long total, )" +
           e + R"(** buffer) {
	(void)q;
	if (mode == 1) {
		MPI_Send(*buffer, (int)total, )" +
           t + R"(, 0, 1, MPI_COMM_WORLD);
	}
	(void)s;
	free(*buffer);
	*buffer = NULL;
}

// The files of the inputs, set by main; each rank reads the box of each input it reads (none
// when every input is read whole).
__attribute__((unused)) static const char* _kelvo_mpi_input_files[)" +
           std::to_string(std::max<std::size_t>(1, system_->inputs.size())) + R"(];

// Reads the box of `dims` dimensions from `min` of extents `size` out of the row-major file
// `path` of an array of extents `extent` (the first is not needed) into `box`.
static inline int _kelvo_mpi_read_box(const char* path, )" +
           e + R"(* box, int dims, const long* extent, const long* min, const long* size) {
	long rows = 1;
	int k;
	for (k = 0; k < dims; ++k) {
		if (size[k] <= 0) {
			return 1;
		}
		if (k + 1 < dims) {
			rows *= size[k];
		}
	}
	FILE* file = fopen(path, "rb");
	if (file == NULL) {
		return 0;
	}
	const long run = dims > 0 ? size[dims - 1] : 1;
	long r;
	for (r = 0; r < rows; ++r) {
		long rest = r;
		long offset = 0;
		long stride = 1;
		for (k = dims - 1; k >= 0; --k) {
			long at = min[k];
			if (k + 1 < dims) {
				at += rest % size[k];
				rest /= size[k];
			}
			offset += at * stride;
			stride *= extent[k];
		}
		if (fseek(file, offset * (long)sizeof()" +
           e + R"(), SEEK_SET) != 0 || fread(box + r * run, sizeof()" + e +
           R"(), (size_t)run, file) != (size_t)run) {
			fclose(file);
			return 0;
		}
	}
	fclose(file);
	return 1;
}

// Set by main: whether the outputs stay on the ranks that compute them (a run with
// --distributed) instead of being gathered to rank 0, and the files they go to then.
__attribute__((unused)) static int _kelvo_mpi_distributed;
__attribute__((unused)) static const char* _kelvo_mpi_output_files[)" +
           std::to_string(std::max<std::size_t>(1, system_->outputs.size())) + R"(];

static inline void _kelvo_mpi_write_file(const char* path, const void* data, size_t size, size_t count) {
	FILE* file = fopen(path, "wb");
	if (file == NULL || (count > 0 && fwrite(data, size, count, file) != count) || fclose(file) != 0) {
		fprintf(stderr, "kelvo: cannot write the output file %s\n", path);
		MPI_Abort(MPI_COMM_WORLD, 1);
	}
}

// Writes the part of an output this rank holds, the points of the box of `dims` dimensions from
// `min` of extents `size` marked in `held`: `path`.<rank> holds the box's values (row-major, 0
// where another rank holds the final value), `path`.<rank>.held one byte per point of the box (1
// where this rank holds it) and `path`.<rank>.box the box, as text.
static inline void _kelvo_mpi_write_part(const _kelvo_mpi_state* s, const char* path, )" +
           e + R"(* box, const unsigned char* held, int dims, const long* min, const long* size) {
	size_t count = 1;
	int k;
	for (k = 0; k < dims; ++k) {
		count *= size[k] > 0 ? (size_t)size[k] : 0;
	}
	if (box == NULL) {
		count = 0;
	}
	size_t at;
	for (at = 0; at < count; ++at) {
		if (!held[at]) {
			box[at] = 0;
		}
	}
	const size_t length = strlen(path) + 32;
	char* name = (char*)malloc(length);
	if (name == NULL) {
		_kelvo_mpi_fail("cannot allocate a file name");
	}
	snprintf(name, length, "%s.%d", path, s->rank);
	_kelvo_mpi_write_file(name, box, sizeof()" +
           e + R"(), count);
	snprintf(name, length, "%s.%d.held", path, s->rank);
	_kelvo_mpi_write_file(name, held, 1, count);
	snprintf(name, length, "%s.%d.box", path, s->rank);
	FILE* file = fopen(name, "w");
	int written = file != NULL && fprintf(file, "Kelvo: the part of an output held by rank %d of %d\nmin", s->rank, s->ranks) > 0;
	for (k = 0; written && k < dims; ++k) {
		written = fprintf(file, " %ld", box == NULL ? 0 : min[k]) > 0;
	}
	written = written && fprintf(file, "\nsize") > 0;
	for (k = 0; written && k < dims; ++k) {
		written = fprintf(file, " %ld", box == NULL || size[k] < 0 ? 0 : size[k]) > 0;
	}
	written = written && fprintf(file, "\n") > 0;
	if (file != NULL && fclose(file) != 0) {
		written = 0;
	}
	if (!written) {
		fprintf(stderr, "kelvo: cannot write the output file %s\n", name);
		MPI_Abort(MPI_COMM_WORLD, 1);
	}
	free(name);
}

static inline void _kelvo_mpi_end(_kelvo_mpi_state* s) {
	free(s->count);
	free(s->buffer);
	free(s->requests);
}
)";
}

// Returns the C main, which parses --distributed, the parameters and one file per array, allocates
// or checks each array, calls interface.function and writes the outputs. `argc` includes the
// program name, so 2 parameters and 3 arrays need 6.
Result<std::string> MpiGeneration::main_function(const ProgramInterface& interface) const {
    const std::string e = c_type_name(interface.element_type);
    std::string arguments;
    for (const InterfaceParameter& param : interface.parameters) {
        arguments += " " + param.name;
    }
    for (const InterfaceArray& array : interface.arrays) {
        arguments += " " + array.name + (array.role == ArrayRole::Input ? ".in" : ".out");
    }
    // With parameters N and M and arrays A and B this reads "usage: %s [--distributed] N M A.in
    // B.out".
    const std::string usage = "usage: %s [--distributed]" + arguments;
    const std::size_t argc = 1 + interface.parameters.size() + interface.arrays.size();
    // --distributed is removed by copying argv[0] into its place and advancing argv, so every
    // other argument keeps its expected position.
    std::string out =
        R"(// Reading and writing arrays: raw row-major files of the element type, in the machine's byte
// order (little-endian on x86 and ARM), without a header.
static inline int _kelvo_mpi_long(const char* text, long* value) {
	char* end = NULL;
	errno = 0;
	*value = strtol(text, &end, 10);
	return errno == 0 && end != text && *end == '\0';
}

static inline )" +
        e + R"(* _kelvo_mpi_array(const char* path, size_t count, int input) {
	)" +
        e + R"(* data = ()" + e + R"(*)calloc(count > 0 ? count : 1, sizeof()" + e + R"());
	if (data == NULL) {
		_kelvo_mpi_fail("cannot allocate an array");
	}
	if (input) {
		FILE* file = fopen(path, "rb");
		if (file == NULL) {
			fprintf(stderr, "kelvo: cannot open the input file %s\n", path);
			MPI_Abort(MPI_COMM_WORLD, 1);
		}
		const size_t got = fread(data, sizeof()" +
        e + R"(), count, file);
		const int more = fgetc(file) != EOF;
		fclose(file);
		if (got != count || more) {
			fprintf(stderr, "kelvo: the input file %s must hold exactly %zu values of %zu bytes\n", path, count, sizeof()" +
        e + R"());
			MPI_Abort(MPI_COMM_WORLD, 1);
		}
	}
	return data;
}

static inline void _kelvo_mpi_check(const char* path, size_t count) {
	FILE* file = fopen(path, "rb");
	if (file == NULL) {
		fprintf(stderr, "kelvo: cannot open the input file %s\n", path);
		MPI_Abort(MPI_COMM_WORLD, 1);
	}
	const int sized = fseek(file, 0, SEEK_END) == 0;
	const long bytes = ftell(file);
	fclose(file);
	if (!sized || bytes < 0 || (size_t)bytes != count * sizeof()" +
        e + R"()) {
		fprintf(stderr, "kelvo: the input file %s must hold exactly %zu values of %zu bytes\n", path, count, sizeof()" +
        e + R"());
		MPI_Abort(MPI_COMM_WORLD, 1);
	}
}

static inline void _kelvo_mpi_write(const char* path, const )" +
        e + R"(* data, size_t count) {
	FILE* file = fopen(path, "wb");
	if (file == NULL || fwrite(data, sizeof()" +
        e + R"(), count, file) != count || fclose(file) != 0) {
		fprintf(stderr, "kelvo: cannot write the output file %s\n", path);
		MPI_Abort(MPI_COMM_WORLD, 1);
	}
}

// The arguments:)" +
        arguments + R"(: the parameters, then a file for each input and each output.
// Every rank reads the parameters and its part of each input file; rank 0 writes the output
// files. With --distributed first, each rank writes the output points whose final value it holds
// instead, to files of its own (see _kelvo_mpi_write_part).
int main(int argc, char** argv) {
	MPI_Init(&argc, &argv);
	int rank;
	MPI_Comm_rank(MPI_COMM_WORLD, &rank);
	if (argc > 1 && strcmp(argv[1], "--distributed") == 0) {
		_kelvo_mpi_distributed = 1;
		argv[1] = argv[0];
		++argv;
		--argc;
	}
	if (argc != )" +
        std::to_string(argc) + R"() {
		if (rank == 0) {
			fprintf(stderr, ")" +
        usage + R"(\n", argv[0]);
		}
		MPI_Finalize();
		return 2;
	}
)";
    // `arg` starts at 1, past the program name. Each parameter must parse whole as a base-10 long;
    // a bad one ends every rank with status 2, and only rank 0 prints the message.
    std::size_t arg = 1;
    for (const InterfaceParameter& param : interface.parameters) {
        out += "\tlong " + param.c_name + ";\n";
        out += "\tif (!_kelvo_mpi_long(argv[" + std::to_string(arg) + "], &" + param.c_name +
               ")) {\n\t\tif (rank == 0) {\n\t\t\tfprintf(stderr, \"kelvo: the parameter " +
               param.name + " must be an integer, not '%s'\\n\", argv[" + std::to_string(arg) +
               "]);\n\t\t}\n\t\tMPI_Finalize();\n\t\treturn 2;\n\t}\n";
        ++arg;
    }
    std::vector<std::string> call;
    for (const InterfaceParameter& param : interface.parameters) {
        call.push_back(param.c_name);
    }
    std::vector<std::string> frees;
    std::string writes;
    std::size_t input = 0;
    std::size_t output = 0;
    for (const InterfaceArray& array : interface.arrays) {
        // The count is the product over dimensions of max(0, largest index + 1), that is, extents
        // from index 0, checked for size_t overflow; largest indices 9 and 4 give 10 * 5 = 50.
        auto domain = gen_->with_c_params(array.domain.copy());
        auto bounds = domain ? FlatBounds::compute(*domain) : Result<FlatBounds>(failed(domain));
        if (!bounds) {
            return failed(bounds);
        }
        const std::string count = "_kelvo_count_" + array.c_name;
        out += "\tsize_t " + count + " = 1;\n";
        for (std::uint32_t i = 0; i < array.dims; ++i) {
            out += "\tif (__builtin_mul_overflow(" + count + ", (size_t)max(0, (" +
                   bounds->maxs[i] + ") + 1), &" + count +
                   ")) {\n\t\t_kelvo_mpi_fail(\"the array " + array.name +
                   " is too large\");\n\t}\n";
        }
        const std::string data = "_kelvo_data_" + array.c_name;
        const std::string path = "argv[" + std::to_string(arg) + "]";
        // A boxed input is only checked for size here, and its path is recorded at its input
        // index; the function receives NULL for it, and `load` reads its box.
        if (array.role == ArrayRole::Input && footprints_.contains(array.name)) {
            // The function reads the part it needs.
            out += "\t_kelvo_mpi_check(" + path + ", " + count + ");\n";
            out += "\t_kelvo_mpi_input_files[" + std::to_string(input) + "] = " + path + ";\n";
            call.push_back("NULL");
            ++arg;
            ++input;
            continue;
        }
        // Unboxed inputs advance `input` too, keeping the indices in line with `load`.
        input += array.role == ArrayRole::Input ? 1 : 0;
        // Only rank 0 holds the outputs, unless they stay distributed; an input read whole is
        // read by every rank.
        out += "\t" + e + "* " + data + " = _kelvo_mpi_array(argv[" + std::to_string(arg) + "], " +
               (array.role == ArrayRole::Input
                    ? count + ", 1"
                    : "rank == 0 && !_kelvo_mpi_distributed ? " + count + " : 0, 0") +
               ");\n";
        // An output array is full size only on rank 0 when not distributed; elsewhere it gets
        // count 0, and _kelvo_mpi_array allocates a single element.
        if (array.role == ArrayRole::Output) {
            out += "\t_kelvo_mpi_output_files[" + std::to_string(output++) + "] = " + path + ";\n";
            writes += "\t\t_kelvo_mpi_write(argv[" + std::to_string(arg) + "], " + data + ", " +
                      count + ");\n";
        }
        call.push_back(data);
        frees.push_back("\tfree(" + data + ");\n");
        ++arg;
    }
    // The function receives the parameters, then the arrays, in interface order.
    out +=
        "\tconst int status = " + interface.function + "(" + kelvo::text::join(call, ", ") + ");\n";
    // Parameters outside the domain end every rank with status 3 and no abort. Any other non-zero
    // status aborts through _kelvo_mpi_fail: AllocationFailed reports a failed allocation, and
    // every other status a storage that is too large.
    out += "\tif (status == " + std::to_string(static_cast<int>(RunStatus::ParametersOutside)) +
           ") {\n\t\tif (rank == 0) {\n\t\t\tfprintf(stderr, \"kelvo: the parameter values lie "
           "outside the system's parameter domain\\n\");\n\t\t}\n\t\tMPI_Finalize();\n\t\treturn "
           "3;\n\t}\n";
    out += "\tif (status != 0) {\n\t\t_kelvo_mpi_fail(status == " +
           std::to_string(static_cast<int>(RunStatus::AllocationFailed)) +
           " ? \"cannot allocate the storage of a local\" : \"the storage of a local is too "
           "large\");\n\t}\n";
    // Only rank 0 writes the whole outputs, and only when they were gathered.
    out += "\tif (rank == 0 && !_kelvo_mpi_distributed) {\n" + writes + "\t}\n";
    for (const std::string& line : frees) {
        out += line;
    }
    out += "\tMPI_Finalize();\n\treturn 0;\n}\n";
    return out;
}

} // namespace kelvo_codegen
