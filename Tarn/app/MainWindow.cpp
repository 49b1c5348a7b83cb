/*
 * Builds the main window: a left pane with tabs over a prompt sidebar or the setup page, and a
 * right pane with the list of prompts. Clicks do not change the widgets directly; they change the
 * selected tab or the prompt store, whose observers then restyle, rebuild or resize. Sidebar rows
 * set the store's filter, and the list shows what that filter lets through. A decision goes to the
 * agent, and the prompt leaves the store when the answer arrives. Rows are thrown away on each
 * rebuild, so lasting state belongs in the store or the views.
 */
#include "app/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "AppLog.h"
#include "app/SetupView.h"

namespace tarn::app {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

void copyToClipboard(const std::string& text) {
  QGuiApplication::clipboard()->clear();
  QGuiApplication::clipboard()->setText(q(text));
}

// Only white space starts a new word, and letters inside a word are lowered: "READ file-data"
// becomes "Read File-data", because the hyphen does not set `start` again.
std::string capitalizedWords(const std::string& text) {
  std::string out = text;
  bool start = true;
  for (char& c : out) {
    // The cast keeps the character functions defined for bytes above 127, which are negative where
    // char is signed.
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (letter) {
      c = static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c))
                                  : std::tolower(static_cast<unsigned char>(c)));
    }
    start = std::isspace(static_cast<unsigned char>(c)) != 0;
  }
  return out;
}

QLabel* label(const QString& text, const char* name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  return l;
}

// --- Tab buttons ------------------------------------------------------------------------------

QPushButton* tabButton(const QString& title, const char* name, QWidget* parent) {
  auto* b = new QPushButton(title, parent);
  b->setObjectName(name);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  QFont font = b->font();
  font.setPointSize(14);
  font.setWeight(QFont::Medium);
  b->setFont(font);
  return b;
}

void styleTab(QPushButton* b, bool selected) {
  // The property records the state on the widget itself, apart from the colours that show it.
  b->setProperty("selected", selected);
  b->setStyleSheet(selected ? "QPushButton { padding: 4px 10px; border-radius: 6px; "
                              "background: rgba(128,128,128,26); color: palette(text); }"
                            : "QPushButton { padding: 4px 10px; border-radius: 6px; "
                              "background: transparent; color: palette(mid); }");
}

// --- Sidebar ----------------------------------------------------------------------------------

class SidebarRow : public QFrame {
 public:
  SidebarRow(const std::string& labelText, const std::optional<std::string>& subtitle,
             const std::optional<std::string>& sessionId, long count, bool selected,
             const std::optional<std::string>& tooltip, std::function<void()> action,
             std::function<QMenu*(QWidget*)> menu, QWidget* parent)
      : QFrame(parent), action_(std::move(action)), menu_(std::move(menu)) {
    // The "All" row passes neither a session nor a subtitle and so gets its own object name; the
    // style rule for a selected row below is built from this name.
    setObjectName(sessionId || subtitle ? "sidebar-row" : "sidebar-all");
    setProperty("selected", selected);
    setProperty("sessionId", sessionId ? q(*sessionId) : QString());
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    std::string shown = labelText;
    if (!shown.empty())
      shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
    auto* title = label(q(shown), "row-label", this);
    // A label guesses its format by default, so a policy name or path that looks like markup would
    // be rendered as such; plain text shows it as it is.
    title->setTextFormat(Qt::PlainText);
    column->addWidget(title);
    if (subtitle) {
      auto* sub = label(q(*subtitle), "row-subtitle", this);
      sub->setTextFormat(Qt::PlainText);
      QFont f = sub->font();
      f.setPointSizeF(f.pointSizeF() * 0.85);
      sub->setFont(f);
      sub->setStyleSheet("color: palette(mid);");
      column->addWidget(sub);
    }
    layout->addLayout(column, 1);
    auto* badge = label(QString::number(count), "row-badge", this);
    badge->setAlignment(Qt::AlignCenter);
    badge->setMinimumWidth(22);
    badge->setStyleSheet(selected ? "QLabel { color: white; background: palette(highlight); "
                                    "border-radius: 9px; padding: 1px 6px; }"
                                  : "QLabel { color: white; background: palette(mid); "
                                    "border-radius: 9px; padding: 1px 6px; }");
    layout->addWidget(badge);
    setToolTip(q(tooltip ? *tooltip : labelText));
    if (selected) {
      // QLabel is a QFrame too, so the rule names the object: without the name the background
      // would also apply to the labels inside the row.
      setStyleSheet("SidebarRow, QFrame#" + objectName() +
                    " { background: rgba(48,140,255,38); border-radius: 8px; }");
    }
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Acts on release and only inside the row, so a press can be taken back by dragging the
    // pointer away.
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()) && action_) action_();
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    if (!menu_) return;
    // The menu is built anew for each request, so its entries fit the state at that moment. exec()
    // blocks until it closes; an empty menu is not shown, but is still deleted.
    QMenu* menu = menu_(this);
    if (!menu->isEmpty()) menu->exec(event->globalPos());
    menu->deleteLater();
  }

 private:
  std::function<void()> action_;
  std::function<QMenu*(QWidget*)> menu_;
};

// Lists one row per policy or per session, with the "All" row above the scroll area so that it
// stays in view. The constructor adds no rows: the first setGrouping() call does.
class PromptsSidebar : public QWidget {
 public:
  PromptsSidebar(const WindowDependencies& deps, QWidget* parent) : QWidget(parent), deps_(deps) {
    setObjectName("prompts-sidebar");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 8);
    allRow_ = new QWidget(this);
    auto* allLayout = new QVBoxLayout(allRow_);
    allLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(allRow_);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("sidebar-scroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_ = new QWidget(scroll);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(2);
    scroll->setWidget(list_);
    layout->addWidget(scroll, 1);
    deps_.state->promptStore().observe(
        [this, alive = std::weak_ptr<bool>(alive_)](PromptStore::Field f) {
          // The token dies with the sidebar, so a store change that comes later returns here
          // before it touches `this`.
          if (alive.expired()) return;
          // Highlight and scroll requests change nothing in the sidebar, so they cause no rebuild.
          if (f == PromptStore::Field::prompts || f == PromptStore::Field::filter) rebuild();
        });
  }

  void setGrouping(SidebarGrouping grouping) {
    grouping_ = grouping;
    rebuild();
  }

  // Discards the rows and makes them again from the store. Counts are taken over all prompts, not
  // the filtered ones, so choosing one row does not change the numbers on the others. With three
  // prompts of policy A and two of B, the badges read 5, 3 and 2 under any filter.
  void rebuild() {
    auto& store = deps_.state->promptStore();
    clear(allRow_->layout());
    clear(listLayout_);
    const auto& prompts = store.prompts();
    allRow_->layout()->addWidget(new SidebarRow(
        "All", std::nullopt, std::nullopt, static_cast<long>(prompts.size()),
        store.filter() == PromptFilter::all(), std::nullopt,
        [this] { deps_.state->promptStore().setFilter(PromptFilter::all()); }, nullptr, allRow_));
    if (grouping_ == SidebarGrouping::policy) {
      for (const auto& path : store.uniquePolicyPaths()) {
        const long count = std::count_if(prompts.begin(), prompts.end(),
                                         [&](const PromptItem& p) { return p.policyPath == path; });
        // The path serves as subtitle, tooltip and filter key. The click and menu handlers copy
        // it, since they outlive the loop that names it.
        listLayout_->addWidget(new SidebarRow(
            policyDisplayName(path), path, std::nullopt, count,
            store.filter() == PromptFilter::policy(path), path,
            [this, path] { deps_.state->promptStore().setFilter(PromptFilter::policy(path)); },
            [this, path](QWidget* w) {
              return sidebarRowMenu(w, path, std::nullopt, deps_.openURL, deps_.openAuditLogs);
            },
            list_));
      }
    } else {
      for (const auto& session : store.uniqueSessionIds()) {
        const long count = std::count_if(prompts.begin(), prompts.end(), [&](const PromptItem& p) {
          return p.sessionId == session;
        });
        // May be empty. The row then has no subtitle, its tooltip falls back to the label, and the
        // menu receives an empty path, which leaves it only the entry to copy the session ID.
        const auto path = store.policyPathForSession(session);
        listLayout_->addWidget(new SidebarRow(
            store.sessionDisplayName(session), path, session, count,
            store.filter() == PromptFilter::session(session), path,
            [this, session] {
              deps_.state->promptStore().setFilter(PromptFilter::session(session));
            },
            [this, path, session](QWidget* w) {
              return sidebarRowMenu(w, path.value_or(""), session, deps_.openURL,
                                    deps_.openAuditLogs);
            },
            list_));
      }
    }
    // Takes up the spare height, so that a few rows stay together at the top. clear() removes this
    // stretch along with the rows.
    listLayout_->addStretch(1);
  }

 private:
  static void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
      // A click on a row can lead to this rebuild, so the row must survive until its own event
      // handler has returned; deleteLater() sees to that. The stretch item has no widget, and only
      // the item is deleted.
      if (QWidget* w = item->widget()) w->deleteLater();
      delete item;
    }
  }

  WindowDependencies deps_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the store outlives the sidebar
  SidebarGrouping grouping_ = SidebarGrouping::policy;
  QWidget* allRow_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
};

// --- Prompts list -----------------------------------------------------------------------------

class PromptRow : public QFrame {
 public:
  using Decide = std::function<void(const std::string& action, const std::string& lifetime)>;

  // Builds the whole row once from a copy of the prompt; a change in the prompt or its processing
  // state shows up through a new row, not through an update of this one.
  PromptRow(AppState& state, const PromptItem& item, bool processing, Decide decide,
            QWidget* parent)
      : QFrame(parent), state_(state), item_(item) {
    setObjectName("prompt-row");
    setProperty("promptId", q(item.id.text()));
    setProperty("processing", processing);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    auto* icon = label(QString(), "prompt-icon", this);
    // The symbol name is kept as a property only; the picture itself is the style's standard
    // warning icon.
    icon->setProperty("symbol", q(promptSymbol(item.denial)));
    // Orange while the session runs; the secondary (disabled) look once it has ended.
    icon->setPixmap(style()
                        ->standardIcon(QStyle::SP_MessageBoxWarning)
                        .pixmap(20, 20, item.sessionEnded ? QIcon::Disabled : QIcon::Normal));
    icon->setProperty("tint", item.sessionEnded ? "secondary" : "orange");
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    auto* titleLine = new QHBoxLayout;
    auto* title = label(q(promptTitle(item.denial)), "prompt-title", this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    titleLine->addWidget(title);
    if (item.denial.processName()) {
      auto* process = label(q(*item.denial.processName()), "prompt-process", this);
      process->setTextFormat(Qt::PlainText);
      process->setStyleSheet("color: palette(mid);");
      titleLine->addWidget(process);
    }
    if (item.sessionEnded) {
      auto* ended = label("session ended", "prompt-ended", this);
      ended->setStyleSheet(
          "QLabel { color: palette(mid); background: rgba(128,128,128,40); "
          "border-radius: 4px; padding: 0 4px; }");
      titleLine->addWidget(ended);
    }
    titleLine->addStretch(1);
    column->addLayout(titleLine);
    auto* target = label(q(item.denial.target()), "prompt-target", this);
    // Targets and process names come from the denied process's request, so they are shown as plain
    // text and not read as markup.
    target->setTextFormat(Qt::PlainText);
    target->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    target->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* targetLine = new QHBoxLayout;
    targetLine->addWidget(target);
    // A host name says not which of its addresses the flow used: that one follows the target,
    // which stays the name a rule is written for.
    if (const auto address = item.denial.address()) {
      auto* at = label(q("at " + *address), "prompt-address", this);
      at->setTextFormat(Qt::PlainText);
      at->setFont(target->font());
      at->setStyleSheet("color: palette(mid);");
      at->setTextInteractionFlags(Qt::TextSelectableByMouse);
      targetLine->addWidget(at);
    }
    targetLine->addStretch(1);
    column->addLayout(targetLine);
    auto* decisions = new QHBoxLayout;
    const bool ended = item.sessionEnded;
    // Makes one coloured box of buttons. The captures by reference are good only during this
    // constructor, where both calls are made.
    auto group = [&](const char* name, const QString& caption, const char* color,
                     std::vector<std::tuple<const char*, QString, const char*, bool>> buttons,
                     const std::string& action) {
      auto* box = new QFrame(this);
      box->setObjectName(name);
      // The object name limits the background to the box, since the labels inside it are frames as
      // well. Comparing with a std::string compares the text of `color`, not its address.
      box->setStyleSheet(QString("QFrame#%1 { background: %2; border-radius: 6px; }")
                             .arg(name, color == std::string("green") ? "rgba(52,199,89,40)"
                                                                      : "rgba(255,59,48,40)"));
      auto* row = new QHBoxLayout(box);
      row->setContentsMargins(4, 2, 4, 2);
      row->setSpacing(3);
      auto* groupLabel = label(caption, "group-label", box);
      groupLabel->setStyleSheet("font-size: 11px;");
      row->addWidget(groupLabel);
      for (const auto& [objectName, text, lifetime, disabled] : buttons) {
        auto* b = new QPushButton(text, box);
        b->setObjectName(objectName);
        b->setEnabled(!disabled);
        // Small white text, so that both groups fit the pane's narrowest width.
        b->setStyleSheet(QString("QPushButton { color: white; background: %1; border-radius: 4px;"
                                 " padding: 1px 6px; font-size: 11px; } QPushButton:disabled { "
                                 "background: rgba(128,128,128,120); }")
                             .arg(color == std::string("green") ? "rgba(52,199,89,204)"
                                                                : "rgba(255,59,48,204)"));
        // The click handler outlives this constructor, so it holds its own copies of the callback,
        // the action and the lifetime.
        const std::string life = lifetime;
        connect(b, &QPushButton::clicked, this, [decide, action, life] { decide(action, life); });
        row->addWidget(b);
      }
      decisions->addWidget(box);
    };
    // "Once" and "Session" depend on a running session and are greyed out when it has ended, while
    // "Always" stays available. For an ended session this leaves exactly two active buttons, one
    // per group. The action and lifetime strings reach the agent unchanged through decidePrompt(),
    // so they are part of that call's contract, unlike the captions.
    group("allow-group", "Allow", "green",
          {{"allow-once", "Once", "once", ended || processing},
           {"allow-session", "Session", "session", ended || processing},
           {"allow-always", "Always", "permanent", false}},
          "allow");
    group("deny-group", "Deny", "red",
          {{"deny-session", "Session", "session", ended || processing},
           {"deny-always", "Always", "permanent", false}},
          "deny");
    decisions->addStretch(1);
    column->addLayout(decisions);
    layout->addLayout(column, 1);
    if (processing) {
      // Dimmed, and no button can be pressed until the prompt leaves the list.
      setEnabled(false);
      setStyleSheet("QFrame#prompt-row { color: palette(mid); }");
    }
  }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override {
    // The two copy entries are in this menu whatever the filter, so it needs no check for being
    // empty.
    QMenu* menu = promptRowMenu(this, state_, item_);
    menu->exec(event->globalPos());
    menu->deleteLater();
  }

 private:
  // Not owned: PromptsView, which makes the rows, holds the state through its dependencies.
  AppState& state_;
  PromptItem item_;
};

// The list with the delete command: the Delete or Backspace key while it has the focus.
class PromptsList : public QListWidget {
 public:
  using QListWidget::QListWidget;
  std::function<void()> onDelete;

 protected:
  // Delete and Backspace end here when a handler is set; every other key goes to the base class,
  // which moves the current row with the arrow keys, for example.
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && onDelete) {
      onDelete();
      return;
    }
    QListWidget::keyPressEvent(event);
  }
};

// Shows one of three pages and keeps the list in step with the store. The pages are added in the
// order that rebuild() relies on: 0 for no prompts at all, 1 for none that match the filter, 2 for
// the list.
class PromptsView : public QStackedWidget {
 public:
  PromptsView(const WindowDependencies& deps, QWidget* parent)
      : QStackedWidget(parent), deps_(deps) {
    setObjectName("prompts-view");
    addWidget(emptyState("empty-no-prompts", "No Pending Prompts",
                         "Unknown policy decisions will appear here."));
    addWidget(emptyState("empty-no-match", "No Prompts Matching Filter",
                         "Select \"All\" in the sidebar to see all prompts."));
    list_ = new PromptsList(this);
    list_->onDelete = [this] { deleteHighlightedPrompt(); };
    list_->setObjectName("prompts-list");
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setProperty("scrollGeneration", 0);
    addWidget(list_);
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
      // While rebuilding_ is set, the row was moved by code and not by the user. Without this
      // test, filling the list would write passing selections into the store's highlight. A
      // negative row means that nothing is current.
      if (rebuilding_ || row < 0) return;
      const auto id = Uuid::parse(list_->item(row)->data(Qt::UserRole).toString().toStdString());
      if (id) deps_.state->promptStore().setHighlightedPromptId(*id);
    });
    deps_.state->promptStore().observe(
        [this, alive = std::weak_ptr<bool>(alive_)](PromptStore::Field f) {
          if (!alive.expired()) onStoreChange(f);
        });
    // The first fill does not scroll. Recording its first prompt afterwards gives onStoreChange()
    // something to compare with, so only a different first prompt counts as new.
    rebuild();
    firstId_ = firstFilteredId();
  }

  // Dismisses the highlighted prompt and moves the highlight to the row that takes its place, so
  // that repeated key presses work down the list. With A, B, C and B highlighted, position 1 then
  // holds C; with C highlighted, position 2 is past the end and B, the last one, is chosen. A
  // highlight hidden by the filter is left alone, so nothing unseen is deleted.
  void deleteHighlightedPrompt() {
    auto& store = deps_.state->promptStore();
    const auto filtered = store.filteredPrompts();
    const auto highlighted = store.highlightedPromptId();
    if (!highlighted) return;
    const auto at = std::find_if(filtered.begin(), filtered.end(),
                                 [&](const PromptItem& p) { return p.id == *highlighted; });
    if (at == filtered.end()) return;
    const auto position = static_cast<std::size_t>(at - filtered.begin());
    const Uuid id = at->id;
    // The prompt leaves the store at once, without waiting for the agent; a failure is only
    // logged.
    deps_.agentLink->dismissPrompt(id, [](bool ok, std::optional<std::string> error) {
      if (!ok) promptsViewLog().error("Failed to dismiss prompt: " + error.value_or("unknown"));
    });
    store.remove(id);
    const auto after = store.filteredPrompts();
    if (after.empty()) {
      store.setHighlightedPromptId(std::nullopt);
    } else if (position < after.size()) {
      store.setHighlightedPromptId(after[position].id);
    } else {
      store.setHighlightedPromptId(after.back().id);
    }
  }

 private:
  QWidget* emptyState(const char* name, const QString& title, const QString& subtitle) {
    auto* w = new QWidget(this);
    // The name tells the two empty pages apart; their inner labels share the same names.
    w->setObjectName(name);
    auto* layout = new QVBoxLayout(w);
    layout->addStretch(1);
    auto* image = label(QString(), "empty-image", w);
    image->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(48, 48));
    image->setAlignment(Qt::AlignCenter);
    layout->addWidget(image);
    auto* t = label(title, "empty-title", w);
    t->setAlignment(Qt::AlignCenter);
    t->setStyleSheet("color: palette(mid); font-size: 16pt;");
    layout->addWidget(t);
    auto* s = label(subtitle, "empty-subtitle", w);
    s->setAlignment(Qt::AlignCenter);
    s->setStyleSheet("color: palette(mid);");
    layout->addWidget(s);
    layout->addStretch(1);
    return w;
  }

  std::optional<Uuid> firstFilteredId() const {
    const auto filtered = deps_.state->promptStore().filteredPrompts();
    if (filtered.empty()) return std::nullopt;
    return filtered.front().id;
  }

  // Sorts store changes by cost: a scroll request and a highlight change keep the existing rows,
  // and any other field rebuilds them.
  void onStoreChange(PromptStore::Field field) {
    auto& store = deps_.state->promptStore();
    if (field == PromptStore::Field::scrollToPromptId) {
      if (const auto id = store.scrollToPromptId()) {
        const Uuid target = *id;
        // The request is used up before it is carried out, so the same prompt can be asked for
        // again later. Should the clearing itself be reported as a change, the empty id ends that
        // call.
        store.setScrollToPromptId(std::nullopt);
        list_->setFocus();
        requestScroll(target);
      }
      return;
    }
    if (field == PromptStore::Field::highlightedPromptId) {
      // The list's selection follows the highlight; the rows stay as they are.
      selectHighlighted();
      return;
    }
    rebuild();
    const auto first = firstFilteredId();
    // A new first prompt is brought into view only when nothing is highlighted, so the list does
    // not move under a user who is working on a row. If A, B becomes N, A, B, the list scrolls to
    // N. An emptied list gives no id and no scroll, and the next prompt to arrive counts as new.
    if (first && first != firstId_ && !store.highlightedPromptId()) requestScroll(*first);
    firstId_ = first;
  }

  void requestScroll(const Uuid& id) {
    // The counter goes up even when the same prompt is requested twice, so the properties tell a
    // repeated request from none. An id that is not in the list changes the properties but moves
    // nothing.
    ++scrollGeneration_;
    list_->setProperty("scrollGeneration", static_cast<qulonglong>(scrollGeneration_));
    list_->setProperty("scrolledTo", q(id.text()));
    for (int i = 0; i < list_->count(); ++i) {
      if (list_->item(i)->data(Qt::UserRole).toString() == q(id.text())) {
        list_->scrollToItem(list_->item(i), QAbstractItemView::PositionAtTop);
      }
    }
  }

  void rebuild() {
    auto& store = deps_.state->promptStore();
    if (store.prompts().empty()) {
      setCurrentIndex(0);
    } else if (store.filteredPrompts().empty()) {
      setCurrentIndex(1);
    } else {
      setCurrentIndex(2);
    }
    // Stays set until the selection is restored below, since both clearing the list and setting
    // the current row can emit currentRowChanged.
    rebuilding_ = true;
    list_->clear();
    const auto filtered = store.filteredPrompts();
    // Rows of prompts that left the store forget their processing state.
    std::set<std::string> present;
    // Uses all prompts and not the filtered ones: a prompt that the filter hides while the agent
    // works on it must still be dimmed when it shows again.
    for (const auto& p : store.prompts()) present.insert(p.id.text());
    std::erase_if(processing_, [&](const std::string& id) { return present.count(id) == 0; });
    int selected = -1;
    for (const auto& item : filtered) {
      // Passing the list as parent appends the entry, which is why count() - 1 below is this
      // entry's row.
      auto* entry = new QListWidgetItem(list_);
      entry->setData(Qt::UserRole, q(item.id.text()));
      // The handler keeps a copy of the prompt, because the row that was clicked may be gone when
      // the queued call runs. That call is bound to the view and is dropped if the view is
      // destroyed first.
      auto* row = new PromptRow(
          *deps_.state, item, processing_.count(item.id.text()) != 0,
          [this, item](const std::string& action, const std::string& lifetime) {
            // After the click has been handled: the decision rebuilds the rows.
            QMetaObject::invokeMethod(
                this, [this, item, action, lifetime] { decidePrompt(item, action, lifetime); },
                Qt::QueuedConnection);
          },
          list_);
      // The list does not take an entry's size from the widget placed on it, so the row's own hint
      // is passed on.
      entry->setSizeHint(row->sizeHint());
      list_->setItemWidget(entry, row);
      if (store.highlightedPromptId() == item.id) selected = list_->count() - 1;
    }
    // Stays -1 when the highlighted prompt is missing or filtered out, which leaves no row
    // current.
    list_->setCurrentRow(selected);
    rebuilding_ = false;
  }

  void selectHighlighted() {
    const auto highlighted = deps_.state->promptStore().highlightedPromptId();
    int row = -1;
    for (int i = 0; highlighted && i < list_->count(); ++i) {
      if (list_->item(i)->data(Qt::UserRole).toString() == q(highlighted->text())) row = i;
    }
    // This is the usual case after a click: the list moved first and the store's change comes back
    // here, with nothing left to do.
    if (list_->currentRow() == row) return;
    rebuilding_ = true;
    list_->setCurrentRow(row);
    rebuilding_ = false;
  }

  // Sends one decision to the agent and keeps the prompt marked until it leaves the store. The
  // mark goes in before anything else, so a second click that was already queued finds it and
  // returns.
  void decidePrompt(const PromptItem& item, const std::string& action,
                    const std::string& lifetime) {
    if (processing_.count(item.id.text()) != 0) return;
    processing_.insert(item.id.text());
    auto& store = deps_.state->promptStore();
    if (item.denial.denialCase() == Denial::Case::signal) {
      // No rule is made for a signal: the prompt is dismissed, here and in the agent.
      deps_.agentLink->dismissPrompt(item.id, [](bool ok, std::optional<std::string> error) {
        if (!ok) promptsViewLog().error("Failed to dismiss prompt: " + error.value_or("unknown"));
      });
      store.remove(item.id);
      return;
    }
    // The decision itself changes nothing in the store, so the view rebuilds on its own to show
    // the row dimmed.
    rebuild();
    // The answer may come when the window or the state is gone. The callback therefore holds no
    // `this`, only copies and a weak pointer.
    std::weak_ptr<AppState> weakState = deps_.state;
    const Denial denial = item.denial;
    const Uuid id = item.id;
    deps_.agentLink->handlePrompt(
        id, action, lifetime, item.policyPath,
        [weakState, denial, id](bool ok, std::optional<std::string> error) {
          if (ok) {
            promptsViewLog().info("Override handled for " + denial.typeString() + ": " +
                                  denial.target());
          } else {
            promptsViewLog().error("Failed to handle prompt: " + error.value_or("unknown"));
          }
          // Done on success and failure alike. Leaving the store is also what lets rebuild()
          // forget the processing mark.
          if (auto state = weakState.lock()) state->promptStore().remove(id);
        });
  }

  WindowDependencies deps_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the store outlives the view
  PromptsList* list_ = nullptr;
  bool rebuilding_ = false;
  std::set<std::string> processing_;
  std::optional<Uuid> firstId_;
  std::uint64_t scrollGeneration_ = 0;
};

}  // namespace

// Menu actions run after the menu has closed: they may rebuild the row that opened it.
template <typename F>
void onTriggered(QAction* action, F work) {
  // The application object is the receiver, so the work still runs when the menu and its row have
  // been deleted. It must therefore capture values and nothing that belongs to either of them.
  QObject::connect(action, &QAction::triggered, QCoreApplication::instance(), work,
                   Qt::QueuedConnection);
}

// For files the operation is part of the title: "read" gives "Read File". The switch has no
// default, which lets a compiler warn about a case that is added but not handled; the empty string
// covers values outside the enumeration.
std::string promptTitle(const Denial& denial) {
  switch (denial.denialCase()) {
    case Denial::Case::file:
      return capitalizedWords(denial.operation().value_or("")) + " File";
    case Denial::Case::network:
      return "Network Request";
    case Denial::Case::exec:
      return "Execute Process";
    case Denial::Case::signal:
      return "Signal";
    case Denial::Case::ioDevice:
      return "IOKit Device";
  }
  return "";
}

std::string promptSymbol(const Denial& denial) {
  switch (denial.denialCase()) {
    case Denial::Case::file:
      return "doc.fill";
    case Denial::Case::network:
      return "network";
    case Denial::Case::exec:
      return "terminal.fill";
    case Denial::Case::signal:
      return "exclamationmark.triangle.fill";
    case Denial::Case::ioDevice:
      return "cpu";
  }
  return "";
}

// Offers a filter entry only if that filter is not already active, so with the prompt's policy
// selected just the session entry remains above the separator.
QMenu* promptRowMenu(QWidget* parent, AppState& state, const PromptItem& item) {
  auto* menu = new QMenu(parent);
  auto& store = state.promptStore();
  const std::string path = item.policyPath;
  const std::string session = item.sessionId;
  if (store.filter() != PromptFilter::policy(path)) {
    onTriggered(menu->addAction("View Policy Notifications"), [&state, path] {
      // Tab and filter are changed together, because the sidebar marks a policy row as selected
      // only while it groups by policy. The session entry below pairs them in the same way.
      state.setSelectedTab(AppTab::policies);
      state.promptStore().setFilter(PromptFilter::policy(path));
    });
  }
  if (store.filter() != PromptFilter::session(session)) {
    onTriggered(menu->addAction("View Session Notifications"), [&state, session] {
      state.setSelectedTab(AppTab::sessions);
      state.promptStore().setFilter(PromptFilter::session(session));
    });
  }
  menu->addSeparator();
  onTriggered(menu->addAction("Copy Policy Path"), [path] { copyToClipboard(path); });
  onTriggered(menu->addAction("Copy Session ID"), [session] { copyToClipboard(session); });
  return menu;
}

// Builds the menu from what is known about the row. A policy row gets the file entries and the
// path copy; a session row with a path adds the audit logs and the ID copy; a session without a
// path gets only the ID copy. With neither, the menu is empty, and the row that asked for it does
// not show it.
QMenu* sidebarRowMenu(QWidget* parent, const std::string& policyPath,
                      const std::optional<std::string>& sessionId,
                      const std::function<void(const std::string&)>& openURL,
                      const std::function<void(const std::string&)>& openAuditLogs) {
  auto* menu = new QMenu(parent);
  if (!policyPath.empty()) {
    // The folder that holds the file, where a file manager cannot select it.
    const std::string folder = QFileInfo(q(policyPath)).absolutePath().toStdString();
    onTriggered(menu->addAction("Open Containing Folder"), [openURL, folder] {
      // The callbacks may be unset, and calling an empty std::function would throw.
      if (openURL) openURL(folder);
    });
    onTriggered(menu->addAction("Open in Default App"), [openURL, policyPath] {
      if (openURL) openURL(policyPath);
    });
    if (sessionId) {
      onTriggered(menu->addAction("Open Audit Logs"), [openAuditLogs, id = *sessionId] {
        if (openAuditLogs) openAuditLogs(id);
      });
    }
    menu->addSeparator();
    onTriggered(menu->addAction("Copy Policy Path"), [policyPath] { copyToClipboard(policyPath); });
  }
  if (sessionId) {
    onTriggered(menu->addAction("Copy Session ID"), [id = *sessionId] { copyToClipboard(id); });
  }
  return menu;
}

MainWindow::MainWindow(WindowDependencies dependencies) : deps_(std::move(dependencies)) {
  setObjectName("main");
  setWindowTitle("Tarn");
  setMinimumSize(340, 300);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName("split");
  splitter_->setHandleWidth(1);
  // Dragging the handle cannot close a pane, so the right one disappears only through
  // applySelectedTab(), which remembers its width.
  splitter_->setChildrenCollapsible(false);
  outer->addWidget(splitter_);

  auto* left = new QWidget(splitter_);
  left->setObjectName("sidebar-pane");
  left->setMinimumWidth(kMinimumSidebarWidth);
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->setSpacing(0);
  auto* tabRow = new QWidget(left);
  tabRow->setObjectName("tab-row");
  auto* tabs = new QHBoxLayout(tabRow);
  tabs->setContentsMargins(20, 14, 20, 20);
  tabs->setSpacing(4);
  auto* policies = tabButton("Policies", "tab-policies", tabRow);
  auto* sessions = tabButton("Sessions", "tab-sessions", tabRow);
  auto* setupTab = tabButton("Setup", "tab-setup", tabRow);
  for (auto* b : {policies, sessions, setupTab}) tabs->addWidget(b);
  tabs->addStretch(1);
  leftLayout->addWidget(tabRow);

  tabContent_ = new QStackedWidget(left);
  tabContent_->setObjectName("tab-content");
  auto* setupPage = new SetupView(deps_.setup, deps_.openURL, tabContent_);
  auto* sidebar = new PromptsSidebar(deps_, tabContent_);
  // The order matters: restyle() below picks page 0 for the sidebar and page 1 for setup, although
  // the setup page was constructed first.
  tabContent_->addWidget(sidebar);
  tabContent_->addWidget(setupPage);
  leftLayout->addWidget(tabContent_, 1);

  detail_ = new PromptsView(deps_, splitter_);
  detail_->setMinimumWidth(kDetailMinimumWidth);
  splitter_->addWidget(left);
  splitter_->addWidget(detail_);
  // With factors 0 and 1, extra width from enlarging the window goes to the prompt list, and the
  // left pane keeps its size.
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);

  // Only the state is changed here; the look follows from its observer, so a tab chosen by a menu
  // or at startup takes the same path as a click.
  auto select = [this](AppTab tab) { deps_.state->setSelectedTab(tab); };
  connect(policies, &QPushButton::clicked, this, [select] { select(AppTab::policies); });
  connect(sessions, &QPushButton::clicked, this, [select] { select(AppTab::sessions); });
  connect(setupTab, &QPushButton::clicked, this, [select] { select(AppTab::setup); });
  auto restyle = [this, policies, sessions, setupTab, sidebar] {
    const AppTab tab = deps_.state->selectedTab();
    styleTab(policies, tab == AppTab::policies);
    styleTab(sessions, tab == AppTab::sessions);
    styleTab(setupTab, tab == AppTab::setup);
    // The setup tab leaves the grouping alone, since the sidebar is not shown then. If the window
    // starts on setup, the sidebar gets its first rows when another tab is chosen.
    if (tab != AppTab::setup) {
      sidebar->setGrouping(tab == AppTab::policies ? SidebarGrouping::policy
                                                   : SidebarGrouping::session);
    }
    tabContent_->setCurrentIndex(tab == AppTab::setup ? 1 : 0);
  };
  restyle();
  // A change is applied after it was made, on a later turn of the event loop.
  deps_.state->observeSelectedTab([this, restyle, alive = std::weak_ptr<bool>(alive_)](AppTab) {
    // The token covers a window that is already gone, and the queued call is dropped if the window
    // goes before it runs. The tab is read again at that point, so two quick changes both apply
    // the last one, and the second finds nothing to resize.
    if (alive.expired()) return;
    QMetaObject::invokeMethod(
        this,
        [this, restyle] {
          restyle();
          applySelectedTab();
        },
        Qt::QueuedConnection);
  });
  // The model holds a single status callback, so this replaces one set earlier. The weak pointer
  // keeps the setup model from prolonging the life of the app state.
  deps_.setup->setOnStatusChange([state = std::weak_ptr<AppState>(deps_.state)](bool allOK) {
    if (auto s = state.lock()) s->pickInitialTab(allOK);
  });
  resize(700, 500);
}

// Hides the right pane on the setup tab and narrows the window to the left pane; any other tab
// brings the pane back at its old width. From a 1000-wide window with 400 left, 599 right and a
// handle of 1, setup gives 400; leaving it gives 400 + 599 + 1 = 1000, split into 400 and 599.
// Moving between policies and sessions matches neither branch, so the size stays.
void MainWindow::applySelectedTab() {
  const AppTab tab = deps_.state->selectedTab();
  // Asks for the pane's own state: isVisible() would also be false when only the window around it
  // is off screen.
  const bool collapsed = detail_->isHidden();
  if (tab == AppTab::setup && !collapsed) {
    // Both widths are read before hide(), after which the splitter hands the room to the left
    // pane.
    savedDetailWidth_ = detail_->width();
    const int leftWidth =
        splitter_->widget(0) ? splitter_->widget(0)->width() : kMinimumSidebarWidth;
    detail_->hide();
    resize(leftWidth, height());
  } else if (tab != AppTab::setup && collapsed) {
    // Starts from the current width, so a resize made on the setup page is kept: at 450, the
    // window grows to 1050 and the left pane stays 450 wide.
    const int width = this->width() + savedDetailWidth_ + splitter_->handleWidth();
    // Shown first, because the splitter gives no room to a hidden pane. The sizes come last, when
    // the window already has the width they add up to.
    detail_->show();
    resize(width, height());
    splitter_->setSizes({width - savedDetailWidth_ - splitter_->handleWidth(), savedDetailWidth_});
  }
}

}  // namespace tarn::app
