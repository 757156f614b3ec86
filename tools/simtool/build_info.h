// The tool's version (the project's) and the commit it was built from, as
// `git describe --dirty` gives it; written at build time.
#pragma once

namespace simtool {

extern const char* const kToolVersion;
extern const char* const kToolCommit;

}  // namespace simtool
