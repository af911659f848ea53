/*
 * Turns the configuration file into dispatch settings and adapts the main window to the
 * dispatcher's view interface. DispatchSettingsFromIni starts from DispatchSettings' defaults and
 * overrides only what the loaded configuration supplies; the retry and watchdog readers receive
 * s.Notes to add their remarks. TMainController routes the form's activation and send-next hooks
 * to the list and the dispatcher. It answers each view call by showing, hiding or filling the
 * form's widgets, and keeps progress at 64-bit width while the bar gets an int.
 */
#include "app/MainController.h"

#include "app/MainForm.h"
#include "data/DeliveryJournal.h"
#include "data/QuendralConfig.h"
#include "platform/os/SystemInfo.h"

#include <QApplication>
#include <QDateEdit>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <algorithm>
#include <climits>

namespace postrix {

namespace {

// A key of section "Email", or nullopt when the file does not have it.
std::optional<std::string> EmailValue(const QuendralConfig& ini, const std::string& key)
{
    static const std::string absent(1, '\x7f'); // no value read from a file is this
    std::string value = ini.EmailSetting(key, absent);
    return value == absent ? std::nullopt : std::optional<std::string>(std::move(value));
}

} // namespace

DispatchSettings DispatchSettingsFromIni()
{
    DispatchSettings s;
    // Without a loaded configuration every field keeps its default.
    if (!HasIniConfig())
        return s;
    const QuendralConfig& ini = IniConfig();
    s.MsSqlServer = ini.MsSqlServer;
    if (!ini.DataBaseName.empty())
        s.DataBaseName = ini.DataBaseName;
    s.PemPassPhrase = ini.EmailSetting("PemPassPhrase", s.PemPassPhrase);
    // Only an explicit "0" turns peer verification off. A missing key or any other text keeps it
    // on.
    s.VerifyPeer = ini.EmailSetting("VerifyPeer", "1") != "0";
    s.MailCharSet = ini.EmailSetting("MailCharSet", s.MailCharSet);
    // Read as an integer through a separate IniFile on the same file. A missing key reads as 0 and
    // leaves header encoding off.
    s.EncodeHeaders = IniFile(ini.fileName()).readInteger(QuendralConfig::kEmailSection, "EncodeHeaders", 0) != 0;
    s.Retry = ReadRetrySettings(EmailValue(ini, "RetryDelaySeconds"), EmailValue(ini, "RetryMaxDelaySeconds"), s.Notes);
    // The arguments give 10 s as the default and 1 s and 3600 s as the bounds.
    s.Watchdog = SecondsSetting("WatchdogSeconds", EmailValue(ini, "WatchdogSeconds"), std::chrono::seconds(10),
                                std::chrono::seconds(1), std::chrono::seconds(3600), s.Notes);
    s.Journal = DeliveryJournalPlace(ini, ExecutableFolder());
    return s;
}

TMainController::TMainController(TMainForm& form, TDM& dm, DispatchSettings settings)
    : form_(form), List(form, dm), Dispatcher(dm, *this, std::move(settings))
{
    form_.OnFormActivate = [this] { FormActivate(); };
    form_.OnSendNextEmail = [this] { Dispatcher.SendNextEmail(); };
}

void TMainController::FormActivate()
{
    List.SetStartDateQuietly(QDate::currentDate().addDays(-3));
    Dispatcher.Activate();
}

void TMainController::ClearStatus() { form_.ClearStatusLines(); }

void TMainController::ShowStatus()
{
    form_.EmailStatus->show();
    form_.EmailStatusHead->show();
    form_.EmailStatus->raise();
    form_.EmailStatusHead->raise();
}

void TMainController::HideSession()
{
    form_.EmailStatus->hide();
    form_.EmailStatusHead->hide();
    form_.ProgressBar->hide();
}

void TMainController::SetProgressPosition(std::int64_t position)
{
    // The full position is kept for ProgressPosition(); only the bar's copy is capped. For
    // example, position 5,000,000,000 with maximum 1000 stores the full value and shows 1000.
    progress_ = position;
    form_.SetProgressPosition(int(std::min<std::int64_t>(position, form_.ProgressBar->maximum())));
}

void TMainController::SetProgressMax(std::int64_t max)
{
    // Clamped before narrowing, so a negative or over-large maximum cannot wrap into a wrong int
    // range.
    form_.ProgressBar->setRange(0, int(std::clamp<std::int64_t>(max, 0, INT_MAX)));
}

void TMainController::ShowProgress() { form_.ProgressBar->show(); }
void TMainController::Beep() { QApplication::beep(); }
QTimer& TMainController::EmailTimeOut() { return form_.EmailTimeOut; }
void TMainController::PostSendNextEmail() { form_.PostMessage(WM_SENDNEXTEMAIL); }

void TMainController::EndProgram()
{
    // exit() asks the running event loop to return 0. WM_ENDPROGRAM is posted as well; if it is
    // delivered, the form ends the program through Halt(0).
    QCoreApplication::exit(0);
    form_.PostMessage(WM_ENDPROGRAM);
}

} // namespace postrix
