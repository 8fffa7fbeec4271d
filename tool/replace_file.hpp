// Saving the result: the output file replaced whole, keeping what writing
// into the existing file would have kept.
#pragma once

#include <string>
#include <vector>

namespace bandfocus {

// Where writing to `path` would end up: the final target of a chain of
// symbolic links (relative links resolved from their own folder), or
// `path` itself. Empty when a link may not be followed: one in a sticky
// world-writable folder that belongs neither to the user running the tool
// nor to the folder's owner (the kernel's protected_symlinks rule, applied
// here whether or not the kernel does), or a chain too long to be real.
std::string resolveOutput(const std::string& path);

// Puts `bytes` at `path`, in this order of choices:
//  1. `path` is resolved as above; a refused link writes nothing.
//  2. An existing target that is not a regular file, or that the user may
//     not write, is left alone: the save fails.
//  3. The bytes go to a new file in the target's folder, flushed to disk,
//     with the existing target's permission bits (and its owner and group
//     where the user may set them; 0666 less the umask for a new one), and
//     the new file is renamed over the target: the name holds the old file
//     or the whole new one, whatever happens.
//  4. Where no new file can be made in that folder but the target exists
//     and may be written, the bytes are written into it in place and
//     flushed: not atomic, but what writing in place always did.
// SIGINT, SIGTERM and SIGHUP wait until the save is done, so they leave no
// temporary file behind. On failure nothing is left behind and an existing
// file is untouched (but for a failure halfway through step 4).
bool replaceFile(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace bandfocus
