// A name from outside (a path given, a folder found in the crash folder) as
// messages quote it on a terminal: a control character in it would move the
// cursor, clear the screen or forge a line of its own, so each is shown as
// \xNN, and a backslash as \\ so the result reads one way only.
#pragma once

#include <string>
#include <string_view>

std::string EscapedName(std::string_view Name);
