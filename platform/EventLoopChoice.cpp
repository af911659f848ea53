// Chooses Qt's UNIX event dispatcher (see EventLoopChoice.h).
#include "platform/EventLoopChoice.h"

#include <QByteArray>
#include <QtGlobal>

namespace postrix {

void UseUnixEventDispatcher()
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", QByteArrayLiteral("1"));
}

} // namespace postrix
