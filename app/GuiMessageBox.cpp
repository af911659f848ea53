// QMessageBox behind the replaceable message-box function.
#include "app/GuiMessageBox.h"

#include "platform/MessageBox.h"

#include <QApplication>
#include <QMessageBox>

namespace postrix {
namespace {

// Maps the portable default-button value to Qt's. The return after the switch covers only a value
// outside the enum, which becomes Ok.
QMessageBox::StandardButton toQt(MsgBoxResult r)
{
    switch (r) {
    case MsgBoxResult::Ok: return QMessageBox::Ok;
    case MsgBoxResult::Cancel: return QMessageBox::Cancel;
    case MsgBoxResult::Yes: return QMessageBox::Yes;
    case MsgBoxResult::No: return QMessageBox::No;
    }
    return QMessageBox::Ok;
}

// Each button set becomes a combination of Qt standard-button flags. An unknown value gives a
// single Ok.
QMessageBox::StandardButtons buttonsOf(MsgBoxButtons b)
{
    switch (b) {
    case MsgBoxButtons::Ok: return QMessageBox::Ok;
    case MsgBoxButtons::OkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case MsgBoxButtons::YesNo: return QMessageBox::Yes | QMessageBox::No;
    case MsgBoxButtons::YesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    }
    return QMessageBox::Ok;
}

// Error is the only entry whose Qt name differs: it maps to QMessageBox::Critical.
QMessageBox::Icon iconOf(MsgBoxIcon i)
{
    switch (i) {
    case MsgBoxIcon::None: return QMessageBox::NoIcon;
    case MsgBoxIcon::Information: return QMessageBox::Information;
    case MsgBoxIcon::Warning: return QMessageBox::Warning;
    case MsgBoxIcon::Error: return QMessageBox::Critical;
    case MsgBoxIcon::Question: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

// Any value other than the four standard buttons yields the fallback. InstallGuiMessageBox passes
// the request's default button as that fallback.
MsgBoxResult fromQt(int button, MsgBoxResult fallback)
{
    switch (button) {
    case QMessageBox::Ok: return MsgBoxResult::Ok;
    case QMessageBox::Cancel: return MsgBoxResult::Cancel;
    case QMessageBox::Yes: return MsgBoxResult::Yes;
    case QMessageBox::No: return MsgBoxResult::No;
    default: return fallback; // closed by the window manager
    }
}

} // namespace

// Installs the dialog only under a QApplication, which widgets need, on a platform other than
// offscreen or minimal. Otherwise it returns false and the current message-box function stays in
// place.
bool InstallGuiMessageBox()
{
    const QString platform = QGuiApplication::platformName();
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || platform == "offscreen" || platform == "minimal")
        return false;
    // Each request builds a stack-local modal box parented to the active window. An empty caption
    // falls back to the application's display name. Line breaks are normalised before the text is
    // shown.
    setMessageBoxFunction([](const MessageBoxRequest& r) {
        QMessageBox box(iconOf(r.icon),
                        r.caption.empty() ? QApplication::applicationDisplayName() : QString::fromStdString(r.caption),
                        QString::fromStdString(normalizeLineBreaks(r.text)), buttonsOf(r.buttons),
                        QApplication::activeWindow());
        box.setDefaultButton(toQt(r.defaultButton));
        return fromQt(box.exec(), r.defaultButton);
    });
    return true;
}

} // namespace postrix
