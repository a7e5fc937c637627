// Clean-up of the bridge's log files of earlier runs.
#pragma once

#include <cstddef>
#include <string>

namespace ferrylink {

// True for file names that begin with `prefix` and end with `suffix`
// (the filter "bridge*.log" is prefix "bridge", suffix ".log").
bool MatchesLogFilter(const std::string& name, const std::string& prefix,
                      const std::string& suffix);

// Moves every matching file of `from` into `to` (created when missing as a
// private log folder), never replacing a file there (the logging layer's
// move; a file whose name is taken stays). As everywhere in the logging
// layer, no link is followed below the state root. Reports each step on
// standard output.
void MoveOldLogs(const std::string& from, const std::string& to, const std::string& prefix,
                 const std::string& suffix);

// Deletes every matching file of `folder` except the `keep` newest by
// last-write time, leaving files that a process still writes (the logging
// layer's deletion). Failures are reported on standard output.
void PruneOldLogs(const std::string& folder, const std::string& prefix, const std::string& suffix,
                  size_t keep);

}  // namespace ferrylink
