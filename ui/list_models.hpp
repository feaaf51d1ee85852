#pragma once
// The two list models the window draws: device names (texts) and channel toggles (booleans).
// UI thread only. Every change notifies the window synchronously through the model's own signals.

#include <QAbstractListModel>
#include <QStringList>

#include <string>
#include <string_view>
#include <vector>

namespace ui {

// Rows of text, e.g. the display names of the output devices.
class TextListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    int row_count() const { return static_cast<int>(rows_.size()); }
    // Text of `row`; "" when there is no such row.
    std::string text(int row) const;
    // Replaces every row at once (one model reset); rows equal to the present ones change nothing.
    void replace_all(const std::vector<std::string>& rows);
    void append(std::string_view row);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QStringList rows_;
};

// One on/off entry per output channel.
class ToggleListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    int row_count() const { return static_cast<int>(rows_.size()); }
    // False when there is no such row.
    bool is_on(int row) const;
    // Replaces every row at once (one model reset); rows equal to the present ones change nothing.
    void replace_all(const std::vector<bool>& rows);
    // Sets one row and sends a row-changed notification; false when `row` is not a row.
    bool set(int row, bool on);
    // Flips one row (on becomes off and off becomes on); false when `row` is not a row.
    bool flip(int row);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<bool> rows_;
};

}  // namespace ui
