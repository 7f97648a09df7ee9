// Replacing a file whole: the content goes to a temporary file beside the
// target, which is then renamed over it, so a reader (or a crash, or a signal
// mid-write) sees either the previous complete file or the new one, never a
// torn mix. Both the spec runner's reports and the simulator's state use it.
//
// Example:
//   if (text::Error err = atomicfile::Write("/tmp/report.json", json)) {
//     fmt::print(stderr, "{}\n", err);  // names the step, the file and the cause
//   }
//   // A private file that need not survive a power loss, written fast:
//   text::Error err = atomicfile::Write(state, text, {.mode = 0600, .durable = false});
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/text/error.h"

namespace atomicfile {

struct Options {
  // The file's permissions, less the process's umask (as open(2) would give
  // them), whatever mode the temporary file was created with.
  mode_t mode = 0666;
  // Flush the content to disk before the rename, so the new file also
  // survives a power loss; without it only a crash of the process is covered.
  bool durable = true;
};

// Writes `content` to `path` through a temporary file `<path>.tmp-XXXXXX` in
// the same directory (rename never crosses file systems). Empty content makes
// an empty file. On any failure the temporary file is removed and `path` is
// left as it was; the error names the step and the file:
//   "create a temporary file for PATH: ...", "chmod TMP: ...", "write TMP: ...",
//   "flush TMP: ...", "close TMP: ...", "rename TMP to PATH: ...".
// A directory at `path` fails the rename and stays.
[[nodiscard]] text::Error Write(const std::string& path, const std::string& content,
                                const Options& options = {});

}  // namespace atomicfile
