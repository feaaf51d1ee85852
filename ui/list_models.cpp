/*
 * Backs two flat Qt list models, one of text and one of booleans, each keeping its rows in a
 * private container. Bulk replacement first compares old and new rows and resets the model only
 * when they differ, while single-row edits send the narrower insert or data-changed signals. Row
 * numbers from callers and from Qt pass through one bounds check, so an unknown row gives an empty
 * or false answer.
 */
#include "list_models.hpp"

#include <algorithm>

namespace ui {

namespace {

// The window's delegates read the single role as `modelData`, the same name a plain array gives them.
QHash<int, QByteArray> single_role_names() { return {{Qt::DisplayRole, QByteArrayLiteral("modelData")}}; }

// With a count of 3, rows 0 to 2 pass while -1 and 3 fail; an invalid QModelIndex has row -1 and
// is refused too.
bool is_row(int row, std::size_t count) { return row >= 0 && static_cast<std::size_t>(row) < count; }

}  // namespace

std::string TextListModel::text(int row) const {
    return is_row(row, static_cast<std::size_t>(rows_.size())) ? rows_[row].toStdString() : std::string{};
}

void TextListModel::replace_all(const std::vector<std::string>& rows) {
    // The device scan replaces the rows every few seconds; the same rows again need no redraw.
    const bool same =
        std::equal(rows_.cbegin(), rows_.cend(), rows.cbegin(), rows.cend(),
                   [](const QString& shown, const std::string& row) { return shown == QString::fromStdString(row); });
    // std::equal with both ends given also compares lengths, so a list that only lost its last row
    // counts as changed.
    if (same) {
        return;
    }
    beginResetModel();
    rows_.clear();
    rows_.reserve(static_cast<qsizetype>(rows.size()));
    for (const auto& row : rows) {
        rows_.push_back(QString::fromStdString(row));
    }
    endResetModel();
}

void TextListModel::append(std::string_view row) {
    // With three rows `at` is 3, announced as both first and last new row; Qt requires the
    // announcement before the container grows.
    const int at = row_count();
    beginInsertRows({}, at, at);
    rows_.push_back(QString::fromUtf8(row.data(), static_cast<qsizetype>(row.size())));
    endInsertRows();
}

int TextListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : row_count(); }

QVariant TextListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !is_row(index.row(), static_cast<std::size_t>(rows_.size()))) {
        return {};
    }
    return rows_[index.row()];
}

QHash<int, QByteArray> TextListModel::roleNames() const { return single_role_names(); }

bool ToggleListModel::is_on(int row) const { return is_row(row, rows_.size()) && rows_[row]; }

void ToggleListModel::replace_all(const std::vector<bool>& rows) {
    if (rows == rows_) {
        return;
    }
    beginResetModel();
    rows_ = rows;
    endResetModel();
}

bool ToggleListModel::set(int row, bool on) {
    if (!is_row(row, rows_.size())) {
        return false;
    }
    if (rows_[row] != on) {
        rows_[row] = on;
        const QModelIndex changed = index(row);
        // No role list: the delegates' `modelData` only refreshes on an all-roles change.
        emit dataChanged(changed, changed);
    }
    return true;
}

// The bounds check must come first, since `rows_[row]` is read before `set` makes its own check.
bool ToggleListModel::flip(int row) { return is_row(row, rows_.size()) && set(row, !rows_[row]); }

int ToggleListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : row_count(); }

QVariant ToggleListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !is_row(index.row(), rows_.size())) {
        return {};
    }
    return bool{rows_[index.row()]};
}

QHash<int, QByteArray> ToggleListModel::roleNames() const { return single_role_names(); }

}  // namespace ui
