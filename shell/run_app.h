#pragma once

namespace brenvik::shell {

// The desktop application: the window, the web view with the embedded front end, and the core
// behind it. Returns the process's exit status (101 for every start-up failure, after one line
// on standard error; with a display, the reason is also shown in a message window, and the
// program ends once that is closed). Reads no command-line argument.
int run_app();

}  // namespace brenvik::shell
