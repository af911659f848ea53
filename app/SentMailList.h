// The sent-mail list: the grid over SentEmailQ (read-only, multi-line cells, rows as tall
// as their text) and the start-date filter that re-reads it whenever the date changes.
// A cell shows at most the first 2,000 characters of its text, as the status pane does.
#pragma once

#include <QAbstractTableModel>
#include <QDate>
#include <QStringList>
#include <QVector>

namespace postrix {

class TDM;
class TMainForm;

// A snapshot of SentEmailQ's rows in the grid's column order.
class SentMailModel : public QAbstractTableModel {
public:
    struct Column {
        const char* field;
        const char* caption;
        int width; // 0: the view's default
        bool multiLine;
    };
    static const QVector<Column>& Columns();

    void Reload(TDM& dm);
    void Clear();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QVector<QStringList> rows_;
};

class TSentMailList {
public:
    TSentMailList(TMainForm& form, TDM& dm);

    // The date editor's value-changed handler: re-reads the list from the editor's date.
    // An error is shown in a message box, unless the activation set the date, which
    // swallows it; the grid stays empty either way.
    void EmailListaStartTimePropertiesEditValueChanged();
    // Sets the date editor to `date`, swallowing any error of the list it re-reads.
    void SetStartDateQuietly(QDate date);

    SentMailModel& Model() { return model_; }

private:
    TMainForm& form_;
    TDM& dm_;
    SentMailModel model_;
    bool quiet_ = false;
};

} // namespace postrix
