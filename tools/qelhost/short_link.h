// Short names for qelhost's pseudo-terminals. The driver's port field holds at most 11
// characters and a pty is called /dev/pts/N, so qelhost gives the driver a link such as
// /run/qhA7x2 that points at the pty.
//
// A name that qelhost gives the driver is never free for another user to take while the
// session lives: the link lies in a folder only the running user can write where there is one
// (/run for root), else in /tmp, whose sticky bit keeps others from removing or renaming it;
// its name is random and made with a retry when it exists; while the line is down it points at
// LineDownTarget() instead of being removed, so that nobody can put a link of their own under
// its name or take the pty number it pointed at.
#pragma once

#include <string>

namespace qelhost {

// "/run" when qelhost runs as root and /run is root's alone, else "/tmp".
std::string LinkFolder();

// A random name FOLDER/qhXXXX (letters and digits): 11 characters.
std::string RandomLinkName();

// Where a link points while its line is down: a path that no user can create.
const char* LineDownTarget();

// Makes LINK point at TARGET, replacing what LINK was at once (a new link under a random name,
// then a rename), so that an open of LINK never finds it missing. False with errno set when it
// cannot.
bool PointLink(const std::string& link, const std::string& target);

// Makes a new link under a random free name pointing at TARGET. Empty with a message when no
// name could be made.
std::string MakeShortLink(const std::string& target, std::string* error);

// Empty when LINK is still the symbolic link this user made (its owner) and points at TARGET;
// else what it is now.
std::string LinkChanged(const std::string& link, const std::string& target);

// LINK is a symbolic link of this user: in the link folder, it is the one qelhost made.
bool LinkIsMine(const std::string& link);

}  // namespace qelhost
