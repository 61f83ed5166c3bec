/*
 * Shows report rows in a table view backed by CListModel, which keeps each row's texts, colour
 * code and tag in a vector and tells the view about inserts, removals and resets. CRowDelegate
 * paints every cell itself, asking the list for RowBackground and RowTextColour, so the colours
 * follow m_nCurSel, the selection flag and each row's code rather than the style. CSkinHeaderCtrl
 * paints the column captions. Rows given to AppendLiveRow wait in m_LivePending until a
 * single-shot timer or a direct FlushLiveRows moves them into the model in one insertion.
 * AppendRow and SelectAllRows flush first, so the order of rows and the selection include them.
 */
#include "ui/skin/CustomListCtrl.h"

#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>

#include "ui/skin/SkinColors.h"
#include "ui/skin/SkinFonts.h"

namespace quorvex::ui {

// ------------------------------------------------------------------ model

int CListModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: only the invisible root has children, so a valid parent gets 0 rows here
  // and 0 columns below.
  return parent.isValid() ? 0 : static_cast<int>(m_Rows.size());
}

int CListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_Columns.size());
}

QVariant CListModel::data(const QModelIndex& index, int role) const {
  // A row past the end gives an empty QVariant instead of reading outside the vector.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const ListRow& row = m_Rows[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole: {
      const auto column = static_cast<size_t>(index.column());
      // A row may carry fewer texts than there are columns; the missing cells show as empty
      // strings.
      return column < row.texts.size() ? row.texts[column] : QString();
    }
    case Qt::TextAlignmentRole:
      // The column's horizontal alignment is combined with vertical centring; the delegate reads
      // this back as an int to place its text.
      return QVariant::fromValue(Column(index.column()).align | Qt::AlignVCenter);
    case kColourRole: return row.colour;
    case kDataRole: return row.data;
    default: return {};
  }
}

QVariant CListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Only horizontal sections that exist have captions; the hidden vertical header gets nothing.
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  if (role == Qt::DisplayRole) return Column(section).caption;
  return {};
}

void CListModel::AddColumn(const ListColumn& column) {
  const int at = columnCount();
  beginInsertColumns({}, at, at);
  m_Columns.push_back(column);
  endInsertColumns();
}

int CListModel::Append(ListRow row) {
  const int at = rowCount();
  // Extra texts are dropped, so no row holds more texts than columns: three texts with two columns
  // keep the first two.
  if (row.texts.size() > m_Columns.size()) row.texts.resize(m_Columns.size());
  beginInsertRows({}, at, at);
  m_Rows.push_back(std::move(row));
  endInsertRows();
  return at;
}

// The vector is taken by reference and left empty (rows are moved out, then cleared), which
// FlushLiveRows relies on to empty its pending list.
void CListModel::AppendMany(std::vector<ListRow>& rows) {
  if (rows.empty()) return;
  const int at = rowCount();
  // The whole range is announced at once: 5 rows after 10 existing ones are rows 10..14, so the
  // view updates once instead of five times.
  beginInsertRows({}, at, at + static_cast<int>(rows.size()) - 1);
  for (ListRow& row : rows) {
    if (row.texts.size() > m_Columns.size()) row.texts.resize(m_Columns.size());
    m_Rows.push_back(std::move(row));
  }
  endInsertRows();
  rows.clear();
}

void CListModel::SetRow(int row, ListRow value) {
  if (row < 0 || row >= rowCount()) return;
  m_Rows[static_cast<size_t>(row)] = std::move(value);
  // Texts may change in any column, so the row is reported changed from column 0 to the last.
  emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

void CListModel::Remove(int row) {
  if (row < 0 || row >= rowCount()) return;
  beginRemoveRows({}, row, row);
  m_Rows.erase(m_Rows.begin() + row);
  endRemoveRows();
}

void CListModel::Clear() {
  if (m_Rows.empty()) return;
  beginResetModel();
  m_Rows.clear();
  // shrink_to_fit also gives back the memory of a list that held many live rows.
  m_Rows.shrink_to_fit();
  endResetModel();
}

// ------------------------------------------------------------------ header

CSkinHeaderCtrl::CSkinHeaderCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setSectionsClickable(false);
  setHighlightSections(false);
  // The header is as tall as one row, kRowHeight.
  setFixedHeight(CCustomListCtrl::kRowHeight);
}

QSize CSkinHeaderCtrl::sizeHint() const { return QSize(QHeaderView::sizeHint().width(), CCustomListCtrl::kRowHeight); }

void CSkinHeaderCtrl::paintEvent(QPaintEvent* event) {
  QHeaderView::paintEvent(event);
  // The strip after the last column takes the header's colour too, not the style's.
  const int last = count() > 0 ? logicalIndex(count() - 1) : -1;
  // With columns of 100 and 60 px in a 300 px viewport, the last one ends at 160 and 160..300 is
  // filled.
  const int end = last >= 0 ? sectionViewportPosition(last) + sectionSize(last) : 0;
  if (end < viewport()->width()) {
    QPainter p(viewport());
    p.fillRect(QRect(end, 0, viewport()->width() - end, viewport()->height()), m_crBack);
  }
}

void CSkinHeaderCtrl::paintSection(QPainter* p, const QRect& rect, int logicalIndex) const {
  p->save();
  p->fillRect(rect, m_crBack);
  p->setPen(skin::kHeaderRule);
  p->drawLine(rect.left(), rect.top(), rect.left(), rect.bottom());
  p->drawLine(rect.right(), rect.top(), rect.right(), rect.bottom());
  QFont fallback(QStringLiteral("Arial"));
  fallback.setPixelSize(16);
  fallback.setWeight(QFont::DemiBold);
  p->setFont(m_pFont != nullptr ? *m_pFont : fallback);
  p->setPen(skin::kGrey100);
  // The caption sits 4 px in from the sides and top and is cut with a trailing ellipsis when wider
  // than that space.
  const QRect text = rect.adjusted(4, 4, -4, -2);
  const QString caption = model() ? model()->headerData(logicalIndex, Qt::Horizontal, Qt::DisplayRole).toString() : "";
  const QString shown = p->fontMetrics().elidedText(caption, Qt::ElideRight, text.width());
  p->drawText(text, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, shown);
  p->restore();
}

// ------------------------------------------------------------------ rows

namespace {

class CRowDelegate : public QStyledItemDelegate {
 public:
  explicit CRowDelegate(CCustomListCtrl* list) : QStyledItemDelegate(list), m_List(list) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    p->save();
    const QRect r = option.rect;
    // The base paint is never called, so the style's selection highlight never appears; selection
    // shows only through RowBackground.
    p->fillRect(r, m_List->RowBackground(index.row()));
    p->setPen(QColor(226, 226, 232));  // grid lines
    // Grid lines are drawn on each cell's right and bottom edges, since the view's own grid is
    // turned off.
    p->drawLine(r.right(), r.top(), r.right(), r.bottom());
    p->drawLine(r.left(), r.bottom(), r.right(), r.bottom());
    const QString value = index.data().toString();
    if (!value.isEmpty()) {
      p->setFont(CFontSet::Regular(11));
      p->setPen(m_List->RowTextColour(index.row()));
      const QRect text = r.adjusted(4, 0, -4, 0);
      const QFontMetrics& metrics = p->fontMetrics();
      // Shaping a text to elide it is the costliest step of a repaint; a
      // text that surely fits is drawn as it is.
      const bool fits = value.size() * metrics.maxWidth() <= text.width();
      const QString shown = fits ? value : metrics.elidedText(value, Qt::ElideRight, text.width());
      const auto align = static_cast<Qt::Alignment>(index.data(Qt::TextAlignmentRole).toInt());
      p->drawText(text, align | Qt::TextSingleLine, shown);
    }
    p->restore();
  }

 private:
  CCustomListCtrl* m_List;
};

}  // namespace

CCustomListCtrl::CCustomListCtrl(int listId, QWidget* parent)
    : QTableView(parent), m_ListId(listId), m_Model(this), m_header(new CSkinHeaderCtrl(this)) {
  setHorizontalHeader(m_header);
  setModel(&m_Model);
  setItemDelegate(new CRowDelegate(this));
  setShowGrid(false);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  // A click selects the whole row, and one row at most until SetMultiSelect widens it.
  setSelectionBehavior(SelectRows);
  setSelectionMode(SingleSelection);
  setEditTriggers(NoEditTriggers);
  setHorizontalScrollMode(ScrollPerPixel);
  setFrameShape(QFrame::Box);
  verticalHeader()->hide();
  // The vertical header is hidden but still fixes every row at kRowHeight.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setMinimumSectionSize(kRowHeight);
  verticalHeader()->setDefaultSectionSize(kRowHeight);
  m_header->setStretchLastSection(false);
  m_header->setSectionResizeMode(QHeaderView::Interactive);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Base, skin::kWhite);
  palette.setColor(QPalette::Text, skin::kListText);
  setPalette(palette);
  setFont(CFontSet::Regular(11));
  // Single shot and started only by the first pending row, so a batch enters at most
  // kLiveRepaintMs after that row.
  m_LiveTimer.setSingleShot(true);
  connect(&m_LiveTimer, &QTimer::timeout, this, &CCustomListCtrl::FlushLiveRows);
  connect(this, &QTableView::clicked, this, [this](const QModelIndex& i) { OnRowClicked(i, kClickCode); });
  connect(this, &QTableView::doubleClicked, this, [this](const QModelIndex& i) { OnRowClicked(i, kDoubleClickCode); });
}

void CCustomListCtrl::InsertColumn(const QString& caption, Qt::Alignment align, int width) {
  m_Model.AddColumn({caption, align, width});
  // The width is set after the column exists, because resizeSection works on an existing section.
  SetColumnWidth(m_Model.columnCount() - 1, width);
}

void CCustomListCtrl::SetColumnWidth(int column, int width) { m_header->resizeSection(column, width); }

int CCustomListCtrl::AppendRow(ListRow row) {
  FlushLiveRows();  // rows keep the order they came in
  // Pending rows were flushed just before, so the index returned is the row's real position in the
  // model.
  return m_Model.Append(std::move(row));
}

void CCustomListCtrl::AppendLiveRow(ListRow row, bool follow) {
  // Later rows do not restart the timer, so a steady stream cannot keep postponing the flush.
  if (!m_LiveTimer.isActive()) m_LiveTimer.start(kLiveRepaintMs);
  // The follow flag of the last call decides the scroll for the whole batch.
  m_Follow = follow;
  m_LivePending.push_back(std::move(row));
}

void CCustomListCtrl::FlushLiveRows() {
  // Stopping the timer on a direct call prevents a second flush; a timer that fires also ends up
  // here.
  m_LiveTimer.stop();
  m_Model.AppendMany(m_LivePending);
  if (m_Follow && m_Model.rowCount() > 0) scrollToBottom();
  m_Follow = false;
}

void CCustomListCtrl::DeleteAllItems() {
  m_nCurSel = -1;
  // Pending rows are dropped too; a timer that fires later finds nothing to append.
  m_LivePending.clear();
  m_Model.Clear();
}

void CCustomListCtrl::DeleteItem(int row) {
  // Rows below the removed one move up, so the current row is forgotten rather than left pointing
  // at another row.
  m_nCurSel = -1;
  m_Model.Remove(row);
}

int CCustomListCtrl::RowWithData(qint64 data) const {
  // A linear scan over shown rows only; with duplicate tags the first row wins.
  for (int row = 0; row < m_Model.rowCount(); ++row) {
    if (m_Model.Row(row).data == data) return row;
  }
  return -1;
}

int CCustomListCtrl::MakeCurrentByData(qint64 data) {
  const int row = RowWithData(data);
  clearSelection();
  m_nCurSel = row;
  if (row >= 0) selectRow(row);
  // m_nCurSel is not model data, so the repaint that shows the new colours must be asked for.
  viewport()->update();
  return row;
}

std::vector<int> CCustomListCtrl::SelectedRows() const {
  std::vector<int> rows;
  if (selectionModel() == nullptr) return rows;
  for (const QModelIndex& i : selectionModel()->selectedRows()) rows.push_back(i.row());
  // The selection model lists rows in selection order, so they are sorted into list order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void CCustomListCtrl::SelectAllRows() {
  FlushLiveRows();
  selectAll();
}

void CCustomListCtrl::EnsureVisible(int row) {
  if (row >= 0 && row < GetItemCount()) scrollTo(m_Model.index(row, 0), QAbstractItemView::EnsureVisible);
}

void CCustomListCtrl::SetMultiSelect(bool multi) { setSelectionMode(multi ? ExtendedSelection : SingleSelection); }

QColor CCustomListCtrl::RowBackground(int row) const {
  // Selection colours rows only when m_bShowSelected is set; the row in m_nCurSel is coloured
  // always.
  const bool selected = m_bShowSelected && selectionModel() != nullptr && selectionModel()->isRowSelected(row, {});
  if (row == m_nCurSel || selected) return m_crSelBack;
  // Row 3 takes m_crOddRow, row 4 white.
  return (row % 2) != 0 ? m_crOddRow : skin::kWhite;
}

QColor CCustomListCtrl::RowTextColour(int row) const {
  const bool selected = m_bShowSelected && selectionModel() != nullptr && selectionModel()->isRowSelected(row, {});
  if (row == m_nCurSel || selected) return skin::kCurrentRowText;
  if (m_bUniformText) return skin::kBlue;
  // Code 1 and any code outside 0..3 fall through to blue.
  switch (m_Model.Row(row).colour) {
    case 0: return skin::kRed;
    case 2: return skin::kGrey150;
    case 3: return skin::kGrey80;
    default: return skin::kBlue;
  }
}

void CCustomListCtrl::OnRowClicked(const QModelIndex& index, int code) {
  // A click on empty space gives an invalid index and changes nothing.
  if (!index.isValid() || index.row() < 0 || index.column() < 0) return;
  // The current row and the repaint are set before the owner is told, so a handler reading
  // m_nCurSel sees the clicked row.
  m_nCurSel = index.row();
  viewport()->update();
  emit Notified(code, m_ListId);
}

}  // namespace quorvex::ui
