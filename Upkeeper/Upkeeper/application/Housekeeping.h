// Start-up clean-up of the background mode and after an installation.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace upkeeper {

// Deletes the files "*.upbak" directly in `folder` (left-overs of an
// installation). Returns how many were deleted.
int DeleteUpbakFiles(const std::string& folder);

// Removes version folders under `updateFolder`, keeping the `keep` newest
// (versions compared part by part as numbers) and every folder named in
// `protect` (the installed and the fetched version). Folders whose names are
// no version are left alone. Returns the removed folders' paths.
std::vector<std::string> PruneVersionFolders(const std::string& updateFolder, size_t keep,
                                             const std::set<std::string>& protect);

}  // namespace upkeeper
