// The user's own folders (home, configuration, data, after the XDG base directory rules) and the
// checks that keep per-user files out of folders another user could have made or could write in
// (the registry's, the window messages', the desktop entries'). Not installed; only the platform
// library's sources (platform/<facility>/*.cpp) include it.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace plat::detail {

// $HOME when set, else the home of the effective user in the user database; empty with why set when
// there is neither. There is no fallback to a shared folder such as /tmp.
std::string userHome(std::string& why);
// $XDG_CONFIG_HOME when it is an absolute path (the XDG rule: a relative one is ignored), else
// <home>/.config; empty with why set.
std::string userConfigHome(std::string& why);
// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share; empty with why set.
std::string userDataHome(std::string& why);

// The one check of a folder or file that holds the user's files. It passes (empty result) when the
// effective user owns it and no one else may write in it: no write for others, and group write only
// where the group is the user's own private group (desktops with umask 002 make such folders). Else
// the reason, to follow the path in a message: "belongs to user N (not this user)", "may be written
// by others (mode 0775)".
std::string notUsersAlone(const struct stat& st);

// Empty when folder is private: a folder (or a link to one, when the link is the user's or root's)
// that passes notUsersAlone. Else the reason, starting with the folder's path.
std::string notPrivateFolder(const std::string& folder);

// Creates base and the folders below it down to path where they are missing (mode 0700), and checks
// each of them with notPrivateFolder. Empty when all pass; else the reason for the first that does
// not, or that path is not inside base.
std::string makePrivateFolders(const std::string& base, const std::string& path);

// Writes a line on stderr once per process: the same text again is not written.
void logOnce(const std::string& line);

// Whether a process of this id exists, one of another user included (kill(pid, 0) refused with
// EPERM still means it exists).
bool processExists(pid_t pid);

} // namespace plat::detail
