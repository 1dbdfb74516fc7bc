// FileKinds: which files a file stream takes (streams.h). Opening a pipe waits for the other
// end, and reading or writing one may wait for ever; a thread that must never wait so (a
// Promise member's, which its environment's teardown joins) takes regular files only.
#pragma once

namespace quiver {

enum class FileKinds {
  Any,          // regular files, pipes and devices
  RegularOnly,  // regular files: anything else is refused before it is opened or waited on
};

}  // namespace quiver
