// The version of the suite's executable and the commit it was built from,
// filled in at build time ("unknown" outside a git checkout; "-dirty" when
// tracked files had changes).
#pragma once

namespace e2e {

extern const char* const kVersion;  // "0.1.0"
extern const char* const kCommit;   // "1a2b3c4d5e6f", "1a2b3c4d5e6f-dirty" or "unknown"

}  // namespace e2e
