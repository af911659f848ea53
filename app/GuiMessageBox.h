// Shows the program's message boxes as real modal dialogs when a display exists; with the
// offscreen or minimal platform the windowless default (answer at once) stays in place.
#pragma once

namespace postrix {

// Returns true when the dialog version was installed.
bool InstallGuiMessageBox();

} // namespace postrix
