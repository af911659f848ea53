/*
 * Shows SentEmailQ in the main window's grid and reads it again when the start date changes.
 * SentMailModel copies every query row into strings on Reload, in the order of its column table,
 * so the grid shows that snapshot until the next Reload or Clear. TSentMailList connects the date
 * editor's dateChanged signal to a handler. The handler asks the data module to open the list from
 * that date and then reloads the model. A failure empties the grid and is shown in a message box,
 * except while SetStartDateQuietly runs.
 */
#include "app/SentMailList.h"

#include "app/MainForm.h"
#include "data/DataModule.h"
#include "dispatch/MailLog.h"
#include "platform/MessageBox.h"

#include <QDateEdit>
#include <QHeaderView>
#include <QTableView>

namespace postrix {

// The table is built once and shared by the model and the list. Its index order is the grid's
// column order, and index 0 is the ID column that the list hides.
const QVector<SentMailModel::Column>& SentMailModel::Columns()
{
    static const QVector<Column> columns{
        {"ID", "ID", 0, false},
        {"ToAddr", "Címzett", 149, false},
        {"Uzenet", "Üzenet szöveg", 285, true},
        {"Subject", "Tárgy", 300, false},
        {"SendTime", "SendTime", 0, false},
        {"Processed", "Processed", 0, false},
        {"SentFiles", "SentFiles", 300, true},
    };
    return columns;
}

void SentMailModel::Reload(TDM& dm)
{
    beginResetModel();
    rows_.clear();
    auto& q = dm.SentEmailQ;
    for (q.first(); !q.eof(); q.next()) {
        QStringList row;
        for (const Column& c : Columns()) {
            const TDbField* f = q.findField(c.field);
            // A field the query lacks gives an empty cell instead of an error. Each value passes
            // through MailLog::shownText before it is stored.
            row << (f ? QString::fromStdString(MailLog::shownText(f->asString())) : QString());
        }
        rows_.push_back(row);
    }
    endResetModel();
}

void SentMailModel::Clear()
{
    beginResetModel();
    rows_.clear();
    endResetModel();
}

int SentMailModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int SentMailModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(Columns().size()); }

QVariant SentMailModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    // The display text and the tooltip are the same text.
    QString text = rows_[index.row()][index.column()];
    // Stored line ends are CR LF; the cell breaks lines on LF only.
    if (Columns()[index.column()].multiLine)
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QChar('\r'), QChar('\n'));
    return text;
}

QVariant SentMailModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    // Vertical headers stay visible but show no text.
    if (orientation == Qt::Vertical)
        return QString(); // the row indicator column, without numbers
    return QString::fromUtf8(Columns()[section].caption);
}

Qt::ItemFlags SentMailModel::flags(const QModelIndex& index) const
{
    // Cells can be selected but never edited.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

TSentMailList::TSentMailList(TMainForm& form, TDM& dm) : form_(form), dm_(dm)
{
    QTableView* grid = form_.EmailGrid;
    grid->setModel(&model_);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setWordWrap(true);
    grid->verticalHeader()->setVisible(true);
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    const auto& columns = SentMailModel::Columns();
    for (int i = 0; i < columns.size(); ++i)
        if (columns[i].width > 0)
            grid->setColumnWidth(i, columns[i].width);
    // The ID stays in the model but is hidden in the grid.
    grid->setColumnHidden(0, true);
    QObject::connect(form_.EmailListaStartTime, &QDateEdit::dateChanged, grid,
                     [this](QDate) { EmailListaStartTimePropertiesEditValueChanged(); });
}

void TSentMailList::EmailListaStartTimePropertiesEditValueChanged()
{
    const QDate d = form_.EmailListaStartTime->date();
    try {
        // QDate's parts are converted field by field into a std::chrono::year_month_day for the
        // data module.
        dm_.OpenSentEmailList(std::chrono::year_month_day{
            std::chrono::year(d.year()), std::chrono::month(unsigned(d.month())), std::chrono::day(unsigned(d.day()))});
        model_.Reload(dm_);
    } catch (const std::exception& e) {
        // A failed open empties the grid rather than leaving rows from an earlier date.
        model_.Clear();
        if (!quiet_)
            ShowMessage(e.what());
    }
}

void TSentMailList::SetStartDateQuietly(QDate date)
{
    // setDate runs the handler synchronously through dateChanged, so quiet_ covers it. The
    // catch-all stops an escaping exception from leaving quiet_ set to true.
    quiet_ = true;
    try {
        form_.EmailListaStartTime->setDate(date); // emits dateChanged only when it differs
    } catch (...) {
    }
    quiet_ = false;
}

} // namespace postrix
