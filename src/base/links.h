#pragma once
// Symbolic links in front of the files that quarno writes (settings.json, quarno.log).
//
// Anyone who may write the working directory can put a link there. Followed blindly, a link
// would let them have a process running as root overwrite any file. So a link is followed only
// where the kernel's protection of links in shared directories would follow it, or where the
// link's owner also owns what it points to:
//   settings.json (ours) -> conf/live.json (anyone's)          =>  "conf/live.json"
//   settings.json (user) -> /home/user/live.json (user)        =>  "/home/user/live.json"
//   settings.json (user) -> /etc/passwd (root), as root        =>  error
//   quarno.log (user) -> /etc/new-file (absent), as root       =>  error

#include <expected>
#include <string>

namespace quarno {

// The path of the file that `path` names after following its trusted links (chains included),
// `path` itself when it is no link. A missing file is fine; a link to a missing file is
// followed only when the process owns the link. The error names the path and the reason:
//   "settings.json: symbolic link to /etc/passwd not followed: its owner doesn't own the target"
std::expected<std::string, std::string> followTrustedLinks(const std::string& path);

}  // namespace quarno
