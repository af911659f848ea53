// The event loop the programs and the tests run on. Called at the top of main, before the
// QCoreApplication/QApplication exists (the dispatcher is chosen when it is created).
//
// Promises: Qt's own UNIX event dispatcher instead of the glib one, unless QT_NO_GLIB is
// already set in the environment. Why: the socket batches what is written during one run
// of the loop and sends it when the loop is about to block; the glib dispatcher reports
// "about to block" on every iteration, even with posted events waiting, which sends every
// line on its own again, and it writes its wake-up eventfd for almost every posted event.
// Nothing here needs a display.
#pragma once

namespace postrix {

void UseUnixEventDispatcher();

} // namespace postrix
