#pragma once
// Replacing a file's content so that a failure or a crash never leaves it torn, and clearing
// away the temporary files that killed writers left beside it.
//
// The new text goes to a temporary file beside the file, which the writer holds locked (flock)
// while it writes, flushes and renames it over the file. The names are unique to each start of
// the program, not to its process id, which repeats (every container's first process is 1):
//   "conf/live.json" => "conf/.live.json.<16 hex digits, random per start>.<n>.tmp"
// Earlier versions named them after the writer's process id, ".live.json.<pid>.<n>.tmp".

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace quarno {

// Replaces the content of the regular file `path` (which needn't exist yet) with `text`. Nothing
// when the new text is in place; the errno of the failure when the file is as it was (EACCES
// for a read-only file, EISDIR or EINVAL for what isn't a regular file, which are not
// replaced). A new file gets `newFileMode` less the umask; an existing one keeps its mode and,
// where the process may set it, its owner.
//
// Only where the directory takes no new file at all (it refuses us: EACCES; or it lies on a
// read-only mount, with the file mounted writable into it: EROFS), or where the file is a mount
// point that no rename can replace (a file bound into a writable directory, as a container's
// volume: EBUSY or EXDEV; the temporary file is removed again), is an existing file rewritten
// where it stands. Even then the room for the new text is taken before a byte changes, so a
// full disk fails the write with the file as it was; only a crash in the middle can tear it.
// Every other failure to make the temporary file (no space, no inode, a quota, no descriptor)
// fails the write.
std::expected<void, int> replaceFile(const std::string& path, std::string_view text, mode_t newFileMode = 0644);

// Removes the temporary files beside `path` that no live writer holds: those of writers that
// were killed or crashed, in either name form, whatever their process id was. A temporary file
// that a writer of another process still holds locked stays. An earlier version's writer takes
// no lock, so a file in the old form stays while a process of its id (other than ours) lives.
void removeAbandonedTemporaries(const std::string& path);

}  // namespace quarno
