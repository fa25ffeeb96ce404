// Short names for qelhost's pseudo-terminals. The driver's port field holds at most 11
// characters and a pty is called /dev/pts/N, so qelhost gives the driver a link such as
// /tmp/qh1234 that points at the pty.
#pragma once

#include <string>

namespace qelhost {

// A name /tmp/qhNNNN that nothing has yet: 11 characters. Each attempt gives another one.
std::string FreeLinkName(unsigned attempt);

// Makes LINK point at TARGET, replacing what LINK was at once (a new link, then a rename), so
// that an open of LINK never finds it missing. False with errno set when it cannot.
bool PointLink(const std::string& link, const std::string& target);

// Makes a new link under a free name pointing at TARGET. Empty with a message when none of 20
// names could be made.
std::string MakeShortLink(const std::string& target, std::string* error);

}  // namespace qelhost
