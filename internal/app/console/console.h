// Console attachment for the roles that print: the program is built without a console
// of its own and borrows its parent's when there is one.
#pragma once

namespace velqor::app::console {

// Attaches to the parent's console; true when there is one to use.
bool Attach();
// Whether the program was started from a console (or with a usable standard output).
bool FromShell();

}  // namespace velqor::app::console
