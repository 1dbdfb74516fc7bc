// Conversions between JavaScript values and the native values of the Index interface:
// numbers, labels, vectors, label lists and result matrices.
//
// Every reading function goes through Node-API, which rejects a value of the wrong type
// (a non-number, or a hole in an array, read as a number) with the number-expected status;
// that failure is thrown as node-addon-api's Napi::Error, whose JavaScript form is a
// TypeError. Nothing here tests types up front: members test their arguments first.
// Numbers are read with truncation toward zero; the 32-bit readings keep the low 32 bits,
// the 64-bit one gives 0 for NaN and the infinities. All functions run on the JavaScript
// thread and keep no state; the values they create live in the caller's handle scope.
#pragma once

#include <napi.h>

#include <cstdint>
#include <vector>

#include "matrix.h"

namespace quiver {

// The argument tests of the members. An object is an object or a function, never null.
bool isObject(const Napi::Value& value);

std::int32_t toInt32(const Napi::Value& value);
std::uint32_t toUint32(const Napi::Value& value);
// The low 8 bits of the unsigned 32-bit reading: how space and storage type values are read.
std::uint8_t toLow8(const Napi::Value& value);
std::int64_t toInt64(const Napi::Value& value);

// A label is read as a signed 64-bit number whose bits are taken as unsigned, so -1 names
// 2^64 - 1. Towards JavaScript a label becomes the nearest double (exact up to 2^53).
std::uint64_t toLabel(const Napi::Value& value);
Napi::Number labelToNumber(Napi::Env env, std::uint64_t label);

// The elements of a JavaScript array as 32-bit floats (each double rounded to the nearest
// float). The length is read again before each element, so an array that a getter shortens
// ends the vector early.
std::vector<float> jsArrayToVector(const Napi::Array& array);

// A new JavaScript array of the vector's elements, widened to numbers.
Napi::Array vectorToJsArray(Napi::Env env, const std::vector<float>& vector);

// The elements of a JavaScript array read as labels; there is no type test of its own, so a
// non-number element fails the Node-API conversion.
std::vector<std::uint64_t> jsArrayToLabels(const Napi::Array& array);

// A new JavaScript array of labels as numbers.
Napi::Array labelsToJsArray(Napi::Env env, const std::vector<std::uint64_t>& labels);

// A new array with one new inner array per matrix row, holding the row's elements as
// numbers (labels converted as by labelToNumber).
Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<float>& matrix);
Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<std::uint64_t>& matrix);

}  // namespace quiver
