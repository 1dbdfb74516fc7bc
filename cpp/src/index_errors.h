// The three failures of the index that callers may want to tell apart from other runtime
// errors. Each carries its full English message; the binding turns every one into a plain
// JavaScript Error with that message.
#pragma once

#include <stdexcept>
#include <string>

namespace quiver {

// A new label was offered to a graph whose every slot is in use.
class IndexFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A capacity below the number of elements already stored was requested.
class IndexCannotBeShrunkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A query found fewer results than it asked for.
class RecallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quiver
