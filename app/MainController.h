// Joins the main window to the mail dispatch: the window is the dispatch's view (status
// pane, progress bar, watchdog, private messages), every activation resets the list's start
// date and takes the next mail, and WM_USER + 1 takes the next mail.
#pragma once

#include "app/SentMailList.h"
#include "dispatch/MailDispatcher.h"

namespace postrix {

class TMainForm;

// The dispatch values of the run's configuration file (section "Database" as derived at
// start, and the program's own section "Email").
DispatchSettings DispatchSettingsFromIni();

class TMainController final : public DispatchView {
public:
    TMainController(TMainForm& form, TDM& dm, DispatchSettings settings);

    // On every activation: the start date becomes three days ago, then the next mail
    // (every row waiting for a retry is due at once).
    void FormActivate();

private:
    TMainForm& form_; // first: the dispatcher's constructor already uses the view

public:
    TSentMailList List;
    TMailDispatcher Dispatcher;

    void ClearStatus() override;
    void ShowStatus() override;
    void HideSession() override;
    void SetProgressPosition(std::int64_t position) override;
    std::int64_t ProgressPosition() const override { return progress_; }
    void SetProgressMax(std::int64_t max) override;
    void ShowProgress() override;
    void Beep() override;
    QTimer& EmailTimeOut() override;
    void PostSendNextEmail() override;
    void EndProgram() override;

private:
    std::int64_t progress_ = 0;
};

} // namespace postrix
