#pragma once

// The setup page: one row per service (command link, daemon, agent, network filter) with its
// health, what to do about it and a repair button; the banner of outdated services with
// "Restart Services"; "Stop All Services" and "Refresh". It shows the SetupModel and redraws at
// every change of it. The model's checks start when the page is created, whichever tab shows.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "SetupModel.h"

class QVBoxLayout;

namespace tarn::app {

class SetupView : public QWidget {
 public:
  SetupView(std::shared_ptr<SetupModel> model, std::function<void(const std::string&)> openURL,
            QWidget* parent = nullptr);
  ~SetupView() override;

 private:
  void render();

  std::shared_ptr<SetupModel> model_;
  std::function<void(const std::string&)> openURL_;
  QVBoxLayout* content_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarn::app
