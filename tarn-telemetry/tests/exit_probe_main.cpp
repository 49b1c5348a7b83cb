// Sends telemetry events to the endpoint in $HOME/.tarn/settings.json and leaves main at once
// (argument "busy": after the first request has had time to start; "idle": after the sender
// has had time to finish; "queued": right after queuing). The test checks the exit status.
#include <chrono>
#include <string_view>
#include <thread>

#include "telemetry.h"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "queued";
  tarn::telemetry::init("1.0.0");
  tarn::telemetry::track_app_launched();
  tarn::telemetry::track_session_started("claude", "default", "sandbox");
  if (mode == "busy") std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (mode == "idle") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return 0;
}
