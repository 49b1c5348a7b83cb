/*
 * Builds the setup page from the model's state and turns clicks into calls on the model. The
 * constructor lays out a scrolling page, observes the model, draws once and tells the model that
 * the page has appeared; the destructor tells it that the page is gone. Nothing is updated in
 * place: a model change queues a render, which empties the page's layout and builds the step
 * boxes, the optional banner and the bottom bar anew. Actions run from a zero-delay timer, so a
 * click handler has returned before the model can change.
 */
#include "app/SetupView.h"

#include <algorithm>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace tarn::app {
namespace {

// The bytes are read as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The names go into stylesheets and into the status label's "color" property, so each must be
// valid as a stylesheet color. The return after the switch covers a value outside the enumerators.
const char* colorName(StepColor color) {
  switch (color) {
    case StepColor::gray:
      return "gray";
    case StepColor::green:
      return "green";
    case StepColor::orange:
      return "orange";
    case StepColor::red:
      return "red";
    case StepColor::yellow:
      return "#c9a000";
  }
  return "gray";
}

// Builds one step's row: icon, title over description, then a status label and a button or notice
// as the step asks, with the instruction beneath. The widgets are children of the box, and the box
// of the parent, so deleting the box frees them all. The action must not be empty, since it is
// called unchecked.
QWidget* stepBox(const char* name, const QString& title, const QString& description,
                 const StepDisplay& step, std::function<void()> action,
                 const std::function<void(const std::string&)>& openURL, QWidget* parent) {
  auto* box = new QGroupBox(parent);
  box->setObjectName(name);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(8, 6, 8, 6);
  auto* header = new QHBoxLayout;
  header->setSpacing(6);
  auto* icon = new QLabel(box);
  icon->setObjectName("status-icon");
  // Checking wins over OK: a step with both flags set shows the hourglass, not the check mark.
  if (step.isChecking) {
    icon->setText("\u231B");
    icon->setProperty("symbol", "progress");
  } else if (step.isOK) {
    icon->setText("\u2714");
    icon->setStyleSheet("color: green;");
    icon->setProperty("symbol", "checkmark.circle.fill");
  } else {
    icon->setText("!");
    icon->setStyleSheet(QString("color: %1; font-weight: bold;").arg(colorName(step.color)));
    icon->setProperty("symbol", "exclamationmark.circle");
  }
  header->addWidget(icon);
  auto* titles = new QVBoxLayout;
  auto* titleLabel = new QLabel(title, box);
  titleLabel->setObjectName("step-title");
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  titles->addWidget(titleLabel);
  auto* descriptionLabel = new QLabel(description, box);
  descriptionLabel->setObjectName("step-description");
  descriptionLabel->setStyleSheet("color: palette(mid);");
  // At the pane's narrowest width long titles and labels wrap rather than leave the page.
  descriptionLabel->setWordWrap(true);
  titleLabel->setWordWrap(true);
  // A wrapping label asks for little width; the title asks for its one line where that fits.
  titleLabel->setMinimumWidth(
      std::min(titleLabel->fontMetrics().horizontalAdvance(title) + 2, 140));
  titles->addWidget(descriptionLabel);
  // The stretch of 1 gives spare width to the titles, which pushes the status and the button to
  // the right edge.
  header->addLayout(titles, 1);
  // The status label and the instruction depend on this, so a failing step loses both while it is
  // being checked again, and its icon turns to the hourglass.
  const bool problem = !step.isOK && !step.isChecking;
  if (problem) {
    auto* status = new QLabel(q(step.label), box);
    status->setObjectName("status-label");
    status->setProperty("color", colorName(step.color));
    status->setStyleSheet(QString("color: %1; font-size: 11px;").arg(colorName(step.color)));
    status->setWordWrap(true);
    status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(status);
  }
  // The button kind is tested apart from the problem flag, so a step that is OK can still offer a
  // button or a notice.
  if (step.button.kind == ButtonState::Kind::cta) {
    auto* button = new QPushButton(q(step.button.text), box);
    button->setObjectName("action-button");
    button->setStyleSheet("font-size: 11px; padding: 3px 8px;");
    // Run after the click: the action redraws the page, this button included.
    QObject::connect(button, &QPushButton::clicked, box,
                     [action] { QTimer::singleShot(0, [action] { action(); }); });
    header->addWidget(button);
  } else if (step.button.kind == ButtonState::Kind::notice) {
    auto* notice = new QLabel(q(step.button.text), box);
    notice->setObjectName("notice");
    notice->setStyleSheet("color: palette(mid);");
    header->addWidget(notice);
  }
  layout->addLayout(header);
  if (problem && step.instruction) {
    auto* instruction = new QLabel(box);
    instruction->setObjectName("instruction");
    instruction->setTextFormat(Qt::MarkdownText);
    instruction->setText(q(*step.instruction));
    instruction->setWordWrap(true);
    instruction->setStyleSheet("color: palette(mid);");
    instruction->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Qt emits linkActivated only while it does not open links itself, so this must stay false for
    // the handler below to run. With an empty openURL a click on a link does nothing.
    instruction->setOpenExternalLinks(false);
    QObject::connect(instruction, &QLabel::linkActivated, box, [openURL](const QString& link) {
      if (openURL) openURL(link.toStdString());
    });
    layout->addWidget(instruction);
  }
  return box;
}

}  // namespace

SetupView::SetupView(std::shared_ptr<SetupModel> model,
                     std::function<void(const std::string&)> openURL, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), openURL_(std::move(openURL)) {
  setObjectName("setup-view");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("setup-scroll");
  // The page takes the viewport's width, and with the horizontal bar off anything wider would be
  // cut off, hence the wrapping labels.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* page = new QWidget(scroll);
  content_ = new QVBoxLayout(page);
  scroll->setWidget(page);
  outer->addWidget(scroll);
  // Redraws are coalesced into one per turn of the event loop.
  auto pending = std::make_shared<bool>(false);
  // The model is shared and may outlive this view, so the observer holds only a weak reference to
  // alive_ and checks it before anything else. Of three changes in one turn, the first queues a
  // render and the other two return at once. The flag is cleared before rendering, so a change
  // made during the render queues another.
  model_->observe([this, alive = std::weak_ptr<bool>(alive_), pending] {
    if (alive.expired() || *pending) return;
    *pending = true;
    // With the view as context object, the timer's call is dropped if the view is destroyed first.
    QTimer::singleShot(0, this, [this, pending] {
      *pending = false;
      render();
    });
  });
  render();
  // Called after the observer is in place, so a change reported from here on reaches the page.
  model_->appeared();
}

SetupView::~SetupView() {
  *alive_ = false;
  // Expires the observer's weak reference before disappeared() is called, so a change reported
  // from there cannot queue a render on a half-destroyed view.
  alive_.reset();
  model_->disappeared();
}

void SetupView::render() {
  // takeAt hands over the layout item but not its widget, so both need deleting. The closing
  // stretch is an item without a widget. Widgets go by deleteLater, so the old ones remain
  // children of the page, under the same object names, until the event loop runs.
  while (QLayoutItem* item = content_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  QWidget* page = content_->parentWidget();
  // The handlers capture this shared pointer rather than the view, so an action already queued
  // still has its model if the page is redrawn or closed before it runs.
  auto model = model_;
  content_->addWidget(stepBox(
      "step-cli", "CLI Symlink", "Makes the tarn command available in your terminal",
      display(model->cliStatus()), [model] { model->fixCLISymlink(); }, openURL_, page));
  content_->addWidget(stepBox(
      "step-daemon", "Sandbox Daemon", "Enforces file and process sandboxing",
      display(model->daemonStatus()), [model] { model->fixDaemon(); }, openURL_, page));
  content_->addWidget(stepBox(
      "step-agent", "Notification Agent", "Delivers notifications", display(model->agentStatus()),
      [model] { model->fixAgent(); }, openURL_, page));
  content_->addWidget(stepBox(
      "step-ne", "Network Extension", "Enforces network sandboxing", display(model->neStatus()),
      [model] { model->fixNetworkExtension(); }, openURL_, page));

  // A restart error alone keeps the banner up, so the message stays visible even when nothing is
  // outdated any more.
  if (model->anyOutdated() || model->restartError()) {
    auto* banner = new QGroupBox(page);
    banner->setObjectName("outdated-banner");
    auto* layout = new QVBoxLayout(banner);
    auto* line = new QHBoxLayout;
    auto* icon = new QLabel("\u26A0", banner);
    icon->setStyleSheet("color: orange;");
    line->addWidget(icon);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel("Services Outdated", banner);
    title->setObjectName("banner-title");
    texts->addWidget(title);
    auto* text = new QLabel(
        "Background services are running an older version of Tarn. Restart to apply the update.",
        banner);
    text->setObjectName("banner-text");
    text->setWordWrap(true);
    text->setStyleSheet("color: palette(mid);");
    texts->addWidget(text);
    line->addLayout(texts, 1);
    auto* restart =
        new QPushButton(model->isRestarting() ? "Restarting..." : "Restart Services", banner);
    restart->setObjectName("restart-button");
    // Disabled during a restart, so a second click cannot ask for another one.
    restart->setEnabled(!model->isRestarting());
    QObject::connect(restart, &QPushButton::clicked, banner,
                     [model] { QTimer::singleShot(0, [model] { model->restartServices(); }); });
    line->addWidget(restart);
    layout->addLayout(line);
    if (model->restartError()) {
      auto* error = new QLabel(q(*model->restartError()), banner);
      error->setObjectName("restart-error");
      error->setStyleSheet("color: red;");
      layout->addWidget(error);
    }
    content_->addWidget(banner);
  }

  auto* bar = new QWidget(page);
  bar->setObjectName("bottom-bar");
  auto* barLayout = new QHBoxLayout(bar);
  auto* stop = new QPushButton(model->isStopping() ? "Stopping..." : "Stop All Services", bar);
  stop->setObjectName("stop-button");
  stop->setEnabled(!model->isStopping());
  stop->setStyleSheet("color: red;");
  QObject::connect(stop, &QPushButton::clicked, bar,
                   [model] { QTimer::singleShot(0, [model] { model->stopAllServices(); }); });
  barLayout->addWidget(stop);
  if (model->stopError()) {
    auto* error = new QLabel(q(*model->stopError()), bar);
    error->setObjectName("stop-error");
    error->setStyleSheet("color: red;");
    barLayout->addWidget(error);
  }
  barLayout->addStretch(1);
  auto* refresh = new QPushButton("Refresh", bar);
  refresh->setObjectName("refresh-button");
  QObject::connect(refresh, &QPushButton::clicked, bar,
                   [model] { QTimer::singleShot(0, [model] { model->userRefresh(); }); });
  barLayout->addWidget(refresh);
  content_->addWidget(bar);
  // Takes up the spare height, so the boxes stay at the top at their natural size.
  content_->addStretch(1);
}

}  // namespace tarn::app
