// Ids between JavaScript and the Index interface: one id, lists of ids and the allow-lists of
// filtered queries. A number id is an integer from 0 to kMaxNumberId, the range in which
// every number names exactly one id; a BigInt id is any value from 0 to 2^64 - 1. Towards
// JavaScript an id is a number when it fits that range, else a BigInt. JavaScript thread
// only; the values made live in the caller's handle scope.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "index/index.h"

namespace quiver {

constexpr std::uint64_t kMaxNumberId = (std::uint64_t{1} << 53) - 1;

// Whether value can be an id: a number or a BigInt.
bool isIdValue(const Napi::Value& value);

// Reads one id; `what` names it in messages, e.g. "getVector() id". A number that is not an
// integer from 0 to 2^53 - 1 (fractions, negatives, NaN, infinities) or a BigInt outside
// [0, 2^64 - 1] throws a RangeError stating both ranges; any other type throws the TypeError
// "{what} must be a number or a BigInt; got {type}.".
std::uint64_t toId(const Napi::Value& value, const std::string& what);

// The one id argument of a member such as getVector(id): unless it is a number or a BigInt,
// throws the TypeError "{member} missing required argument: 'id' (a number)"; else reads it
// as toId does, named "{member} id".
std::uint64_t toIdArgument(const Napi::Value& value, const char* member);

// Whether value is a list of ids: an array (of numbers and BigInts), a BigUint64Array or a
// Float64Array.
bool isIdList(const Napi::Value& value);

// Reads a list of ids (isIdList must hold). Array elements are read as by toId and named
// "{member} ids[{i}]" in messages; Float64Array elements follow the number rule; the
// elements of a BigUint64Array are taken as they are. An array's length is read again before
// each element.
std::vector<std::uint64_t> toIdList(const Napi::Value& value, const std::string& member);

// Reads the allow-list of a filtered query: an id list (isIdList) read as toIdList reads it,
// or a Set whose values are read as by toId, in iteration order. Element i is named
// "{what}[{i}]" in messages, e.g. "query() options.filter[3]". Any other value throws the
// TypeError "{what} must be an array, a Float64Array, a BigUint64Array or a Set of ids; got
// {type}.". Ids need not be in the index: the query never matches the others. Arrays and
// Sets of numbers are copied by the JavaScript fast path when it is installed
// (fast_paths.h), with the same ids and errors.
IdFilter toIdFilter(const Napi::Value& value, const std::string& what);

// An id towards JavaScript: a number when it is at most kMaxNumberId, else a BigInt, so that
// every id comes back exactly and an index holding only small ids never shows a BigInt.
Napi::Value idToJs(Napi::Env env, std::uint64_t id);

}  // namespace quiver
