#pragma once

// Every handle type of the isl access layer.
#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/ast.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/error.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/polynomial.hpp"
#include "kelvo/isl/schedule.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/isl/space.hpp"
#include "kelvo/isl/union_map.hpp"
#include "kelvo/isl/val.hpp"
